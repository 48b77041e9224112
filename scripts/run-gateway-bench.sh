#!/usr/bin/env bash
# Runs the tavoro-gateway load figures of docs/gateway.md and draws the plot.
#   run-gateway-bench.sh BUILD [OUT_DIR]
# BUILD: a Release native build with gateway_bench, tavoro-gateway and
# tavoro-sim built (cmake --build BUILD --target gateway_bench tavoro-gateway tavoro-sim).
# OUT_DIR (default BUILD/gateway-bench) receives gateway.txt, one record per run;
# docs/gateway.svg is redrawn (scripts/plot-gateway.py, standard library only).
# GATEWAY_BENCH_READERS (64), GATEWAY_BENCH_SECONDS (8), GATEWAY_BENCH_RATES
# ("250 500 1000 1500 2000 3000 flood", reports/s per reader) and
# GATEWAY_BENCH_BATCHES ("0 100": batch_max values, batch_ms 50) choose the runs.
set -euo pipefail
build=$(cd "${1:?native Release build directory}" && pwd)
out=${2:-$build/gateway-bench}
here=$(cd "$(dirname "$0")/.." && pwd)
readers=${GATEWAY_BENCH_READERS:-64}
seconds=${GATEWAY_BENCH_SECONDS:-8}
rates=${GATEWAY_BENCH_RATES:-"250 500 1000 1500 2000 3000 flood"}
batches=${GATEWAY_BENCH_BATCHES:-"0 100"}
mkdir -p "$out"
out=$(cd "$out" && pwd)
: >"$out/gateway.txt"
for batch in $batches; do
    for rate in $rates; do
        "$build/benchmarks/gateway_bench" --readers "$readers" --rate "$rate" --seconds "$seconds" \
            --batch-max "$batch" --batch-ms 50 --out "$out/gateway.txt" >>"$out/gateway.log" 2>&1 ||
            echo "run readers=$readers rate=$rate batch_max=$batch failed (see $out/gateway.log)" >&2
        tail -n 1 "$out/gateway.txt"
    done
done

python3 "$here/scripts/plot-gateway.py" "$here/docs/gateway.svg" "$out/gateway.txt"
echo "plot: $here/docs/gateway.svg"
