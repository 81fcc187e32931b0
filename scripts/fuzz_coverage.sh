#!/usr/bin/env bash
# Edge coverage of the extension module (not of the harnesses) that each
# harness's corpora reach: every input of fuzz/corpus/<harness> and
# out/corpus/<harness> replayed once against the module built with libFuzzer's
# coverage hooks and line tables (build/py-fuzz-cov), then counted by
# fuzz/coverage.py, per harness and for the harnesses together (every corpus
# replayed once more in one process, fuzz/together.py, for their exact union).
#
# Usage: bash scripts/fuzz_coverage.sh [harness ...]     (logs in out/coverage/)
#
# The build carries UndefinedBehaviorSanitizer, as the long run's does: its
# checks add branches that sound code never takes (a failed check), and they
# count among the module's edges. KESTRIX_COVERAGE_HOOKS_ONLY=1 measures a
# build with libFuzzer's coverage hooks alone instead (build/py-fuzz-hooks,
# logs in out/coverage-hooks/), whose edges are the module's own branches.
# KESTRIX_COVERAGE_TREE_ONLY=1 replays the tree's corpora alone (what a clean
# clone reproduces), without the long runs' out/corpus/<harness>.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/fuzz_env.sh
build="$root/build/py-fuzz-cov" sanitizers=undefined logs_dir=out/coverage
if [ "${KESTRIX_COVERAGE_HOOKS_ONLY:-0}" = 1 ]; then
  build="$root/build/py-fuzz-hooks" sanitizers=fuzzer-no-link logs_dir=out/coverage-hooks
fi
fuzz_tools
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DKESTRIX_PYTHON=ON -DKESTRIX_SANITIZE=ON \
  -DKESTRIX_SANITIZERS="$sanitizers" -DKESTRIX_FUZZ=ON -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
  -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build" --target kestrix --parallel 2 >/dev/null

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.py; do harnesses+=("$(basename "$f" .py | sed 's/^fuzz_//')"); done
fi
# corpora_of HARNESS: the corpora replayed for it, into the array `corpora`.
corpora_of() {
  corpora=("fuzz/corpus/$1")
  if [ -d "out/corpus/$1" ] && [ "${KESTRIX_COVERAGE_TREE_ONLY:-0}" != 1 ]; then corpora+=("out/corpus/$1"); fi
}
mkdir -p "$logs_dir"
logs=()
for h in "${harnesses[@]}"; do
  corpora_of "$h"
  LD_PRELOAD="$(fuzz_runtime undefined)" PYTHONPATH="$build:$root/fuzz" KESTRIX_CAPI_LIBRARY= KESTRIX_FUZZ_WATCHDOG=0 \
    "$python" "fuzz/fuzz_$h.py" "${corpora[@]}" -runs=0 -max_len=4096 -timeout=30 \
    -print_full_coverage=1 -print_coverage=1 >"$logs_dir/$h.log" 2>&1
  logs+=("$logs_dir/$h.log")
done
# Every corpus again in one process (fuzz/together.py): the harnesses' union, edge by edge.
if [ ${#harnesses[@]} -gt 1 ]; then
  tagged="$root/out/coverage-together"
  rm -rf "$tagged"
  for h in "${harnesses[@]}"; do
    corpora_of "$h"
    "$python" fuzz/together.py tag "$tagged" "$h" "${corpora[@]}"
  done
  LD_PRELOAD="$(fuzz_runtime undefined)" PYTHONPATH="$build:$root/fuzz" KESTRIX_CAPI_LIBRARY= KESTRIX_FUZZ_WATCHDOG=0 \
    "$python" fuzz/together.py "$tagged" -runs=0 -max_len=4200 -timeout=30 \
    -print_full_coverage=1 -print_coverage=1 >"$logs_dir/together.log" 2>&1
  logs+=("$logs_dir/together.log")
fi
"$python" fuzz/coverage.py "${logs[@]}"
