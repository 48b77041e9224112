#!/usr/bin/env bash
# Runs the console page benchmark of docs/gateway.md (benchmarks/console/).
#   run-console-bench.sh BUILD [CONSOLE_HOST]
# BUILD: a native build with console_host built (its tests/gateway/console
# directory gets the browser tests' npm packages if it has none yet).
# CONSOLE_HOST (default BUILD's own) is the console to measure: another
# build's console_host measures that build's page.
# CONSOLE_BENCH_SECONDS (10) is the length of each measured window,
# CONSOLE_BENCH_REFRESH_MS (500) the console's refresh.
set -euo pipefail
build=$(cd "${1:?native build directory}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
host=${2:-$build/tests/gateway/console/console_host}
tests=$build/tests/gateway/console
bash "$here/tests/gateway/console/npm-ci.sh" "$tests"
node "$here/benchmarks/console/console_page_bench.mjs" "$host" "$tests/harness.mjs" \
    --seconds "${CONSOLE_BENCH_SECONDS:-10}" --refresh-ms "${CONSOLE_BENCH_REFRESH_MS:-500}"
