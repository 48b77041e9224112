# What a build delivers beyond its own tree.
#
# native: `cmake --install <build> [--prefix DIR]` installs libtavoro.so, the
#         header tavoro.h, the tools tavoro and tavoro-sim, the pkg-config
#         file tavoro.pc and the user guide.
# win32:  Tavoro.lib, the import library for MSVC linkers made from
#         reader/tavoro.def; the release bundle (packaging/) ships it beside
#         the MinGW one (libTavoro.dll.a).
include(GNUInstallDirs)

if(TAVORO_TARGET STREQUAL "native")
    install(TARGETS Tavoro LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/reader/tavoro.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    # The tool finds the library it was installed with.
    file(RELATIVE_PATH tavoro_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
    set_target_properties(tavoro_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${tavoro_bin_to_lib}")
    install(TARGETS tavoro_tool tavoro-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/user-guide.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

    # Relocatable: the prefix is found from the .pc file's own place, so the
    # tree works wherever --prefix put it.
    file(RELATIVE_PATH TAVORO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/tavoro.pc.in ${CMAKE_BINARY_DIR}/tavoro.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/tavoro.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

    # Installs this build into a scratch prefix and uses the result as an
    # integrator would: run the tool, ask pkg-config, build a host with it.
    add_test(NAME Install.NativeTree
             COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                     -DPREFIX=${CMAKE_BINARY_DIR}/install-test
                     -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DC_COMPILER=${CMAKE_C_COMPILER}
                     -DEXAMPLE=${PROJECT_SOURCE_DIR}/examples/inventory.c
                     -P ${PROJECT_SOURCE_DIR}/packaging/install_check.cmake)
    set_tests_properties(Install.NativeTree PROPERTIES TIMEOUT 120)
elseif(TAVORO_TARGET STREQUAL "win32")
    find_program(TAVORO_DLLTOOL NAMES i686-w64-mingw32-dlltool REQUIRED)
    set(tavoro_msvc_lib ${CMAKE_BINARY_DIR}/reader/Tavoro.lib)
    add_custom_command(OUTPUT ${tavoro_msvc_lib}
        COMMAND ${TAVORO_DLLTOOL} --input-def ${PROJECT_SOURCE_DIR}/reader/tavoro.def
                --dllname Tavoro.dll --output-lib ${tavoro_msvc_lib}
        DEPENDS ${PROJECT_SOURCE_DIR}/reader/tavoro.def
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
                         -DHEADER_DIR=${PROJECT_SOURCE_DIR}/reader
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
    # Shares the prefix's registry with every COM test of this build.
    set_tests_properties(TagPortScripts.RegisterAndUnregister PROPERTIES
        RESOURCE_LOCK orvalis_com_registry TIMEOUT 300)
endif()
