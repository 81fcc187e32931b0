#!/usr/bin/env bash
# Edge coverage of the extension module (not of the harnesses) that each
# harness's corpora reach: every input of fuzz/corpus/<harness> and
# out/corpus/<harness> replayed once against the module built with libFuzzer's
# coverage hooks and line tables (build/py-fuzz-cov), then counted by
# fuzz/coverage.py, per harness and for the harnesses together.
#
# Usage: bash scripts/fuzz_coverage.sh [harness ...]     (logs in out/coverage/)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/fuzz_env.sh
build="$root/build/py-fuzz-cov"
fuzz_tools
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DKESTRIX_PYTHON=ON -DKESTRIX_SANITIZE=ON \
  -DKESTRIX_SANITIZERS=undefined -DKESTRIX_FUZZ=ON -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
  -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build" --target kestrix --parallel 2 >/dev/null

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.py; do harnesses+=("$(basename "$f" .py | sed 's/^fuzz_//')"); done
fi
mkdir -p out/coverage
logs=()
for h in "${harnesses[@]}"; do
  corpora=("fuzz/corpus/$h")
  [ -d "out/corpus/$h" ] && corpora+=("out/corpus/$h")
  LD_PRELOAD="$(fuzz_runtime undefined)" PYTHONPATH="$build:$root/fuzz" KESTRIX_CAPI_LIBRARY= \
    "$python" "fuzz/fuzz_$h.py" "${corpora[@]}" -runs=0 -max_len=4096 -timeout=30 \
    -print_full_coverage=1 -print_coverage=1 >"out/coverage/$h.log" 2>&1
  logs+=("out/coverage/$h.log")
done
"$python" fuzz/coverage.py "${logs[@]}"
