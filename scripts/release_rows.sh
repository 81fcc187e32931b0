#!/usr/bin/env bash
# Writes the x86-64 release build's determinism rows, the reference that
# other builds are compared with, and prints their path. The release build is
# KESTRIX_RELEASE_BUILD when set (a build configured with KESTRIX_ROWS_DUMP=ON;
# the full run passes build/cpp-plain), else build/determinism/release,
# configured here when missing; either is brought up to date first, so the
# rows always come from the sources as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
rows=build/determinism/release.rows
dir=${KESTRIX_RELEASE_BUILD:-build/determinism/release}
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -DKESTRIX_PYTHON=OFF -DKESTRIX_TESTS=OFF \
    -DKESTRIX_ROWS_DUMP=ON -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$dir" --parallel 2 --target kestrix_rows_dump >/dev/null
mkdir -p "$(dirname "$rows")"
"$dir/kestrix_rows_dump" >"$rows"
echo "$rows"
