# The bridge's register and unregister scripts, run as an integrator runs
# them (cmd /c script), each checked by its effect and by what it says:
# tagport-probe for the per-machine registration, the registry keys for the
# per-user one (COM activation does not see per-user classes under Wine).
# BROKEN_BRIDGE is a bridge built without its type library; DRIVER the driver
# component, which the scripts register beside the bridge when it is there.
#   cmake -DEMULATOR= -DBRIDGE= -DBROKEN_BRIDGE= -DDRIVER= -DPROBE= -DSCRIPTS= -DWORK_DIR=
#         -P register_check.cmake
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

# A literal text inside an OUTPUT pattern.
function(literal out text)
    string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(user_key "HKCU\\Software\\Classes\\AddIn.Orvalis.TagPort")
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/bundle ${WORK_DIR}/alone ${WORK_DIR}/broken ${WORK_DIR}/both)
file(GLOB scripts ${SCRIPTS}/*.cmd)
file(COPY ${BRIDGE} ${PROBE} ${scripts} DESTINATION ${WORK_DIR}/bundle)
file(COPY ${scripts} DESTINATION ${WORK_DIR}/alone)
file(COPY ${BROKEN_BRIDGE} ${scripts} DESTINATION ${WORK_DIR}/broken)
file(COPY ${BRIDGE} ${DRIVER} ${PROBE} ${scripts} DESTINATION ${WORK_DIR}/both)
windows_path(bundle ${WORK_DIR}/bundle)
windows_path(alone ${WORK_DIR}/alone)
windows_path(broken ${WORK_DIR}/broken)
windows_path(both ${WORK_DIR}/both)
literal(dll "${bundle}\\Orvalis.TagPort.dll")

# Per machine: the platform's way in (ProgID, class, methods) works, then is
# gone; removing it twice says there was nothing left.
run(EXPECT 0 OUTPUT "registered for all users: ${dll}" COMMAND cmd /c "${bundle}\\register-machine.cmd")
run(EXPECT 0 OUTPUT "all steps succeeded" COMMAND ${WORK_DIR}/bundle/tagport-probe.exe --allow-unbound)
run(EXPECT 0 OUTPUT "unregistered for all users \\(it named ${dll}\\)"
    COMMAND cmd /c "${bundle}\\unregister-machine.cmd")
run(EXPECT 1 COMMAND ${WORK_DIR}/bundle/tagport-probe.exe)
run(EXPECT 0 OUTPUT "Nothing to remove: Orvalis.TagPort is not registered for all users"
    COMMAND cmd /c "${bundle}\\unregister-machine.cmd")

# Per user: the keys appear under the user's classes and go again. While a
# per-machine registration is there too, the scripts say so.
run(EXPECT 0 OUTPUT "registered for the current user: ${dll}" COMMAND cmd /c "${bundle}\\register-user.cmd")
run(EXPECT 0 COMMAND reg query "${user_key}\\CLSID")
run(EXPECT 0 OUTPUT "Warning: Orvalis.TagPort is registered both for all users"
    COMMAND cmd /c "${bundle}\\register-machine.cmd")
run(EXPECT 0 OUTPUT "unregistered for the current user" COMMAND cmd /c "${bundle}\\unregister-user.cmd")
run(EXPECT 1 COMMAND reg query "${user_key}")
run(EXPECT 0 OUTPUT "Nothing to remove: Orvalis.TagPort is not registered for the current user.*It is registered for all users, naming ${dll}"
    COMMAND cmd /c "${bundle}\\unregister-user.cmd")
run(EXPECT 0 OUTPUT "unregistered for all users" COMMAND cmd /c "${bundle}\\unregister-machine.cmd")

# A bridge whose registration fails at its last step (no type library): per
# machine its class keys stay and the script names them; per user DllInstall
# undoes them and the script says that nothing was registered.
run(EXPECT 1 OUTPUT "registration of Orvalis.TagPort.dll for all users failed \\(regsvr32 exit code 5\\).*A partial registration was left"
    COMMAND cmd /c "${broken}\\register-machine.cmd")
run(EXPECT 0 OUTPUT "unregistered for all users" COMMAND cmd /c "${broken}\\unregister-machine.cmd")
run(EXPECT 1 OUTPUT "for the current user failed \\(regsvr32 exit code 5\\).*Nothing was registered for the current user"
    COMMAND cmd /c "${broken}\\register-user.cmd")
run(EXPECT 1 COMMAND reg query "${user_key}")

# A script without the DLL beside it says so and registers nothing.
run(EXPECT 2 OUTPUT "Orvalis.TagPort.dll was not found" COMMAND cmd /c "${alone}\\register-machine.cmd")

# With the driver component beside the bridge, as in the release bundle: the
# scripts register both and say so for each, the probe finds the bridge
# bound, and both go again (the driver first).
literal(both_bridge "${both}\\Orvalis.TagPort.dll")
literal(both_driver "${both}\\Orvalis.RfidDriver.dll")
run(EXPECT 0 OUTPUT "Orvalis.TagPort registered for all users: ${both_bridge}.*Orvalis.RfidDriver registered for all users: ${both_driver}"
    COMMAND cmd /c "${both}\\register-machine.cmd")
run(EXPECT 0 OUTPUT "Binding: +bound: the bridge forwards to the component.*all steps succeeded"
    COMMAND ${WORK_DIR}/both/tagport-probe.exe)
run(EXPECT 0 OUTPUT "Orvalis.RfidDriver unregistered for all users.*Orvalis.TagPort unregistered for all users"
    COMMAND cmd /c "${both}\\unregister-machine.cmd")
run(EXPECT 1 COMMAND reg query "HKLM\\Software\\Classes\\AddIn.Orvalis.RfidDriver_Impl")
run(EXPECT 0 OUTPUT "Orvalis.RfidDriver registered for the current user: ${both_driver}"
    COMMAND cmd /c "${both}\\register-user.cmd")
run(EXPECT 0 COMMAND reg query "HKCU\\Software\\Classes\\AddIn.Orvalis.RfidDriver_Impl\\CLSID")
run(EXPECT 0 OUTPUT "Orvalis.RfidDriver unregistered for the current user.*Orvalis.TagPort unregistered for the current user"
    COMMAND cmd /c "${both}\\unregister-user.cmd")
run(EXPECT 1 COMMAND reg query "HKCU\\Software\\Classes\\AddIn.Orvalis.RfidDriver_Impl")
run(EXPECT 3 OUTPUT "usage: tagport-registration.cmd" COMMAND cmd /c "${both}\\tagport-registration.cmd" register machine colour)
