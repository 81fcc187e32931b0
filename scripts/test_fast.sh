#!/usr/bin/env bash
# The daily tier: one build (module and C++ tests, build/fast), the module
# installed from it into a virtual environment of its own (build/venv-fast),
# then the Python suite and the C++ tests without the long equivalence
# sweeps.
# Usage: bash scripts/test_fast.sh [ctest options], e.g. -L python, -L cpp,
# or -L equivalence to run the sweeps alone.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh

stage "system packages" ensure_gtest
stage "virtual environment (build/venv-fast)" use_venv build/venv-fast
stage "test dependencies" install_extras test eval tune render vision
stage "build tools" python3 -m pip install --quiet "scikit-build-core>=0.9"
# pip builds in build/fast with the C++ tests on, and installs the module.
stage "build and install (build/fast)" env CMAKE_GENERATOR="Unix Makefiles" \
  python3 -m pip install --quiet --no-deps --no-build-isolation -Cbuild-dir=build/fast \
  -Ccmake.define.KESTRIX_TESTS=ON .
if [ $# -eq 0 ]; then set -- -L fast; fi
stage "tests: ctest $*" ctest --test-dir build/fast --output-on-failure "$@"
