# The example project of examples/package with this source tree taken in by
# FetchContent, as another project would: only the libraries are built (no
# GoogleTest, no tools or virtual reader), and its host runs against this
# build's virtual reader. Run by the test Package.FetchContent:
#   cmake -DSOURCE_DIR= -DWORK_DIR= -DCXX_COMPILER= -DSIM= -DSIM_RUNNER= -P fetch_content_check.cmake
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                    ERROR_VARIABLE errors TIMEOUT 240)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed (${status}): ${ARGN}\n${output}${errors}")
    endif()
    set(output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/package -B ${WORK_DIR} -DTAVORO_SOURCE_DIR=${SOURCE_DIR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
if(output MATCHES "[Gg]oogle[Tt]est|gtest")
    message(FATAL_ERROR "the libraries alone still ask for GoogleTest:\n${output}")
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR} -j 2)
foreach(unwanted _deps/tavoro-build/_googletest _deps/tavoro-build/simulator _deps/tavoro-build/tools
                 _deps/tavoro-build/gateway _deps/tavoro-build/tests)
    if(EXISTS ${WORK_DIR}/${unwanted})
        message(FATAL_ERROR "built beyond the libraries: ${unwanted}")
    endif()
endforeach()
run(${SIM_RUNNER} run --sim ${SIM} -- /bin/sh -c "exec \"$0\" 127.0.0.1:$TAVORO_SIM_TCP_PORT" ${WORK_DIR}/reader-host)
if(NOT output MATCHES "reader 127\\.0\\.0\\.1:[0-9]+, software V2\\.10\\.5\n4 distinct tags")
    message(FATAL_ERROR "the example project's host said:\n${output}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
