#!/usr/bin/env bash
# Cross-build determinism: the tracking core built by g++ at -O0 (file by
# file, where the others compile a batch of files at a time) and -O3, at -O2
# with AVX2 where the processor has it, and by clang at -O2, must print the
# same rows, byte for byte, as the release build on a fixed set of scenes
# (adversarial ones included). Usage: bash scripts/ci_determinism.sh
# (KESTRIX_RELEASE_BUILD=DIR: take the release rows from that build).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get install -y -qq clang >/dev/null 2>&1 ||
    { $SUDO apt-get update -qq >/dev/null 2>&1 && $SUDO apt-get install -y -qq clang >/dev/null 2>&1; } ||
    true
fi

out=build/determinism
mkdir -p "$out"

# build NAME COMPILER BUILD_TYPE FLAGS [CMAKE_OPTIONS...]: builds the dump and
# writes NAME.rows.
build() {
  local name=$1 compiler=$2 type=$3 flags=$4 dir="$out/$1"
  shift 4
  cmake -S . -B "$dir" -DKESTRIX_PYTHON=OFF -DKESTRIX_TESTS=OFF -DKESTRIX_ROWS_DUMP=ON \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$type" -DCMAKE_CXX_FLAGS="$flags" \
    "$@" >/dev/null
  cmake --build "$dir" --parallel 2 --target kestrix_rows_dump >/dev/null
  "$dir/kestrix_rows_dump" >"$out/$name.rows"
}

bash scripts/release_rows.sh >/dev/null  # $out/release.rows
builds=(gcc-O0 gcc-O3)
build gcc-O0 g++ None "-O0" -DKESTRIX_UNITY_BUILD=OFF
build gcc-O3 g++ None "-O3"
if grep -qw avx2 /proc/cpuinfo; then
  build gcc-O2-avx2 g++ None "-O2 -mavx2"
  builds+=(gcc-O2-avx2)
else
  echo "determinism: no AVX2 on this processor, skipping the -mavx2 build"
fi
if command -v clang++ >/dev/null 2>&1; then
  build clang-O2 clang++ None "-O2"
  builds+=(clang-O2)
else
  echo "determinism: clang could not be installed, skipping the clang build"
fi

status=0
for name in "${builds[@]}"; do
  if cmp -s "$out/release.rows" "$out/$name.rows"; then
    echo "determinism: $name rows identical to release ($(wc -l <"$out/release.rows") rows)"
  else
    echo "determinism: $name rows DIFFER from release:"
    diff "$out/release.rows" "$out/$name.rows" | head -20
    status=1
  fi
done
exit $status
