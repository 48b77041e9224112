#!/usr/bin/env bash
# Runs the performance figures of docs/performance.md and draws the plot.
#   run-performance.sh NATIVE_BUILD [WIN32_BUILD] [OUT_DIR]
# NATIVE_BUILD: a Release native build with core_benchmark, e2e_latency and
# tavoro-sim built. WIN32_BUILD (optional): a win32 build with e2e_latency.exe;
# it runs under Wine in $WINEPREFIX (which must be set up, its server running)
# against a tavoro-sim whose pty is mapped to COM$PERF_COM (default 6).
# OUT_DIR (default NATIVE_BUILD/performance) receives the raw records;
# docs/performance.png is redrawn when matplotlib is installed.
# PERF_SKIP_NATIVE=1 keeps the native records already in OUT_DIR.
set -euo pipefail
native=${1:?native build directory}
win32=${2:-}
out=${3:-$native/performance}
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
native=$(cd "$native" && pwd)
[ -z "$win32" ] || win32=$(cd "$win32" && pwd)

[ -n "${PERF_SKIP_NATIVE:-}" ] || {
"$native/benchmarks/core_benchmark" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_out="$out/core.json" \
    --benchmark_out_format=json --benchmark_counters_tabular=true | tee "$out/core.txt"

"$native/benchmarks/e2e_latency" --out "$out/e2e-native.txt"
}

inputs=("$out/e2e-native.txt")
if [ -n "$win32" ]; then
    : "${WINEPREFIX:?set WINEPREFIX to a prepared Wine prefix}"
    com=${PERF_COM:-6}
    ready="$out/sim.ready"
    rm -f "$ready"
    "$native/simulator/tavoro-sim" --tcp 0 --control 0 --quiet \
        --pty-link "$WINEPREFIX/dosdevices/com$com" --ready-file "$ready" --exit-after 600 \
        </dev/null >"$out/sim.log" 2>&1 &
    sim=$!
    trap 'kill "$sim" 2>/dev/null || true' EXIT
    for _ in $(seq 100); do [ -s "$ready" ] && break; sleep 0.1; done
    (cd "$win32/benchmarks" &&
        WINEDEBUG=-all wine e2e_latency.exe --ready "$ready" --com "$com" \
            --out "$out/e2e-wine.txt" </dev/null)
    kill "$sim" 2>/dev/null || true
    inputs+=("$out/e2e-wine.txt")
fi

# The system Python has Debian's matplotlib when a version manager shadows it.
plotter=
for python in python3 /usr/bin/python3; do
    if "$python" -c 'import matplotlib' 2>/dev/null; then plotter=$python; break; fi
done
if [ -n "$plotter" ]; then
    "$plotter" "$here/scripts/plot-performance.py" "$here/docs/performance.png" "${inputs[@]}"
    echo "plot: $here/docs/performance.png"
else
    echo "matplotlib missing (python3-matplotlib): plot not drawn" >&2
fi
