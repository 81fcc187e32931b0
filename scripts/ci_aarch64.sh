#!/usr/bin/env bash
# 64-bit ARM, built on this machine with Debian's cross compiler and run under
# user-mode emulation (qemu-aarch64-static, no kernel registration needed):
#   1. the C++ unit tests;
#   2. no fused multiply-add instruction anywhere in the core library;
#   3. the determinism dump's rows byte-identical to the x86-64 release build's
#      (scripts/release_rows.sh; KESTRIX_RELEASE_BUILD names it).
# The Python side of aarch64 (a named subset of the suite under Debian's
# aarch64 CPython, saved states both ways) runs on the module users install,
# the aarch64 wheel: scripts/ci_wheels_compat.sh.
# GoogleTest built for aarch64 is cached in ~/.cache/kestrix-ci
# (XDG_CACHE_HOME) for the next run.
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

# The programs run on the cross toolchain's own C and C++ runtime.
emulate() { qemu-aarch64-static -L /usr/aarch64-linux-gnu "$@"; }
cmake -S . -B "$out" "${cmake_flags[@]}" -DCMAKE_PREFIX_PATH="$gtest" \
  -DKESTRIX_TESTS=ON -DKESTRIX_ROWS_DUMP=ON -DKESTRIX_PYTHON=OFF >/dev/null
cmake --build "$out" --parallel 2 >/dev/null
lap "built the core, the C++ tests and the row dump"

# 1. The C++ unit tests; the vector kernels run on their baseline (NEON) target.
#    The tracker-level equivalence sweeps (sparse and bounded paths against
#    the literal ones on large scenes, half an hour emulated) are left to the
#    native runs; the Kalman kernels' and the overlap matching's run here.
#    Two shards side by side: the emulator runs one process per processor.
filter='-*BotSortEquivalence*:*ByteTrackEquivalence*:*TrackTrackEquivalence*:*OcSortEquivalence*:*DeepOcSortGalleryEquivalence*:*DeepSortEquivalence*:*GalleryBoundAtTheEdge*'
GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=0 emulate "$out/kestrix_tests" --gtest_brief=1 \
  --gtest_filter="$filter" &
first=$!
status=0
GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=1 emulate "$out/kestrix_tests" --gtest_brief=1 \
  --gtest_filter="$filter" || status=$?
wait "$first" || status=$?
[ "$status" -eq 0 ]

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
lap "row comparison; done"
