# One fuzz target for a fixed number of executions from a fixed seed, from
# its seed corpus and regressions: the same inputs every run, so that what
# fails once fails again. That takes the same addresses too (libFuzzer keys
# the comparisons it learns from by code address): no address space
# randomisation (setarch -R), and no corpus reloads on a timer. Only a
# target whose coverage follows a thread's timing (inventory_stream_fuzz's
# worker) still explores differently from run to run. New inputs and
# reproducers go to WORK_DIR, emptied first; the committed corpora are only
# read.
#
#   cmake -DFUZZER=<program> -DRUNS=<n> -DSEED=<n> -DWORK_DIR=<dir>
#         -DINPUTS=<dir,dir...> -P fixed_runs.cmake
cmake_minimum_required(VERSION 3.20)
string(REPLACE "," ";" INPUTS "${INPUTS}")
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/corpus)
execute_process(COMMAND setarch -R ${FUZZER} -runs=${RUNS} -seed=${SEED} -reload=0
                        -timeout=10 -rss_limit_mb=2048
                        -print_final_stats=1 -artifact_prefix=${WORK_DIR}/
                        ${WORK_DIR}/corpus ${INPUTS}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${result}); reproducers in ${WORK_DIR}")
endif()
