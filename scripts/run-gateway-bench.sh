#!/usr/bin/env bash
# Runs the tavoro-gateway load figures of docs/gateway.md.
#   run-gateway-bench.sh BUILD [OUT_DIR]           the sweep, and the plot redrawn
#   run-gateway-bench.sh --compare BUILD [OUT_DIR] the runs against the bare publisher
# BUILD: an optimised native build with gateway_bench, tavoro-gateway and
# tavoro-sim built (cmake --build BUILD --target gateway_bench tavoro-gateway tavoro-sim).
# TAVORO_GATEWAY=/path/to/tavoro-gateway measures another build's gateway
# with this benchmark (as docs/gateway.md's before and after).
#
# The sweep: OUT_DIR (default BUILD/gateway-bench) receives gateway.txt, one
# record per run; docs/gateway.svg is redrawn (scripts/plot-gateway.py,
# standard library only). GATEWAY_BENCH_READERS (64), GATEWAY_BENCH_SECONDS
# (8), GATEWAY_BENCH_RATES ("250 500 1000 1500 2000 3000 flood", reports/s
# per reader) and GATEWAY_BENCH_BATCHES ("0 100": batch_max values, batch_ms
# 50) and GATEWAY_BENCH_INFLIGHT (50: both sides' window) choose the runs;
# each flood run is followed by the bare publisher (its
# reads/s the long-dashed level of the plot).
#
# --compare: GATEWAY_BENCH_RUNS (3) times each of: 1, 8 and 64 flooding
# readers one message per read (QoS 1); 8 flooding readers in batches of
# 100 (QoS 1); 8 flooding readers at QoS 0; 64 x 1,500 in batches; 64 idle
# readers (no tag). Each gateway run is followed on the same broker by the
# bare publisher in the same form (its record first, then the gateway's with
# ratio=), both with a window of GATEWAY_BENCH_INFLIGHT (50, the gateway's
# default max_inflight) messages; OUT_DIR (default BUILD/gateway-compare)
# receives compare.txt with `uptime` before and after each run (the
# machine's load is part of the figure).
set -euo pipefail
mode=sweep
if [ "${1:-}" = --compare ]; then
    mode=compare
    shift
fi
build=$(cd "${1:?native optimised build directory}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
bench=$build/benchmarks/gateway_bench

if [ "$mode" = compare ]; then
    out=${2:-$build/gateway-compare}
    seconds=${GATEWAY_BENCH_SECONDS:-5}
    mkdir -p "$out"
    out=$(cd "$out" && pwd)
    : >"$out/compare.txt"
    runs=(
        "--readers 1 --rate flood"
        "--readers 8 --rate flood"
        "--readers 64 --rate flood"
        "--readers 8 --rate flood --batch-max 100 --batch-ms 50"
        "--readers 8 --rate flood --qos 0"
        "--readers 64 --rate 1500 --batch-max 100 --batch-ms 50"
        "--readers 64 --rate flood --epcs none --reference no"
    )
    for ((i = 1; i <= ${GATEWAY_BENCH_RUNS:-3}; i++)); do
        for arguments in "${runs[@]}"; do
            echo "uptime before: $(uptime)" >>"$out/compare.txt"
            # shellcheck disable=SC2086 # the arguments are words
            "$bench" $arguments --seconds "$seconds" --inflight "${GATEWAY_BENCH_INFLIGHT:-50}" \
                --out "$out/compare.txt" >>"$out/compare.log" 2>&1 ||
                echo "run $arguments failed (see $out/compare.log)" | tee -a "$out/compare.txt" >&2
            echo "uptime after: $(uptime)" >>"$out/compare.txt"
            tail -n 2 "$out/compare.txt" | head -n 1
        done
    done
    exit 0
fi

out=${2:-$build/gateway-bench}
readers=${GATEWAY_BENCH_READERS:-64}
seconds=${GATEWAY_BENCH_SECONDS:-8}
rates=${GATEWAY_BENCH_RATES:-"250 500 1000 1500 2000 3000 flood"}
batches=${GATEWAY_BENCH_BATCHES:-"0 100"}
mkdir -p "$out"
out=$(cd "$out" && pwd)
: >"$out/gateway.txt"
for batch in $batches; do
    for rate in $rates; do
        reference=no
        [ "$rate" != flood ] || reference=yes # the bare publisher beside the flood runs
        "$bench" --readers "$readers" --rate "$rate" --seconds "$seconds" --reference "$reference" \
            --inflight "${GATEWAY_BENCH_INFLIGHT:-50}" \
            --batch-max "$batch" --batch-ms 50 --out "$out/gateway.txt" >>"$out/gateway.log" 2>&1 ||
            echo "run readers=$readers rate=$rate batch_max=$batch failed (see $out/gateway.log)" >&2
        tail -n 1 "$out/gateway.txt"
    done
done

python3 "$here/scripts/plot-gateway.py" "$here/docs/gateway.svg" "$out/gateway.txt"
echo "plot: $here/docs/gateway.svg"
