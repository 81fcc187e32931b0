#!/usr/bin/env bash
# The oldest toolchain a source build accepts, checked (Clang 14, the other
# floor, is Debian's clang, built by scripts/ci_determinism.sh):
#   1. g++ 12 with CMake 3.24 builds the module and the determinism dump; the
#      dump's rows equal the release build's, and the module restores saved
#      states of the installed module and continues with the same rows;
#   2. `pip install .` on a machine whose system CMake is too old (a stand-in
#      `cmake` reporting 3.16 comes first on PATH) still builds, with a CMake
#      fetched from PyPI through the build requirements. The full run
#      (scripts/run_tests.sh) builds its wheel that way in its first stage and
#      sets KESTRIX_PIP_OLD_CMAKE_CHECKED=1, so that it is not built twice.
# CMake 3.24 (PyPI's cmake) is cached in ~/.cache/kestrix-ci/cmake-3.24.
# Usage: bash scripts/ci_oldest_toolchain.sh
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
lap() { echo "oldest toolchain: $1 ($((SECONDS - start)) s so far)"; }
cache="${XDG_CACHE_HOME:-$HOME/.cache}/kestrix-ci"
export PIP_ROOT_USER_ACTION=ignore
if ! command -v g++-12 >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get install -y -qq g++-12 >/dev/null 2>&1 ||
    { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq g++-12 >/dev/null; }
fi
old_cmake="$cache/cmake-3.24/bin/cmake"
if [ ! -x "$old_cmake" ]; then
  python3 -m pip install --quiet --target "$cache/cmake-3.24" "cmake==3.24.*"
fi
export PYTHONPATH="$cache/cmake-3.24${PYTHONPATH:+:$PYTHONPATH}"  # the cmake entry point's package
"$old_cmake" --version | head -1
g++-12 --version | head -1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# 1. g++ 12 and CMake 3.24.
out=build/oldest-toolchain
"$old_cmake" -S . -B "$out" -DCMAKE_CXX_COMPILER=g++-12 -DCMAKE_BUILD_TYPE=Release \
  -DKESTRIX_ROWS_DUMP=ON -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
"$old_cmake" --build "$out" --parallel 2 >/dev/null
lap "built with g++ 12 and CMake 3.24"
release_rows=$(bash scripts/release_rows.sh)
"$out/kestrix_rows_dump" >"$out/rows"
cmp "$release_rows" "$out/rows"
echo "oldest toolchain: rows identical to the release build ($(wc -l <"$out/rows") rows)"
python3 tests/platforms/state_exchange.py write "$tmp/reference"
PYTHONPATH="$out" python3 -c 'import kestrix; print("oldest toolchain: module", kestrix.__file__)'
PYTHONPATH="$out" python3 tests/platforms/state_exchange.py check "$tmp/reference"

# An older g++, where one is installed, is refused with the reason.
if command -v g++-11 >/dev/null; then
  ! "$old_cmake" -S . -B "$tmp/gcc11" -DCMAKE_CXX_COMPILER=g++-11 -DKESTRIX_PYTHON=OFF \
    >"$tmp/gcc11.log" 2>&1
  grep -q "needs GCC 12 or later" "$tmp/gcc11.log"
  echo "oldest toolchain: g++ 11 refused with the reason"
fi

# 2. pip with a system CMake that is too old: an isolated build, as a user's.
if [ "${KESTRIX_PIP_OLD_CMAKE_CHECKED:-0}" = 1 ]; then
  lap "pip with a too-old system CMake: checked by the install stage; done"
  exit 0
fi
source scripts/stage.sh
CXX=g++-12 with_old_system_cmake python3 -m pip wheel . --quiet --no-deps \
  -w "$tmp/wheel" --config-settings=build-dir="$tmp/build"
ls "$tmp"/wheel/kestrix-*.whl
lap "pip built the module with its own CMake; done"
