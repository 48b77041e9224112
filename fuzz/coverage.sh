#!/usr/bin/env bash
# Line and branch coverage of the library sources reached by each fuzz
# target's corpus (source-based coverage, clang).
#
#   fuzz/coverage.sh [corpus root, default fuzz/corpus]
#
# The corpus root is the work directory of a fuzz/run-fuzzers.sh run (its
# <target>/corpus directories); the committed seeds and regressions are
# always added. FUZZ_COVERAGE_DIR: build tree (default build/fuzz-coverage).
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
corpus_root=$(cd "${1:-$source_dir/fuzz/corpus}" && pwd)  # default: the seeds alone
build_dir=${FUZZ_COVERAGE_DIR:-$source_dir/build/fuzz-coverage}
flags="-fprofile-instr-generate -fcoverage-mapping"

cmake -S "$source_dir" -B "$build_dir" -DTAVORO_TARGET=native -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVORO_FUZZ=ON \
      -DTAVORO_FUZZ_SANITIZE=fuzzer "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=$flags" >/dev/null
cmake --build "$build_dir" --target fuzz-all -j "${FUZZ_JOBS:-2}" >/dev/null

for binary in "$build_dir"/fuzz/*_fuzz; do
    target=$(basename "$binary")
    inputs=()
    # A grown corpus holds only what the run found beyond its seeds: add them.
    for dir in "$corpus_root/$target/corpus" "$source_dir/fuzz/corpus/$target" "$source_dir/fuzz/regressions/$target"; do
        [[ -d $dir ]] && inputs+=("$dir")
    done
    [[ ${#inputs[@]} -gt 0 ]] || continue
    LLVM_PROFILE_FILE="$build_dir/$target.profraw" "$binary" -runs=0 "${inputs[@]}" >/dev/null 2>&1
    llvm-profdata merge -sparse "$build_dir/$target.profraw" -o "$build_dir/$target.profdata"
    echo "== $target"
    llvm-cov report "$binary" -instr-profile="$build_dir/$target.profdata" \
        "$source_dir/reader" "$source_dir/com/registrar_script.cpp" | sed 's|'"$source_dir"'/||'
done
