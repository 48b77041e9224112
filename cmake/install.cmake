# What a build delivers beyond its own tree.
#
# native: `cmake --install <build> [--prefix DIR]` installs libtavoro.so (the
#         C API, tavoro.h), libtavoro-reader.a (the C++ API,
#         tavoro_reader.h), TavoroConfig.cmake with the imported targets
#         Tavoro::tavoro and Tavoro::reader, the pkg-config files tavoro.pc
#         and tavoro-reader.pc, the tools tavoro and tavoro-sim and the guides;
#         tavoro-gateway with its systemd unit, configuration and man pages
#         (packaging/linux, which also makes the Debian packages with cpack).
#         With TAVORO_LIBRARIES_ONLY the libraries and their files alone.
# win32:  Tavoro.lib, the import library for MSVC linkers made from
#         reader/capi/tavoro.def; the release bundle (packaging/) ships it beside
#         the MinGW one (libTavoro.dll.a).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(TAVORO_TARGET STREQUAL "native")
    # Components, one Debian package each (packaging/linux): runtime is
    # libtavoro.so.N, development the rest of this block.
    install(TARGETS Tavoro tavoro_reader_package EXPORT TavoroTargets
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
    install(FILES ${PROJECT_SOURCE_DIR}/reader/capi/tavoro.h ${PROJECT_SOURCE_DIR}/reader/cpp/tavoro_reader.h
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/user-guide.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
            COMPONENT tools)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/cpp-api.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
            COMPONENT development)

    # find_package(Tavoro): the imported targets, relocatable with the tree.
    set(tavoro_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Tavoro)
    install(EXPORT TavoroTargets NAMESPACE Tavoro:: DESTINATION ${tavoro_cmake_dir} COMPONENT development)
    configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/TavoroConfig.cmake.in
                                  ${CMAKE_BINARY_DIR}/TavoroConfig.cmake INSTALL_DESTINATION ${tavoro_cmake_dir})
    write_basic_package_version_file(${CMAKE_BINARY_DIR}/TavoroConfigVersion.cmake
                                     COMPATIBILITY SameMajorVersion)
    install(FILES ${CMAKE_BINARY_DIR}/TavoroConfig.cmake ${CMAKE_BINARY_DIR}/TavoroConfigVersion.cmake
            DESTINATION ${tavoro_cmake_dir} COMPONENT development)

    # Relocatable: the prefix is found from the .pc file's own place, so the
    # tree works wherever --prefix put it.
    file(RELATIVE_PATH TAVORO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
    foreach(pc tavoro tavoro-reader)
        configure_file(${PROJECT_SOURCE_DIR}/packaging/${pc}.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc @ONLY)
        install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
                COMPONENT development)
    endforeach()

    if(NOT TAVORO_LIBRARIES_ONLY)
        # The tool finds the library it was installed with.
        file(RELATIVE_PATH tavoro_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
        set_target_properties(tavoro_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${tavoro_bin_to_lib}")
        install(TARGETS tavoro_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
        install(TARGETS tavoro-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulator)
        # The gateway, its unit and configuration, the man pages, the Debian packages.
        add_subdirectory(${PROJECT_SOURCE_DIR}/packaging/linux ${CMAKE_BINARY_DIR}/packaging/linux)

        # Installs this build into a scratch prefix and uses the result as an
        # integrator would: run the tool, ask pkg-config, build a C host and
        # the example project of examples/package against it with CMake.
        add_test(NAME Install.NativeTree
                 COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                         -DPREFIX=${CMAKE_BINARY_DIR}/install-test
                         -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DC_COMPILER=${CMAKE_C_COMPILER}
                         -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
                         -DEXAMPLE=${PROJECT_SOURCE_DIR}/examples/inventory.c
                         -DPACKAGE_EXAMPLE=${PROJECT_SOURCE_DIR}/examples/package
                         -DSOVERSION=${PROJECT_VERSION_MAJOR}
                         -DSIM_RUNNER=${PROJECT_SOURCE_DIR}/tests/support/sim_runner.sh
                         -P ${PROJECT_SOURCE_DIR}/packaging/install_check.cmake)
        set_tests_properties(Install.NativeTree PROPERTIES TIMEOUT 120)

        # The same project with this source tree taken in by FetchContent. It
        # compiles the libraries once more (about 11 s on this machine): that
        # build, without GoogleTest or the programs, is what it shows.
        add_test(NAME Package.FetchContent
                 COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                         -DWORK_DIR=${CMAKE_BINARY_DIR}/fetch-content-test
                         -DCXX_COMPILER=${CMAKE_CXX_COMPILER} -DSIM=$<TARGET_FILE:tavoro-sim>
                         -DSIM_RUNNER=${PROJECT_SOURCE_DIR}/tests/support/sim_runner.sh
                         -P ${PROJECT_SOURCE_DIR}/packaging/fetch_content_check.cmake)
        set_tests_properties(Package.FetchContent PROPERTIES TIMEOUT 300)

        # libtavoro.so exports the C API and nothing else.
        add_test(NAME TavoroSo.ExportsOnlyTheCApi
                 COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:Tavoro> -DNM=${CMAKE_NM}
                         -DREADELF=${CMAKE_READELF} -DDEF=${PROJECT_SOURCE_DIR}/reader/capi/tavoro.def
                         -DSONAME=libtavoro.so.${PROJECT_VERSION_MAJOR}
                         -P ${PROJECT_SOURCE_DIR}/packaging/exported_symbols_check.cmake)
        set_tests_properties(TavoroSo.ExportsOnlyTheCApi PROPERTIES TIMEOUT 60)
    endif()
elseif(TAVORO_TARGET STREQUAL "win32")
    find_program(TAVORO_DLLTOOL NAMES i686-w64-mingw32-dlltool REQUIRED)
    set(tavoro_msvc_lib ${CMAKE_BINARY_DIR}/reader/Tavoro.lib)
    add_custom_command(OUTPUT ${tavoro_msvc_lib}
        COMMAND ${TAVORO_DLLTOOL} --input-def ${PROJECT_SOURCE_DIR}/reader/capi/tavoro.def
                --dllname Tavoro.dll --output-lib ${tavoro_msvc_lib}
        DEPENDS ${PROJECT_SOURCE_DIR}/reader/capi/tavoro.def
        COMMENT "MSVC import library Tavoro.lib"
        VERBATIM)
    add_custom_target(tavoro_msvc_import_library ALL DEPENDS ${tavoro_msvc_lib})

    # An MSVC-style host (clang in MSVC mode, linked by lld-link, the
    # MSVC-compatible linker) linked against Tavoro.lib alone and run with
    # Tavoro.dll: the C exports and the MSVC-decorated C++ items resolve.
    find_program(TAVORO_CLANG NAMES clang++ clang++-14)
    find_program(TAVORO_LLD_LINK NAMES lld-link lld-link-14)
    if(TAVORO_CLANG AND TAVORO_LLD_LINK)
        add_test(NAME TavoroLib.MsvcLinkerAccepts
                 COMMAND ${CMAKE_COMMAND} -DCLANG=${TAVORO_CLANG} -DLLD_LINK=${TAVORO_LLD_LINK}
                         -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}
                         -DIMPORT_LIBRARY=${tavoro_msvc_lib} -DDLL=$<TARGET_FILE:Tavoro>
                         -DHEADER_DIR=${PROJECT_SOURCE_DIR}/reader/capi
                         -DSOURCE=${PROJECT_SOURCE_DIR}/packaging/msvc_host.cpp
                         -DWORK_DIR=${CMAKE_BINARY_DIR}/msvc-host
                         -P ${PROJECT_SOURCE_DIR}/packaging/msvc_link_check.cmake)
        set_tests_properties(TavoroLib.MsvcLinkerAccepts PROPERTIES TIMEOUT 120)
    else()
        message(STATUS "Tavoro.lib: no clang++/lld-link, MSVC link check not tested")
    endif()
endif()

if(TAVORO_TARGET STREQUAL "win64" AND TARGET OrvalisTagPort AND TARGET tagport-probe)
    # The register/unregister scripts of the bundle around this build's bridge
    # and driver component.
    add_test(NAME TagPortScripts.RegisterAndUnregister
             COMMAND ${CMAKE_COMMAND} -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}
                     -DBRIDGE=$<TARGET_FILE:OrvalisTagPort> -DPROBE=$<TARGET_FILE:tagport-probe>
                     -DBROKEN_BRIDGE=$<TARGET_FILE:tagport_without_typelib>
                     -DDRIVER=$<TARGET_FILE:OrvalisRfidDriver>
                     -DSCRIPTS=${PROJECT_SOURCE_DIR}/packaging/windows
                     -DWORK_DIR=${CMAKE_BINARY_DIR}/register-scripts
                     -P ${PROJECT_SOURCE_DIR}/packaging/register_check.cmake)
    # Registers in a Wine prefix of its own (cmake/wine_prefixes.cmake).
    set_tests_properties(TagPortScripts.RegisterAndUnregister PROPERTIES
        RESOURCE_GROUPS wine_prefix:1 TIMEOUT 300)
endif()
