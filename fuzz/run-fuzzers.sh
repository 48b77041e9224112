#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a fixed
# time from its seed corpus and regressions. Exit status 1 on any finding.
#
#   fuzz/run-fuzzers.sh [seconds per target, default 20]
#
# Environment:
#   FUZZ_BUILD_DIR  build tree (default: build/fuzz under the source tree)
#   FUZZ_WORK_DIR   where the grown corpora, logs and crash inputs go
#                   (default: $FUZZ_BUILD_DIR/fuzz-work); the committed
#                   corpora are never written to
#   FUZZ_PARALLEL   targets run at once (default 2)
#   FUZZ_JOBS       build jobs (default 2)
#   FUZZ_TARGETS    space-separated subset of targets (default: all)
set -euo pipefail

seconds=${1:-20}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${FUZZ_BUILD_DIR:-$source_dir/build/fuzz}
work_dir=${FUZZ_WORK_DIR:-$build_dir/fuzz-work}
parallel=${FUZZ_PARALLEL:-2}
jobs=${FUZZ_JOBS:-2}
all_targets="reply_scanner_fuzz transaction_fuzz inventory_stream_fuzz tag_report_ring_fuzz
             tag_record_fuzz settings_replies_fuzz access_replies_fuzz registrar_script_fuzz
             tag_data_fuzz gateway_command_fuzz gateway_http_fuzz driver_table_fuzz queue_records_fuzz
             endpoint_text_fuzz read_object_fuzz gateway_config_fuzz"
targets=${FUZZ_TARGETS:-$all_targets}

cmake -S "$source_dir" -B "$build_dir" -DTAVORO_TARGET=native -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVORO_FUZZ=ON >/dev/null
cmake --build "$build_dir" --target fuzz-all -j "$jobs" >/dev/null

mkdir -p "$work_dir"
run_one() {
    local target=$1 dir="$work_dir/$1"
    rm -rf "$dir" && mkdir -p "$dir/corpus"
    local inputs=("$dir/corpus")
    for extra in "$source_dir/fuzz/corpus/$target" "$source_dir/fuzz/regressions/$target"; do
        [[ -d $extra ]] && inputs+=("$extra")
    done
    # The first directory receives new inputs; the committed ones are only read.
    if "$build_dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
           -print_final_stats=1 -artifact_prefix="$dir/" "${inputs[@]}" >"$dir/log" 2>&1; then
        echo ok >"$dir/status"
    else
        echo FAILED >"$dir/status"
    fi
}

running=0
for target in $targets; do
    run_one "$target" &
    running=$((running + 1))
    if ((running >= parallel)); then
        wait -n || true
        running=$((running - 1))
    fi
done
wait || true

status=0
printf '%-24s %12s %8s %8s %8s  %s\n' target executions exec/s cov ft result
for target in $targets; do
    dir="$work_dir/$target"
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log")
    last=$(grep -E '^#[0-9]+' "$dir/log" | tail -1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    result=$(cat "$dir/status" 2>/dev/null || echo FAILED)
    printf '%-24s %12s %8s %8s %8s  %s\n' "$target" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$result"
    if [[ $result != ok ]]; then
        status=1
        echo "--- $target: see $dir/log; reproducer(s):" $(ls "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* 2>/dev/null)
        grep -E 'ERROR|invariant broken|runtime error' "$dir/log" | head -5
    fi
done
exit $status
