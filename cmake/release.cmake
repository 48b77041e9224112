# Gathers the Windows release bundle from a 32-bit and a 64-bit build tree.
# Run by the `release` target of packaging/CMakeLists.txt:
#
#   cmake -DSOURCE_DIR= -DWIN32_DIR= -DWIN64_DIR= -DOUTPUT_DIR= -DVERSION=
#         -P cmake/release.cmake
#
# Layout of OUTPUT_DIR/Tavoro-<version>-windows/ (and of the zip):
#   x86/        Tavoro.dll, tavoro.exe, tavoro-sim.exe, the example hosts (32-bit)
#   x86/include tavoro.h
#   x86/lib     libTavoro.dll.a (MinGW), Tavoro.lib (MSVC), Tavoro.def
#   x64/        Orvalis.TagPort.dll, Orvalis.RfidDriver.dll, tagport-probe.exe,
#               register and unregister scripts and the script they share (64-bit)
#   examples/   sources of the example hosts
#   docs/       user-guide.md, 1c-driver.md
#   simulator/  README.md (the virtual reader) and access/README.md (its tag
#               memory), where the guide's links find them in the source tree
#               too; the documents may point only at files of the bundle
#               (packaging/check_bundle_docs.py)
#   SHA256SUMS  checksum of every other file (sha256sum -c format)
foreach(variable SOURCE_DIR WIN32_DIR WIN64_DIR OUTPUT_DIR VERSION)
    if(NOT ${variable})
        message(FATAL_ERROR "release.cmake: ${variable} not set")
    endif()
endforeach()

set(name Tavoro-${VERSION}-windows)
set(stage ${OUTPUT_DIR}/${name})
set(archive ${OUTPUT_DIR}/${name}.zip)
file(REMOVE_RECURSE ${stage})
file(REMOVE ${archive})

# put(DESTINATION FILE [RENAME NEW]): one file into the bundle; missing is an error.
function(put destination file)
    cmake_parse_arguments(P "" "RENAME" "" ${ARGN})
    if(NOT EXISTS ${file})
        message(FATAL_ERROR "release: missing ${file} (is the build tree complete?)")
    endif()
    get_filename_component(file_name ${file} NAME)
    if(P_RENAME)
        set(file_name ${P_RENAME})
    endif()
    file(MAKE_DIRECTORY ${stage}/${destination})
    configure_file(${file} ${stage}/${destination}/${file_name} COPYONLY)
endfunction()

put(x86 ${WIN32_DIR}/reader/Tavoro.dll)
put(x86 ${WIN32_DIR}/tools/tavoro/tavoro.exe)
put(x86 ${WIN32_DIR}/simulator/tavoro-sim.exe)
foreach(example inventory tag-memory dynamic-load)
    put(x86 ${WIN32_DIR}/examples/example-${example}.exe)
endforeach()
put(x86/include ${SOURCE_DIR}/reader/capi/tavoro.h)
put(x86/lib ${WIN32_DIR}/reader/libTavoro.dll.a)
put(x86/lib ${WIN32_DIR}/reader/Tavoro.lib)
put(x86/lib ${SOURCE_DIR}/reader/capi/tavoro.def RENAME Tavoro.def)

put(x64 ${WIN64_DIR}/bridge/Orvalis.TagPort.dll)
put(x64 ${WIN64_DIR}/driver/Orvalis.RfidDriver.dll)
put(x64 ${WIN64_DIR}/tools/tagport-probe/tagport-probe.exe)
foreach(script register-machine register-user unregister-machine unregister-user
               tagport-registration)
    put(x64 ${SOURCE_DIR}/packaging/windows/${script}.cmd)
endforeach()

