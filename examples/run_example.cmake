# Runs one example host against the virtual reader that sim_runner.sh started
# (its ports are in the environment) and checks its exit status and output.
#
#   cmake -DPROGRAM=exe [-DEMULATOR=wine-run.sh] -DREADER=tcp|pty|tcp+pty|COMn [-DREADER_AS=text]
#         [-DARGS=a;b] [-DEXPECT_EXIT=0] [-DEXPECT=regex;regex...] -P run_example.cmake
# (tcp+pty: two readers, see examples/CMakeLists.txt)
if(READER STREQUAL "tcp")
    if(NOT DEFINED ENV{TAVORO_SIM_TCP_PORT})
        message(FATAL_ERROR "TAVORO_SIM_TCP_PORT is not set: run under sim_runner.sh run")
    endif()
    set(reader_argument "127.0.0.1:$ENV{TAVORO_SIM_TCP_PORT}")
elseif(READER STREQUAL "tcp+pty")
    # Two readers: this one's TCP port and an outer runner's pty.
    if(NOT DEFINED ENV{TAVORO_SIM_TCP_PORT} OR NOT "$ENV{TAVORO_SIM_OUTER_PTY}" MATCHES "^/")
        message(FATAL_ERROR "run under two nested sim_runner.sh runs, the outer one with --pty")
    endif()
    set(reader_argument "127.0.0.1:$ENV{TAVORO_SIM_TCP_PORT}" "$ENV{TAVORO_SIM_OUTER_PTY}")
elseif(READER STREQUAL "pty")
    if(NOT "$ENV{TAVORO_SIM_PTY}" MATCHES "^/")
        message(FATAL_ERROR "TAVORO_SIM_PTY is not set: start the simulator with --pty")
    endif()
    set(reader_argument "$ENV{TAVORO_SIM_PTY}")
else()
    set(reader_argument "${READER}")
endif()
if(READER_AS)
    set(reader_argument "${READER_AS}")
endif()
if(NOT DEFINED EXPECT_EXIT)
    set(EXPECT_EXIT 0)
endif()
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${reader_argument} ${ARGS}
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status
                TIMEOUT 90)
message("${PROGRAM} ${reader_argument} ${ARGS}\n--- stdout\n${output}--- stderr\n${errors}--- exit ${status}")
if(NOT status STREQUAL "${EXPECT_EXIT}")
    message(FATAL_ERROR "exit status ${status}, expected ${EXPECT_EXIT}")
endif()
foreach(pattern IN LISTS EXPECT)
    if(NOT output MATCHES "${pattern}")
        message(FATAL_ERROR "output lacks: ${pattern}")
    endif()
endforeach()
