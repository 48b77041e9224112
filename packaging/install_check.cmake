# Installs a native build into PREFIX and uses the tree as an integrator
# would. Run by the test Install.NativeTree:
#   cmake -DBUILD_DIR= -DPREFIX= -DLIBDIR= -DC_COMPILER= -DCXX_COMPILER= -DEXAMPLE=
#         -DPACKAGE_EXAMPLE= -DSOVERSION= -DSIM_RUNNER= -P install_check.cmake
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
# Everything lands below the prefix (the configuration and the unit too,
# which under /usr go to /etc and /lib).
file(STRINGS ${BUILD_DIR}/install_manifest.txt installed)
foreach(file IN LISTS installed)
    get_filename_component(file ${file} ABSOLUTE)
    string(FIND "${file}" "${PREFIX}/" at)
    if(NOT at EQUAL 0)
        message(FATAL_ERROR "installed outside the prefix ${PREFIX}: ${file}")
    endif()
endforeach()
foreach(file ${LIBDIR}/libtavoro.so ${LIBDIR}/libtavoro.so.${SOVERSION} ${LIBDIR}/libtavoro-reader.a
             include/tavoro.h include/tavoro_reader.h bin/tavoro bin/tavoro-sim
             ${LIBDIR}/pkgconfig/tavoro.pc ${LIBDIR}/pkgconfig/tavoro-reader.pc
             ${LIBDIR}/cmake/Tavoro/TavoroConfig.cmake ${LIBDIR}/cmake/Tavoro/TavoroConfigVersion.cmake
             share/doc/Tavoro/user-guide.md share/doc/Tavoro/cpp-api.md
             bin/tavoro-gateway etc/tavoro-gateway/gateway.toml lib/systemd/system/tavoro-gateway.service
             share/man/man8/tavoro-gateway.8.gz share/man/man5/tavoro-gateway.toml.5.gz
             share/man/man1/tavoro.1.gz share/man/man1/tavoro-sim.1.gz
             share/doc/tavoro-gateway/gateway.md share/doc/tavoro-gateway/gateway.example.toml)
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
function(expect_no_reader host)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/${LIBDIR} ${host} 127.0.0.1:1
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 60)
    if(NOT status EQUAL 3)
        message(FATAL_ERROR "installed host ${host}: exit ${status}, expected 3\n${output}${errors}")
    endif()
endfunction()
expect_no_reader(${PREFIX}/inventory-host)

# The C++ API from pkg-config alone, beside the C API in one program.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${PREFIX}/${LIBDIR}/pkgconfig
    ${PKG_CONFIG} --cflags --libs tavoro-reader tavoro)
separate_arguments(flags UNIX_COMMAND "${output}")
run(${CXX_COMPILER} -std=c++17 -Wall -Wextra -Werror -o ${PREFIX}/reader-host-pc
    ${PACKAGE_EXAMPLE}/reader_host.cpp ${flags})
expect_no_reader(${PREFIX}/reader-host-pc)

# The example project, a CMake project of its own, against the installed
# package (find_package(Tavoro), Tavoro::reader and Tavoro::tavoro), run
# against the installed virtual reader.
run(${CMAKE_COMMAND} -S ${PACKAGE_EXAMPLE} -B ${PREFIX}/package-example -DCMAKE_PREFIX_PATH=${PREFIX}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
run(${CMAKE_COMMAND} --build ${PREFIX}/package-example)
run(${SIM_RUNNER} run --sim ${PREFIX}/bin/tavoro-sim --
    /bin/sh -c "exec \"$0\" 127.0.0.1:$TAVORO_SIM_TCP_PORT" ${PREFIX}/package-example/reader-host)
if(NOT output MATCHES "library [0-9.]+, reader 127\\.0\\.0\\.1:[0-9]+, software V2\\.10\\.5\n4 distinct tags")
    message(FATAL_ERROR "the example project's host said:\n${output}")
endif()
file(REMOVE_RECURSE ${PREFIX})
