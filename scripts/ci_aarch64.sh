#!/usr/bin/env bash
# 64-bit ARM, built on this machine with Debian's cross compiler and run under
# user-mode emulation (qemu-aarch64-static, no kernel registration needed):
#   1. the C++ unit tests;
#   2. no fused multiply-add instruction anywhere in the core library;
#   3. the determinism dump's rows byte-identical to the x86-64 release build's;
#   4. the extension module under Debian's aarch64 CPython 3.11: a named subset
#      of the Python suite (every class, update and update_arrays, saved
#      state, threads);
#   5. saved states written on x86-64 restored on aarch64 and the other way
#      round, continuing with the same rows and ending in the same state.
# The aarch64 root (CPython and its libraries), GoogleTest built for aarch64
# and the aarch64 wheels of the test requirements are cached in
# ~/.cache/kestrix-ci (XDG_CACHE_HOME) for the next run.
# Usage: bash scripts/ci_aarch64.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
start=$SECONDS
cache="${XDG_CACHE_HOME:-$HOME/.cache}/kestrix-ci"
mkdir -p "$cache"
out=build/aarch64
toolchain="$repo/cmake/aarch64-linux-gnu.cmake"
lap() { echo "aarch64: $1 ($((SECONDS - start)) s so far)"; }

missing=()
command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64-static >/dev/null || missing+=(qemu-user-static)
[ -d /usr/src/googletest ] || missing+=(libgtest-dev)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
export PIP_ROOT_USER_ACTION=ignore
command -v ninja >/dev/null || python3 -m pip install --quiet ninja
cmake_flags=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release)

# GoogleTest from Debian's sources, built once for aarch64.
gtest="$cache/gtest-aarch64"
if [ ! -f "$gtest/lib/libgtest.a" ]; then
  cmake -S /usr/src/googletest -B "$cache/gtest-build-aarch64" "${cmake_flags[@]}" \
    -DCMAKE_INSTALL_PREFIX="$gtest" -Wno-dev >/dev/null 2>&1
  cmake --build "$cache/gtest-build-aarch64" --parallel 2 >/dev/null
  cmake --install "$cache/gtest-build-aarch64" >/dev/null
fi

root=$(bash scripts/aarch64_sysroot.sh)
emulate() { qemu-aarch64-static -L "$root" "$@"; }
pyinc="$root/usr/include/python3.11"
cmake -S . -B "$out" "${cmake_flags[@]}" -DCMAKE_PREFIX_PATH="$gtest" \
  -DKESTRIX_TESTS=ON -DKESTRIX_ROWS_DUMP=ON -DKESTRIX_PYTHON=ON \
  -DPython_INCLUDE_DIR="$pyinc" >/dev/null
cmake --build "$out" --parallel 2 >/dev/null
lap "built the core, the C++ tests, the row dump and the module"

# 1. The C++ unit tests; the vector kernels run on their baseline (NEON) target.
#    The tracker-level equivalence sweeps (sparse and bounded paths against
#    the literal ones on large scenes, half an hour emulated) are left to the
#    native runs; the Kalman kernels' and the overlap matching's run here.
emulate "$out/kestrix_tests" --gtest_brief=1 \
  --gtest_filter='-*BotSortEquivalence*:*ByteTrackEquivalence*:*TrackTrackEquivalence*:*OcSortEquivalence*:*DeepOcSortGalleryEquivalence*:*DeepSortEquivalence*:*GalleryBoundAtTheEdge*'

lap "C++ tests"

# 2. No fused multiply-add: scalar fmadd/fmsub/fnmadd/fnmsub, vector fmla/fmls.
fused=$(aarch64-linux-gnu-objdump -d --no-show-raw-insn "$out/libkestrix_core.a" |
  grep -cE '\s(fmadd|fmsub|fnmadd|fnmsub|fmla|fmls)\s' || true)
echo "aarch64: fused multiply-add instructions in the core library: $fused"
[ "$fused" -eq 0 ]

# 3. The rows of the determinism dump, against the x86-64 release build's.
x86_rows=$(bash scripts/release_rows.sh)
emulate "$out/kestrix_rows_dump" >"$out/aarch64.rows"
if cmp -s "$x86_rows" "$out/aarch64.rows"; then
  echo "aarch64: rows identical to the x86-64 release build ($(wc -l <"$x86_rows") rows," \
    "$(cut -d' ' -f1 "$x86_rows" | sort -u | wc -l) tracker/setting/scene runs)"
else
  echo "aarch64: rows DIFFER from the x86-64 release build:"
  diff "$x86_rows" "$out/aarch64.rows" | head -20
  exit 1
fi
lap "row comparison"

# 4. The Python subset under the emulated CPython, with aarch64 wheels of
#    numpy and pytest put on its path by this machine's pip.
site="$cache/site-aarch64"
if [ ! -f "$site/.complete" ]; then
  rm -rf "$site"
  python3 -m pip install --quiet --target "$site" --only-binary :all: \
    --platform manylinux2014_aarch64 --platform manylinux_2_28_aarch64 \
    --python-version 3.11 --implementation cp --abi cp311 "pytest>=7" "numpy>=1.24"
  touch "$site/.complete"
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -r tests "$tmp/"
# the pure-Python helpers the tests import, wherever this checkout keeps them
for helpers in tools python; do [ -d "$helpers" ] && cp -r "$helpers" "$tmp/"; done
cp "$out"/kestrix*.so "$tmp/"
# Every class (its own test file), update_arrays, saved state, threads and the
# order of NaN costs. Tests that start sys.executable in a subprocess are left
# out: the emulated interpreter cannot be started directly.
subset=(test_sort.py test_bytetrack.py test_ocsort.py test_deep_ocsort.py test_botsort.py
        test_deepsort.py test_tracktrack.py test_arrays.py test_state.py test_threads.py
        test_nan_order.py test_result_rows.py)
(
  cd "$tmp/tests/python"
  PYTHONPATH="$tmp:$tmp/python:$site" emulate "$root/usr/bin/python3.11" -c '
import platform, kestrix
assert platform.machine() == "aarch64", platform.machine()
print("aarch64: kestrix from", kestrix.__file__)'
  PYTHONPATH="$tmp:$tmp/python:$site" emulate "$root/usr/bin/python3.11" -m pytest -q -p no:cacheprovider \
    "${subset[@]}" --deselect test_arrays.py::test_without_numpy_the_call_says_numpy_is_needed \
    --deselect test_arrays.py::test_examples_run
)
lap "Python subset"

# 5. Saved states, both ways.
pip_module=$(python3 -c 'import kestrix; print(kestrix.__file__)')
echo "aarch64: x86-64 side uses $pip_module"
python3 tests/platforms/state_exchange.py write "$tmp/from-x86_64"
PYTHONPATH="$tmp" emulate "$root/usr/bin/python3.11" tests/platforms/state_exchange.py \
  write "$tmp/from-aarch64"
PYTHONPATH="$tmp" emulate "$root/usr/bin/python3.11" tests/platforms/state_exchange.py \
  check "$tmp/from-x86_64"
python3 tests/platforms/state_exchange.py check "$tmp/from-aarch64"
lap "state exchange; done"
