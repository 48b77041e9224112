# libtavoro.so exports exactly the names of Tavoro.dll's export table (and
# the Linux-only ComOpenPath), and carries its versioned soname. Run by the
# test TavoroSo.ExportsOnlyTheCApi:
#   cmake -DLIBRARY= -DNM= -DREADELF= -DDEF= -DSONAME= -P exported_symbols_check.cmake
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
                RESULT_VARIABLE status OUTPUT_VARIABLE symbols ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed: ${errors}")
endif()
string(REGEX MATCHALL "(^|\n)[^ \n]+" exported "${symbols}")
list(TRANSFORM exported STRIP)
list(SORT exported)

# The export table's own names; the MSVC-decorated aliases (?...) are Windows only.
file(STRINGS ${DEF} lines)
set(expected ComOpenPath)
set(in_exports FALSE)
foreach(line IN LISTS lines)
    if(line MATCHES "^EXPORTS")
        set(in_exports TRUE)
    elseif(in_exports AND line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)")
        list(APPEND expected ${CMAKE_MATCH_1})
    endif()
endforeach()
list(SORT expected)

if(NOT exported STREQUAL expected)
    set(extra ${exported})
    list(REMOVE_ITEM extra ${expected})
    set(missing ${expected})
    list(REMOVE_ITEM missing ${exported})
    message(FATAL_ERROR "libtavoro.so exports what tavoro.def does not list: ${extra}\n"
                        "and lacks: ${missing}")
endif()

execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT dynamic MATCHES "Library soname: \\[${SONAME}\\]")
    message(FATAL_ERROR "soname is not ${SONAME}:\n${dynamic}")
endif()
