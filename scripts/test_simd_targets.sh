#!/usr/bin/env bash
# Runs the C++ tests that compare fast paths with the literal path with each
# vector unit forced that the plain test run does not already use: that run
# takes the processor's best unit, this one the portable code (set
# KESTRIX_SIMD_TARGETS="portable avx2" to run both). A unit this processor
# lacks is skipped by the test binary. Usage: test_simd_targets.sh <build dir>
set -euo pipefail
dir="${1:?build directory with kestrix_tests}"
filter='*Scaling*:*GalleryBound*:*Literal*:*RowColumnDots*'
for target in ${KESTRIX_SIMD_TARGETS:-portable}; do
  echo "literal-path tests with the $target vector unit forced"
  KESTRIX_TEST_SIMD=$target "$dir/kestrix_tests" --gtest_brief=1 --gtest_filter="$filter"
done
