# The bridge's register and unregister scripts, run as an integrator runs
# them (cmd /c script), each checked by its effect: tagport-probe for the
# per-machine registration, the registry keys for the per-user one (COM
# activation does not see per-user classes under Wine).
#   cmake -DEMULATOR= -DBRIDGE= -DPROBE= -DSCRIPTS= -DWORK_DIR= -P register_check.cmake
function(windows_path out path)
    string(REPLACE "/" "\\" path "${path}")
    set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()

# run(EXPECT status [OUTPUT regex] COMMAND ...)
function(run)
    cmake_parse_arguments(R "" "EXPECT;OUTPUT" "COMMAND" ${ARGN})
    execute_process(COMMAND ${EMULATOR} ${R_COMMAND} RESULT_VARIABLE status
                    OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 90)
    message("${R_COMMAND} -> ${status}\n${output}${errors}")
    if(NOT status STREQUAL "${R_EXPECT}")
        message(FATAL_ERROR "exit ${status}, expected ${R_EXPECT}")
    endif()
    if(R_OUTPUT AND NOT output MATCHES "${R_OUTPUT}")
        message(FATAL_ERROR "output lacks: ${R_OUTPUT}")
    endif()
endfunction()

set(user_key "HKCU\\Software\\Classes\\AddIn.Orvalis.TagPort")
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/bundle ${WORK_DIR}/alone)
file(GLOB scripts ${SCRIPTS}/*.cmd)
file(COPY ${BRIDGE} ${PROBE} ${scripts} DESTINATION ${WORK_DIR}/bundle)
file(COPY ${SCRIPTS}/register-machine.cmd DESTINATION ${WORK_DIR}/alone)
windows_path(bundle ${WORK_DIR}/bundle)
windows_path(alone ${WORK_DIR}/alone)

# Per machine: the platform's way in (ProgID, class, methods) works, then is gone.
run(EXPECT 0 OUTPUT "registered for all users" COMMAND cmd /c "${bundle}\\register-machine.cmd")
run(EXPECT 0 OUTPUT "all steps succeeded" COMMAND ${WORK_DIR}/bundle/tagport-probe.exe)
run(EXPECT 0 OUTPUT "unregistered for all users" COMMAND cmd /c "${bundle}\\unregister-machine.cmd")
run(EXPECT 1 COMMAND ${WORK_DIR}/bundle/tagport-probe.exe)

# Per user: the keys appear under the user's classes and go again.
run(EXPECT 0 OUTPUT "registered for the current user" COMMAND cmd /c "${bundle}\\register-user.cmd")
run(EXPECT 0 COMMAND reg query "${user_key}\\CLSID")
run(EXPECT 0 OUTPUT "unregistered for the current user" COMMAND cmd /c "${bundle}\\unregister-user.cmd")
run(EXPECT 1 COMMAND reg query "${user_key}")

# A script without the DLL beside it says so and registers nothing.
run(EXPECT 2 OUTPUT "not found" COMMAND cmd /c "${alone}\\register-machine.cmd")
