# GoogleTest from the Debian source package, built for whichever target this is.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
if(EXISTS /usr/src/googletest/CMakeLists.txt)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL SYSTEM)
else()
    message(FATAL_ERROR "GoogleTest sources not found: apt-get install googletest")
endif()
include(GoogleTest)
if(WIN32)
    # Every Windows test program waits at exit for its threads to finish
    # starting (Wine crashes a process that exits during a thread's start-up).
    target_sources(gtest_main INTERFACE ${PROJECT_SOURCE_DIR}/tests/support/exit_after_thread_start.cpp)
endif()

# Seconds a discovered case may run unless its PROPERTIES give a TIMEOUT of
# their own: a case that hangs fails instead of holding the suite.
set(TAVORO_GTEST_TIMEOUT 120 CACHE STRING "Default CTest TIMEOUT of every GoogleTest case")

# tavoro_discover_gtests(target [PROPERTIES...]) - the cases of one test
# program as CTest tests, discovered at test time, each with the default
# TIMEOUT (a TIMEOUT among PROPERTIES wins: it is set after the default).
function(tavoro_discover_gtests target)
    cmake_parse_arguments(D "" "" "PROPERTIES" ${ARGN})
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT ${TAVORO_GTEST_TIMEOUT} ${D_PROPERTIES})
endfunction()

# GoogleTest and GMock precompiled once for every test program of the tree:
# parsing them was about a second of each test source's compile (GCC, clang
# and both mingw-w64 compilers alike). The header is an executable's, so that
# its code generation options (-fPIE) are the test programs' own; a compiler
# that cannot use it falls back to the headers themselves (GCC says so with
# -Winvalid-pch, which CMake adds), and clang refuses a mismatched one.
set(tavoro_gtest_pch_source ${CMAKE_BINARY_DIR}/tavoro_gtest_pch.cpp)
file(CONFIGURE OUTPUT ${tavoro_gtest_pch_source} CONTENT "// The precompiled GoogleTest of the test programs.\n")
add_executable(tavoro_gtest_pch EXCLUDE_FROM_ALL ${tavoro_gtest_pch_source})
target_link_libraries(tavoro_gtest_pch PRIVATE GTest::gmock GTest::gtest_main)
target_precompile_headers(tavoro_gtest_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)

# tavoro_use_gtest_pch(target) - a test program's C++ sources start from the
# precompiled GoogleTest and GMock (the program links GTest::gmock or gtest).
function(tavoro_use_gtest_pch target)
    target_precompile_headers(${target} REUSE_FROM tavoro_gtest_pch)
endfunction()

# tavoro_add_gtest(name SOURCES... LIBS... [PROPERTIES...]) - one test program,
# its cases discovered at test time; PROPERTIES go to every case.
function(tavoro_add_gtest name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
    tavoro_use_gtest_pch(${name})
    tavoro_discover_gtests(${name} PROPERTIES ${T_PROPERTIES})
endfunction()
