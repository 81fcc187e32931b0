#!/usr/bin/env bash
# Runs the C++ unit tests once more with the Kalman kernels forced onto the
# baseline vector target. The plain run already used the widest target this
# processor has (AVX2 where present), so together every target runs the suite.
# Usage: scripts/run_cpp_targets.sh BUILD_DIR   (a build with KESTRIX_TESTS=ON)
set -euo pipefail
dir="${1:?build directory with kestrix_tests}"
echo "C++ tests with KESTRIX_TEST_TARGET=baseline"
# in_two_shards PROGRAM: the two halves of the program's tests side by side.
in_two_shards() {
  local status=0 first
  KESTRIX_TEST_TARGET=baseline GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=0 "$1" --gtest_brief=1 &
  first=$!
  KESTRIX_TEST_TARGET=baseline GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=1 "$1" --gtest_brief=1 ||
    status=$?
  wait "$first" || status=$?
  return "$status"
}
in_two_shards "$dir/kestrix_tests"
# The trackers' equivalence sweeps, a program of their own (cmake/tests.cmake).
cmake --build "$dir" --target kestrix_equivalence_tests --parallel 2 >/dev/null
in_two_shards "$dir/kestrix_equivalence_tests"
# The AVX2 kernels must not fuse products into additions: no FMA instruction
# may appear anywhere in the core library.
if command -v objdump >/dev/null; then
  fused=$(objdump -d --no-show-raw-insn "$dir/libkestrix_core.a" | grep -c -E '\bvf(n)?m(add|sub)' || true)
  echo "fused multiply-add instructions in the core library: $fused"
  [ "$fused" -eq 0 ]
fi
