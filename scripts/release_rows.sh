#!/usr/bin/env bash
# Prints the path of the x86-64 release build's determinism rows, the
# reference that other builds are compared with. scripts/ci_determinism.sh
# writes them; when it has not run, they are built and written here.
set -euo pipefail
cd "$(dirname "$0")/.."
rows=build/determinism/release.rows
if [ ! -s "$rows" ]; then
  cmake -S . -B build/determinism/release -DKESTRIX_PYTHON=OFF -DKESTRIX_TESTS=OFF \
    -DKESTRIX_ROWS_DUMP=ON -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/determinism/release --parallel 2 --target kestrix_rows_dump >/dev/null
  build/determinism/release/kestrix_rows_dump >"$rows"
fi
echo "$rows"
