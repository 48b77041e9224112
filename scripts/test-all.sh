#!/usr/bin/env bash
# Every test of the tree. Installs what is missing (scripts/setup.sh), builds
# native, win32 and win64 under build/, and runs each build's CTest suite;
# the Windows suites run under Wine in a prefix inside the build tree (and
# the tests that write the registry in a pool of prefixes beside it).
# Exits non-zero when any step fails; each step prints its wall and CPU time.
#
#   TAVORO_BUILD_ROOT   where the builds go (default: <repo>/build)
#   TAVORO_BUILD_JOBS   parallel compile jobs and CTest jobs (default: number of CPUs)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVORO_BUILD_ROOT:-$root/build}
jobs=${TAVORO_BUILD_JOBS:-$(nproc)}

failed=()
step() {  # step NAME COMMAND...: runs, times and records one step
    local name=$1 start=$SECONDS cpu_start
    shift
    cpu_start=$(cpu_seconds)
    echo "==== $name"
    if "$@"; then
        echo "==== $name: ok ($((SECONDS - start)) s, CPU $(($(cpu_seconds) - cpu_start)) s)"
    else
        echo "==== $name: FAILED ($((SECONDS - start)) s, CPU $(($(cpu_seconds) - cpu_start)) s)"
        failed+=("$name")
        return 1
    fi
}
# User and system seconds of the processes this script has waited for (not
# of the servers they left running: wineserver, the simulator fixtures').
cpu_seconds() {
    local stat
    read -r -a stat </proc/$$/stat
    echo $(((stat[15] + stat[16]) / 100))
}

step "setup" bash "$root/scripts/setup.sh" </dev/null || exit 1

export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
trap '"$root/tests/wine/wine-stop.sh"' EXIT

# ctest_in DIR [CTEST-ARGS...]: one build's suite, as many tests at once as jobs.
ctest_in() {
    local dir=$1
    shift
    ctest --test-dir "$dir" -j "$jobs" --timeout 300 --output-on-failure "$@"
}

build_and_test() {  # build_and_test NAME CMAKE_ARGS...
    local name=$1
    shift
    step "$name configure" cmake -S "$root" -B "$build/$name" "$@" || return
    step "$name build" cmake --build "$build/$name" -j "$jobs" || return
    step "$name tests" ctest_in "$build/$name"
}

mkdir -p "$build"
step "wine prefix" "$root/tests/wine/wine-prefix.sh"
# The native suite stays a Debug build: optimised (RelWithDebInfo) the tree
# took 989 s of CPU to build against 521 s, and its suite ran no faster (93 s
# either way at 4 jobs; it waits on readers, brokers and timers, not on the
# CPU), so the Debian packages get a tree of their own below that builds only
# what they hold (256 s).
build_and_test native -DTAVORO_TARGET=native -DCMAKE_BUILD_TYPE=Debug

# The Debian packages (packaging/linux), optimised, and what an operator
# meets: contents, dependencies, lintian, the unit, and the unpacked gateway
# between a virtual reader and Mosquitto.
package_build() {
    cmake -S "$root" -B "$build/package" -DTAVORO_TARGET=native -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON &&
    cmake --build "$build/package" -j "$jobs" --target tavoro_package_files
}
step "Debian packages build" package_build &&
    step "Debian packages" "$root/packaging/linux/deb_check.sh" "$build/package"
build_and_test win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTAVORO_NATIVE_BUILD_DIR="$build/native"
# A prefix for each job that writes the registry, at most 4: each costs
# about 7 s and 1.3 GB, and on 4 CPUs the suite took 35 s with 4, 43 s with 2.
build_and_test win64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTAVORO_NATIVE_BUILD_DIR="$build/native" \
    -DTAVORO_WINE_PREFIXES="$((jobs < 4 ? jobs : 4))"

# The threaded inventory engine and the reader sessions under
# ThreadSanitizer, against the simulator too: several sessions at once, link
# loss and recovery, the default session called from several threads, and
# the 1C driver's devices (events from the reader's threads, link loss).
# One step for each program, so that the log names the one that failed.
tsan_build() {
    cmake -S "$root" -B "$build/tsan" -DTAVORO_TARGET=native -DCMAKE_BUILD_TYPE=Debug \
        -DTAVORO_SANITIZE=thread &&
    cmake --build "$build/tsan" -j "$jobs" --target inventory_core_test inventory_e2e_test tavoro-sim \
        reader_sessions_test reader_api_test link_recovery_test driver_session_test driver_core_test
}
with_sim() {  # with_sim PROGRAM ARGS...: PROGRAM against a virtual reader on a pty
    "$root/tests/support/sim_runner.sh" run --sim "$build/tsan/simulator/tavoro-sim" --pty -- "$@"
}
if step "ThreadSanitizer build" tsan_build; then
    step "ThreadSanitizer: inventory_core_test" \
        "$build/tsan/tests/inventory/inventory_core_test" --gtest_brief=1
    step "ThreadSanitizer: inventory_e2e_test" \
        with_sim "$build/tsan/tests/inventory/inventory_e2e_test" --gtest_brief=1
    step "ThreadSanitizer: reader_sessions_test" \
        "$build/tsan/tests/sessions/reader_sessions_test" --gtest_brief=1
    step "ThreadSanitizer: reader_api_test" \
        "$build/tsan/tests/sessions/reader_api_test" --gtest_brief=1
    step "ThreadSanitizer: driver_session_test" \
        "$build/tsan/tests/driver/device/driver_session_test" --gtest_brief=1
    step "ThreadSanitizer: driver_core_test" \
        "$build/tsan/tests/driver/core/driver_core_test" --gtest_brief=1
    step "ThreadSanitizer: link_recovery_test" \
        with_sim "$build/tsan/tests/sessions/link_recovery_test" --gtest_brief=1
fi

# The native suite under AddressSanitizer and UndefinedBehaviorSanitizer (the
# installed-tree check builds an uninstrumented host, which cannot load it).
# clang builds it (as it builds the fuzz targets) in 60 % of the CPU time
# GCC took, its largest cost; GCC builds the native suite above.
asan_tests() { ASAN_OPTIONS=detect_leaks=1 ctest_in "$build/asan" -E '^Install\.NativeTree$'; }
step "ASan and UBSan configure" cmake -S "$root" -B "$build/asan" -DTAVORO_TARGET=native \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTAVORO_SANITIZE=address,undefined &&
    step "ASan and UBSan build" cmake --build "$build/asan" -j "$jobs" &&
    step "ASan and UBSan tests" asan_tests

# Every fuzz target over its seeds and regressions, then for a fixed number
# of executions from a fixed seed (fuzz/CMakeLists.txt): the same inputs every
# run. Timed fuzzing with fresh seeds is fuzz/run-fuzzers.sh.
step "fuzz configure" cmake -S "$root" -B "$build/fuzz" -DTAVORO_TARGET=native \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVORO_FUZZ=ON &&
    step "fuzz build" cmake --build "$build/fuzz" -j "$jobs" --target fuzz-all &&
    step "fuzz tests" ctest_in "$build/fuzz" -R '^fuzz\.'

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
