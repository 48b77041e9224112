# tagport-probe --device-test through the bridge and the driver component
# against the virtual reader, both registered with regsvr32 (the scripts
# have a test of their own: packaging/register_check.cmake); --help and
# --version.
#   cmake -DEMULATOR= -DPROBE= -DBRIDGE= -DDRIVER= -DREADY= -DWORK_DIR=
#         -P probe_device_test.cmake
function(run expected pattern)
    execute_process(COMMAND ${EMULATOR} ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                    ERROR_VARIABLE errors TIMEOUT 90)
    message("${ARGN} -> ${status}\n${output}${errors}")
    if(NOT status STREQUAL "${expected}")
        message(FATAL_ERROR "exit ${status}, expected ${expected}")
    endif()
    if(NOT "${output}${errors}" MATCHES "${pattern}")
        message(FATAL_ERROR "output lacks: ${pattern}")
    endif()
endfunction()

file(READ ${READY} ready)
string(REGEX MATCH "tcp ([0-9]+)" found "${ready}")
set(port ${CMAKE_MATCH_1})
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY ${PROBE} ${BRIDGE} ${DRIVER} DESTINATION ${WORK_DIR})

run(0 "usage: |tagport-probe \\[--locale" ${WORK_DIR}/tagport-probe.exe --help)
run(0 "tagport-probe [0-9]+\\.[0-9]+\\.[0-9]+" ${WORK_DIR}/tagport-probe.exe --version)
run(2 "--device-test takes HOST:PORT" ${WORK_DIR}/tagport-probe.exe --device-test 127.0.0.1)
run(0 "" regsvr32 /s ${WORK_DIR}/Orvalis.TagPort.dll)
run(0 "" regsvr32 /s ${WORK_DIR}/Orvalis.RfidDriver.dll)
run(0 "Component file: [^\n]*Orvalis.RfidDriver.dll \\(present, loads\\).*Binding: +bound.*SetParameter: +true  Host = 127.0.0.1.*DeviceTest: +true  \"Reader V1.2.3 / V2.10.5, id 0x12345678, 26 °C at 127.0.0.1:${port}\".*Open: +true  DeviceID \"RFID-1\".*DownloadTable: +true  4 tags.*<Tag EPC=\"E2000017220A012345678901\".*Close: +true.*all steps succeeded"
    ${WORK_DIR}/tagport-probe.exe --device-test 127.0.0.1:${port})
run(1 "DeviceTest: +false  \\(2\\) \"cannot reach the reader: connect to 127.0.0.1:1.*the device test failed"
    ${WORK_DIR}/tagport-probe.exe --device-test 127.0.0.1:1)
run(0 "" regsvr32 /s /u ${WORK_DIR}/Orvalis.RfidDriver.dll)
run(0 "" regsvr32 /s /u ${WORK_DIR}/Orvalis.TagPort.dll)
