# Sanitizer builds of the native tree (TAVORO_SANITIZE, e.g. "address,undefined"
# or "thread"), and the libFuzzer flags for the fuzz targets (TAVORO_FUZZ).
#
# TAVORO_SANITIZE itself adds -fsanitize=<value> to every native target; this
# file adds what makes a finding usable: whole stacks, and undefined behaviour
# that ends the test instead of printing a line nobody reads.
if(TAVORO_SANITIZE AND TAVORO_TARGET STREQUAL "native")
    add_compile_options(-fno-omit-frame-pointer)
    if(TAVORO_SANITIZE MATCHES "undefined")
        add_compile_options(-fno-sanitize-recover=undefined)
        add_link_options(-fno-sanitize-recover=undefined)
    endif()
    # clang links C programs without the C++ parts of the sanitizer runtimes
    # (and their libstdc++), which libtavoro.so needs: the C examples use it.
    if(CMAKE_C_COMPILER_ID MATCHES "Clang")
        add_link_options($<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime>
                         $<$<LINK_LANGUAGE:C>:-lstdc++>)
    endif()
endif()

# Fuzz targets: clang only; the protocol core is rebuilt inside fuzz/ with
# coverage instrumentation, ASan and UBSan.
set(TAVORO_FUZZ_SANITIZE "fuzzer,address,undefined" CACHE STRING
    "Sanitizers of the fuzz targets (fuzzer alone for coverage builds)")
if(TAVORO_FUZZ)
    if(NOT TAVORO_TARGET STREQUAL "native")
        message(FATAL_ERROR "TAVORO_FUZZ needs the native build")
    endif()
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "TAVORO_FUZZ needs clang++ (libFuzzer): -DCMAKE_CXX_COMPILER=clang++")
    endif()
endif()
