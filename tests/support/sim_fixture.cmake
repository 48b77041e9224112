# CTest fixtures around one virtual reader process, for tests that cannot
# start it themselves (Windows programs under Wine) or that want one shared
# simulator. Usage notes in tests/support/README.md.
#
#   tavoro_sim_fixture(NAME [COM N] [SIM_ARGS arg...])
#       Tests NAME.start (FIXTURES_SETUP NAME) and NAME.stop (FIXTURES_CLEANUP
#       NAME) run tests/support/sim_runner.sh; COM N maps COMn of $WINEPREFIX
#       to the simulator's pty. Sets NAME_READY_FILE in the caller's scope.
#   tavoro_add_sim_gtest(TARGET FIXTURE NAME SOURCES src... [LIBS lib...])
#       A GoogleTest program whose cases require the fixture, hold its lock
#       (one simulator, one test at a time) and get TAVORO_SIM_READY.
set(TAVORO_SIM_RUNNER ${CMAKE_CURRENT_LIST_DIR}/sim_runner.sh CACHE INTERNAL "")

# The Linux program: the fixtures map its pty as a Wine COM port, which the
# Windows build of tavoro-sim (TCP only) cannot offer.
function(tavoro_sim_program out)
    if(TARGET tavoro-sim AND NOT WIN32)
        set(${out} $<TARGET_FILE:tavoro-sim> PARENT_SCOPE)
    elseif(TAVORO_NATIVE_BUILD_DIR)
        set(${out} ${TAVORO_NATIVE_BUILD_DIR}/simulator/tavoro-sim PARENT_SCOPE)
    else()
        set(${out} "" PARENT_SCOPE)
    endif()
endfunction()

function(tavoro_sim_fixture name)
    cmake_parse_arguments(F "" "COM" "SIM_ARGS" ${ARGN})
    tavoro_sim_program(program)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.sim)
    set(com_args)
    if(F_COM)
        # One prefix runs the whole suite: COMn can point to one simulator only.
        get_property(owner GLOBAL PROPERTY TAVORO_SIM_COM_${F_COM})
        if(owner AND NOT owner STREQUAL name)
            message(WARNING "COM${F_COM} is mapped by the simulator fixtures ${owner} and ${name}: "
                            "their tests break each other when they run at the same time")
        endif()
        set_property(GLOBAL PROPERTY TAVORO_SIM_COM_${F_COM} ${name})
        set(com_args --com ${F_COM})
    endif()
    add_test(NAME ${name}.start
             COMMAND ${TAVORO_SIM_RUNNER} start ${dir} --sim ${program} ${com_args} ${F_SIM_ARGS})
    add_test(NAME ${name}.stop COMMAND ${TAVORO_SIM_RUNNER} stop ${dir})
    set_tests_properties(${name}.start PROPERTIES FIXTURES_SETUP ${name} RESOURCE_LOCK ${name} TIMEOUT 60)
    set_tests_properties(${name}.stop PROPERTIES FIXTURES_CLEANUP ${name} RESOURCE_LOCK ${name} TIMEOUT 30)
    set(${name}_READY_FILE ${dir}/ready PARENT_SCOPE)
    set_property(GLOBAL PROPERTY TAVORO_SIM_READY_${name} ${dir}/ready)
endfunction()

function(tavoro_add_sim_gtest target)
    cmake_parse_arguments(T "" "FIXTURE" "SOURCES;LIBS" ${ARGN})
    get_property(ready GLOBAL PROPERTY TAVORO_SIM_READY_${T_FIXTURE})
    if(NOT ready)
        message(FATAL_ERROR "tavoro_add_sim_gtest(${target}): no fixture ${T_FIXTURE}; declare it first")
    endif()
    add_executable(${target} ${T_SOURCES})
    target_link_libraries(${target} PRIVATE ${T_LIBS} tavoro_sim_control GTest::gmock GTest::gtest_main)
    tavoro_use_gtest_pch(${target})
    tavoro_discover_gtests(${target}
        PROPERTIES FIXTURES_REQUIRED ${T_FIXTURE} RESOURCE_LOCK ${T_FIXTURE}
                   ENVIRONMENT "TAVORO_SIM_READY=${ready}")
endfunction()
