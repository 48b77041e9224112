# Builds packaging/msvc_host.cpp the MSVC way (clang in MSVC mode, lld-link)
# against the import library and runs it beside Tavoro.dll.
#   cmake -DCLANG= -DLLD_LINK= -DEMULATOR= -DIMPORT_LIBRARY= -DDLL= -DHEADER_DIR=
#         -DSOURCE= -DWORK_DIR= -P msvc_link_check.cmake
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                    ERROR_VARIABLE errors TIMEOUT 90)
    message("${ARGN}\n${output}${errors}")
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed with ${status}")
    endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CLANG} --target=i686-pc-windows-msvc -ffreestanding -fno-exceptions -fno-rtti
    -fno-stack-protector -O1 -I ${HEADER_DIR} -c ${SOURCE} -o ${WORK_DIR}/msvc_host.obj)
run(${LLD_LINK} /nologo /nodefaultlib /entry:hostEntry /subsystem:console /safeseh:no
    /out:${WORK_DIR}/msvc_host.exe ${WORK_DIR}/msvc_host.obj ${IMPORT_LIBRARY})
file(COPY ${DLL} DESTINATION ${WORK_DIR})
run(${EMULATOR} ${WORK_DIR}/msvc_host.exe)