file(GLOB example_sources ${SOURCE_DIR}/examples/*.c ${SOURCE_DIR}/examples/*.h)
list(FILTER example_sources EXCLUDE REGEX "header_check\\.c$")
foreach(source IN LISTS example_sources)
    put(examples ${source})
endforeach()
put(docs ${SOURCE_DIR}/docs/user-guide.md)
put(docs ${SOURCE_DIR}/docs/1c-driver.md)
put(simulator ${SOURCE_DIR}/simulator/README.md)
put(simulator/access ${SOURCE_DIR}/simulator/access/README.md)

find_program(python3_program python3 REQUIRED)
execute_process(COMMAND ${python3_program} ${SOURCE_DIR}/packaging/check_bundle_docs.py ${stage}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "release: the bundle's documents point at files it does not hold")
endif()

# Debug information of the statically linked runtime is of no use to
# integrators: drop it (code and exports stay as built and tested). strip
# rewrites the PE time stamp; a fixed one keeps the bundle the same for the
# same binaries.
foreach(arch x86:i686 x64:x86_64)
    string(REPLACE ":" ";" arch "${arch}")
    list(GET arch 0 folder)
    list(GET arch 1 machine)
    find_program(strip_${machine} NAMES ${machine}-w64-mingw32-strip)
    if(strip_${machine})
        file(GLOB binaries ${stage}/${folder}/*.dll ${stage}/${folder}/*.exe)
        execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=946684800
                                ${strip_${machine}} --strip-debug ${binaries}
                        RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "release: ${machine}-w64-mingw32-strip failed (${status})")
        endif()
    endif()
endforeach()

# Checksums, sorted by path, in the format `sha256sum -c SHA256SUMS` reads.
file(GLOB_RECURSE files RELATIVE ${stage} ${stage}/*)
list(SORT files)
set(sums "")
foreach(file IN LISTS files)
    file(SHA256 ${stage}/${file} hash)
    string(APPEND sums "${hash}  ${file}\n")
endforeach()
file(WRITE ${stage}/SHA256SUMS "${sums}")

# Fixed time stamps and file order: the same binaries give the same zip.
# zip -X stores no access or creation times; without the zip program the
# archive comes from CMake itself (same content, times of this run).
list(APPEND files SHA256SUMS)
list(TRANSFORM files PREPEND ${name}/)
find_program(zip_program zip)
find_program(touch_program touch)
if(zip_program AND touch_program)
    execute_process(COMMAND ${touch_program} -d @946684800 ${files}
                    WORKING_DIRECTORY ${OUTPUT_DIR} RESULT_VARIABLE status)
    if(status EQUAL 0)
        execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${zip_program} -X -D -q ${archive} ${files}
                        WORKING_DIRECTORY ${OUTPUT_DIR} RESULT_VARIABLE status)
    endif()
else()
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${archive} --format=zip
                            "--mtime=2000-01-01 00:00:00 UTC" -- ${files}
                    WORKING_DIRECTORY ${OUTPUT_DIR} RESULT_VARIABLE status)
endif()
if(NOT status EQUAL 0 OR NOT EXISTS ${archive})
    message(FATAL_ERROR "release: zip failed (${status})")
endif()

# Read the zip back: every file must come out with the checksum listed.
set(check_dir ${OUTPUT_DIR}/${name}.check)
file(REMOVE_RECURSE ${check_dir})
file(MAKE_DIRECTORY ${check_dir})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${archive}
                WORKING_DIRECTORY ${check_dir} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "release: the zip cannot be read back (${status})")
endif()
file(STRINGS ${check_dir}/${name}/SHA256SUMS lines)
foreach(line IN LISTS lines)
    string(REGEX MATCH "^([0-9a-f]+)  (.+)$" match "${line}")
    file(SHA256 ${check_dir}/${name}/${CMAKE_MATCH_2} hash)
    if(NOT hash STREQUAL CMAKE_MATCH_1)
        message(FATAL_ERROR "release: ${CMAKE_MATCH_2} differs in the zip")
    endif()
endforeach()
file(REMOVE_RECURSE ${check_dir})

list(LENGTH files count)
file(SIZE ${archive} size)
file(SHA256 ${archive} archive_hash)
message(STATUS "Release bundle: ${archive} (${count} files, ${size} bytes)\n   sha256 ${archive_hash}")
