# Installs a native build into PREFIX and uses the tree as an integrator
# would. Run by the test Install.NativeTree:
#   cmake -DBUILD_DIR= -DPREFIX= -DLIBDIR= -DC_COMPILER= -DEXAMPLE= -P install_check.cmake
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                    ERROR_VARIABLE errors TIMEOUT 60)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed (${status}): ${ARGN}\n${output}${errors}")
    endif()
    set(output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${PREFIX})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
foreach(file ${LIBDIR}/libtavoro.so include/tavoro.h bin/tavoro bin/tavoro-sim
             ${LIBDIR}/pkgconfig/tavoro.pc share/doc/Tavoro/user-guide.md)
    if(NOT EXISTS ${PREFIX}/${file})
        message(FATAL_ERROR "not installed: ${file}")
    endif()
endforeach()

# The installed tool finds the installed library without help.
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${PREFIX}/bin/tavoro help)
run(${PREFIX}/bin/tavoro-sim --exit-after 1 --quiet)

find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(NOT PKG_CONFIG)
    message(STATUS "no pkg-config: building the example host skipped")
    return()
endif()
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${PREFIX}/${LIBDIR}/pkgconfig
    ${PKG_CONFIG} --cflags --libs tavoro)
separate_arguments(flags UNIX_COMMAND "${output}")
if(NOT output MATCHES "-ltavoro")
    message(FATAL_ERROR "pkg-config gives no -ltavoro: ${output}")
endif()
# Build a host from the installed header and library only.
run(${C_COMPILER} -std=c99 -Wall -o ${PREFIX}/inventory-host ${EXAMPLE} ${flags})
# It loads the installed library; with no reader at 127.0.0.1:1 it exits 3.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/${LIBDIR}
                        ${PREFIX}/inventory-host 127.0.0.1:1
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 60)
if(NOT status EQUAL 3)
    message(FATAL_ERROR "installed host: exit ${status}, expected 3\n${output}${errors}")
endif()
file(REMOVE_RECURSE ${PREFIX})
