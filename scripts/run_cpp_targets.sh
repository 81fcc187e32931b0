#!/usr/bin/env bash
# Runs the C++ unit tests once more with the Kalman kernels forced onto the
# baseline vector target. The plain run already used the widest target this
# processor has (AVX2 where present), so together every target runs the suite.
# Usage: scripts/run_cpp_targets.sh BUILD_DIR   (a build with KESTRIX_TESTS=ON)
set -euo pipefail
dir="${1:?build directory with kestrix_tests}"
echo "C++ tests with KESTRIX_TEST_TARGET=baseline"
KESTRIX_TEST_TARGET=baseline "$dir/kestrix_tests" --gtest_brief=1
