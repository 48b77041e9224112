# The Windows builds' tests under Wine share the prefix $WINEPREFIX, but
# tests that write the registry (COM registration, type libraries) must not
# see each other. Each such test takes a prefix of a pool to itself with
#
#   set_tests_properties(NAME PROPERTIES RESOURCE_GROUPS wine_prefix:1)
#
# (or RESOURCE_GROUPS wine_prefix:1 among a discovered program's PROPERTIES):
# CTest runs one test at a time in each of the TAVORO_WINE_PREFIXES prefixes
# $WINEPREFIX-1 ... $WINEPREFIX-N, and tests/wine/wine-run.sh moves the test
# there. A pool prefix is made on its first use (about 7 s and 1.3 GB), sees
# the COM ports of $WINEPREFIX (where the simulator fixtures map them), and
# each test leaves it as it found it. wine_prefix is the test's first
# resource group (CTest names it group 0).
set(TAVORO_WINE_PREFIXES 2 CACHE STRING
    "Wine prefixes for tests that write the registry (at most that many at once)")
if(NOT TAVORO_WINE_PREFIXES MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "TAVORO_WINE_PREFIXES must be a count of 1 or more, not '${TAVORO_WINE_PREFIXES}'")
endif()
set(wine_prefix_ids "")
foreach(id RANGE 1 ${TAVORO_WINE_PREFIXES})
    list(APPEND wine_prefix_ids "{\"id\": \"${id}\", \"slots\": 1}")
endforeach()
list(JOIN wine_prefix_ids ", " wine_prefix_ids)
file(WRITE ${CMAKE_BINARY_DIR}/wine_prefixes.json
     "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"wine_prefix\": [${wine_prefix_ids}]}]}\n")
# Read by every ctest run of this build tree: no option needed.
set(CTEST_RESOURCE_SPEC_FILE ${CMAKE_BINARY_DIR}/wine_prefixes.json)
