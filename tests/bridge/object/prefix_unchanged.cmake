# Runs a test program under Wine and fails when the registry keys it writes
# read differently afterwards. Two rounds: the keys as found, and the keys
# held by other registrations (an installed component, the bridge registered
# from elsewhere), which the program must put back as they were.
#
#   cmake -DWINE_RUN=<wine-run.sh> -DPROGRAM=<exe> -DFILTER=<gtest filter>
#         -DKEYS=<HKCR paths, comma-separated>
#         -DSEEDS=<path|default value, comma-separated> -P prefix_unchanged.cmake
cmake_minimum_required(VERSION 3.20)
string(REPLACE "," ";" KEYS "${KEYS}")
string(REPLACE "," ";" SEEDS "${SEEDS}")

function(reg out)
    execute_process(COMMAND ${WINE_RUN} reg ${ARGN} /reg:64
                    OUTPUT_VARIABLE text ERROR_VARIABLE text RESULT_VARIABLE result
                    TIMEOUT 60)
    set(${out} "${result}: ${text}" PARENT_SCOPE)
endfunction()

function(snapshot out)
    set(all "")
    foreach(key IN LISTS KEYS)
        reg(state query "HKCR\\${key}" /s)
        string(APPEND all "[${key}] ${state}\n")
    endforeach()
    set(${out} "${all}" PARENT_SCOPE)
endfunction()

function(round name)
    snapshot(before)
    execute_process(COMMAND ${WINE_RUN} ${PROGRAM} --gtest_filter=${FILTER} --gtest_brief=1
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output
                    TIMEOUT 120)
    if(NOT result EQUAL 0)
        message(SEND_ERROR "${name}: the test program failed (${result}):\n${output}")
    endif()
    snapshot(after)
    if(NOT before STREQUAL after)
        message(SEND_ERROR "${name}: the registry differs after the run.\n"
                           "before:\n${before}\nafter:\n${after}")
    endif()
endfunction()

# The prefix as found (clean, or holding what an older build left there).
round("keys as found")

# Then with the absent keys held by someone else; those seeds go again after.
set(seeded "")
foreach(seed IN LISTS SEEDS)
    string(REPLACE "|" ";" pair "${seed}")
    list(GET pair 0 path)
    list(GET pair 1 value)
    foreach(key IN LISTS KEYS)
        string(FIND "${path}" "${key}" at)
        if(at EQUAL 0)
            reg(state query "HKCR\\${key}")
            if(NOT state MATCHES "^0:" OR key IN_LIST seeded)
                reg(ignored add "HKCR\\${path}" /ve /d "${value}" /f)
                list(APPEND seeded "${key}")
            endif()
        endif()
    endforeach()
endforeach()
if(seeded)
    round("keys held by other registrations")
    foreach(key IN LISTS seeded)
        reg(ignored delete "HKCR\\${key}" /f)
    endforeach()
endif()
