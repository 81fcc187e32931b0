#!/usr/bin/env bash
# The daily tier: one build (module and C++ tests, build/fast), then the
# Python suite against that module and the C++ tests without the long
# equivalence sweeps. In its own virtual environment (build/venv-fast).
# Usage: bash scripts/test_fast.sh [ctest options], e.g. -L python, -L cpp,
# or -L equivalence to run the sweeps alone.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh

stage "system packages" ensure_gtest
stage "virtual environment (build/venv-fast)" use_venv build/venv-fast
stage "test dependencies" install_extras test eval
stage "build (build/fast)" cmake_build build/fast -DKESTRIX_PYTHON=ON -DKESTRIX_TESTS=ON
if [ $# -eq 0 ]; then set -- -L fast; fi
stage "tests: ctest $*" ctest --test-dir build/fast --output-on-failure "$@"
