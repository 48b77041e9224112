#!/usr/bin/env bash
# Runs the performance figures of docs/performance.md and draws the plot.
#   run-performance.sh NATIVE_BUILD [WIN32_BUILD] [OUT_DIR]
# NATIVE_BUILD: a Release native build with core_benchmark, e2e_latency and
# tavoro-sim built. WIN32_BUILD (optional): a win32 build with e2e_latency.exe;
# it runs under Wine in $WINEPREFIX (which must be set up, its server running)
# against a tavoro-sim whose pty is mapped to COM$PERF_COM (default 6).
# OUT_DIR (default NATIVE_BUILD/performance) receives the raw records;
# docs/performance.png is redrawn when matplotlib is installed.
#
# Every command figure is taken in both reply schedules (paced, the default,
# and responsive). For before/after figures of the library's own cost, an
# earlier build's library runs the same sections under the label "before":
#   PERF_BEFORE_NATIVE  directory holding an earlier libtavoro.so
#   PERF_BEFORE_WIN32   directory holding an earlier Tavoro.dll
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
before_sections=overhead,line

[ -n "${PERF_SKIP_NATIVE:-}" ] || {
"$native/benchmarks/core_benchmark" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_out="$out/core.json" \
    --benchmark_out_format=json --benchmark_counters_tabular=true | tee "$out/core.txt"

e2e=$native/benchmarks/e2e_latency
"$e2e" --out "$out/e2e-native.txt"
"$e2e" --schedule responsive --sections latency --out "$out/e2e-native-responsive.txt"
if [ -n "${PERF_BEFORE_NATIVE:-}" ]; then
    LD_LIBRARY_PATH=$PERF_BEFORE_NATIVE "$e2e" --label before --sections "$before_sections" \
        --out "$out/e2e-native-before.txt"
fi
}

inputs=("$out/e2e-native.txt" "$out/e2e-native-responsive.txt")
[ -z "${PERF_BEFORE_NATIVE:-}" ] || inputs+=("$out/e2e-native-before.txt")
if [ -n "$win32" ]; then
    : "${WINEPREFIX:?set WINEPREFIX to a prepared Wine prefix}"
    com=${PERF_COM:-6}
    ready="$out/sim.ready"
    rm -f "$ready"
    "$native/simulator/tavoro-sim" --tcp 0 --control 0 --quiet \
        --pty-link "$WINEPREFIX/dosdevices/com$com" --ready-file "$ready" --exit-after 3600 \
        </dev/null >"$out/sim.log" 2>&1 &
    sim=$!
    trap 'kill "$sim" 2>/dev/null || true' EXIT
    for _ in $(seq 100); do [ -s "$ready" ] && break; sleep 0.1; done
    # The prefix's wineserver serves every port call of a Windows program:
    # its CPU is counted beside the program's (it runs in the server
    # directory named after the prefix's device and inode).
    server=server-$(printf '%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
    wineserver_pid=
    for pid in $(pgrep wineserver || true); do
        case "$(readlink "/proc/$pid/cwd" 2>/dev/null)" in */"$server") wineserver_pid=$pid ;; esac
    done
    wine_e2e() {  # wine_e2e DIR ARGS...: e2e_latency.exe of DIR (with its Tavoro.dll)
        local dir=$1
        shift
        (cd "$dir" && TAVORO_BENCH_WINESERVER=$wineserver_pid WINEDEBUG=-all \
            wine e2e_latency.exe --ready "$ready" --com "$com" "$@" </dev/null)
    }
    wine_e2e "$win32/benchmarks" --out "$out/e2e-wine.txt"
    wine_e2e "$win32/benchmarks" --schedule responsive --sections latency \
        --out "$out/e2e-wine-responsive.txt"
    inputs+=("$out/e2e-wine.txt" "$out/e2e-wine-responsive.txt")
    if [ -n "${PERF_BEFORE_WIN32:-}" ]; then
        earlier=$(mktemp -d)
        cp "$win32/benchmarks/e2e_latency.exe" "$earlier/"
        cp "$PERF_BEFORE_WIN32/Tavoro.dll" "$earlier/"
        wine_e2e "$earlier" --label before --sections "$before_sections" --out "$out/e2e-wine-before.txt"
        rm -rf "$earlier"
        inputs+=("$out/e2e-wine-before.txt")
    fi
    kill "$sim" 2>/dev/null || true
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
