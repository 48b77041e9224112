#!/usr/bin/env bash
# Every test of the tree. Installs what is missing (scripts/setup.sh), builds
# native, win32 and win64 under build/, and runs each build's CTest suite;
# the Windows suites run under Wine in a prefix inside the build tree.
# Exits non-zero when any step fails.
#
#   TAVORO_BUILD_ROOT   where the builds go (default: <repo>/build)
#   TAVORO_BUILD_JOBS   parallel compile jobs (default: number of CPUs)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVORO_BUILD_ROOT:-$root/build}
jobs=${TAVORO_BUILD_JOBS:-$(nproc)}

bash "$root/scripts/setup.sh" </dev/null || exit 1

export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

failed=()
step() {  # step NAME COMMAND...: runs, times and records one step
    local name=$1 start=$SECONDS
    shift
    echo "==== $name"
    if "$@"; then
        echo "==== $name: ok ($((SECONDS - start)) s)"
    else
        echo "==== $name: FAILED ($((SECONDS - start)) s)"
        failed+=("$name")
        return 1
    fi
}

build_and_test() {  # build_and_test NAME CMAKE_ARGS...
    local name=$1
    shift
    step "$name configure" cmake -S "$root" -B "$build/$name" "$@" || return
    step "$name build" cmake --build "$build/$name" -j "$jobs" || return
    step "$name tests" ctest --test-dir "$build/$name" -j 2 --timeout 300 --output-on-failure
}

mkdir -p "$build"
step "wine prefix" "$root/tests/wine/wine-prefix.sh"
build_and_test native -DTAVORO_TARGET=native -DCMAKE_BUILD_TYPE=Debug
build_and_test win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTAVORO_NATIVE_BUILD_DIR="$build/native"
build_and_test win64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTAVORO_NATIVE_BUILD_DIR="$build/native"

# The threaded inventory engine and the reader sessions under
# ThreadSanitizer, against the simulator too: several sessions at once, link
# loss and recovery, the default session called from several threads, and
# the 1C driver's devices (events from the reader's threads, link loss).
tsan() {
    cmake -S "$root" -B "$build/tsan" -DTAVORO_TARGET=native -DCMAKE_BUILD_TYPE=Debug \
        -DTAVORO_SANITIZE=thread &&
    cmake --build "$build/tsan" -j "$jobs" --target inventory_core_test inventory_e2e_test tavoro-sim \
        reader_sessions_test reader_api_test link_recovery_test driver_session_test driver_core_test &&
    "$build/tsan/tests/inventory/inventory_core_test" --gtest_brief=1 &&
    "$root/tests/support/sim_runner.sh" run --sim "$build/tsan/simulator/tavoro-sim" --pty -- \
        "$build/tsan/tests/inventory/inventory_e2e_test" --gtest_brief=1 &&
    "$build/tsan/tests/sessions/reader_sessions_test" --gtest_brief=1 &&
    "$build/tsan/tests/sessions/reader_api_test" --gtest_brief=1 &&
    "$build/tsan/tests/driver/device/driver_session_test" --gtest_brief=1 &&
    "$build/tsan/tests/driver/core/driver_core_test" --gtest_brief=1 &&
    "$root/tests/support/sim_runner.sh" run --sim "$build/tsan/simulator/tavoro-sim" --pty -- \
        "$build/tsan/tests/sessions/link_recovery_test" --gtest_brief=1
}
step "inventory and sessions under ThreadSanitizer" tsan

# The native suite under AddressSanitizer and UndefinedBehaviorSanitizer (the
# installed-tree check builds an uninstrumented host, which cannot load it).
asan() {
    cmake -S "$root" -B "$build/asan" -DTAVORO_TARGET=native -DCMAKE_BUILD_TYPE=Debug \
        -DTAVORO_SANITIZE=address,undefined &&
    cmake --build "$build/asan" -j "$jobs" &&
    ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$build/asan" -j 2 --timeout 300 \
        --output-on-failure -E '^Install\.NativeTree$'
}
step "native tests under ASan and UBSan" asan

# Every fuzz target for a short fixed budget from its seeds and regressions.
step "fuzz targets" env FUZZ_BUILD_DIR="$build/fuzz" FUZZ_JOBS="$jobs" "$root/fuzz/run-fuzzers.sh" 15

# The release bundle from the two Windows builds above.
release() {
    cmake -S "$root/packaging" -B "$build/release" -DTAVORO_WIN32_BUILD_DIR="$build/win32" \
        -DTAVORO_WIN64_BUILD_DIR="$build/win64" &&
    cmake --build "$build/release" --target release
}
step "release bundle" release
# The zip alone under Wine: the virtual reader, the tool and a host from it.
bundle_check() {
    local zip
    zip=$(ls "$build"/release/Tavoro-*-windows.zip 2>/dev/null | head -n 1)
    [ -n "$zip" ] && "$root/packaging/bundle_wine_check.sh" "$zip"
}
step "release bundle under Wine" bundle_check

echo "==== all steps: $SECONDS s"
if [ ${#failed[@]} -gt 0 ]; then
    printf '==== failed: %s\n' "${failed[@]}"
    exit 1
fi
echo "==== every test passed"
