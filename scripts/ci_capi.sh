#!/usr/bin/env bash
# The C and C++ library as a consumer meets it: the API tests; an install to
# a temporary prefix; the examples built against that prefix alone (CMake
# package and pkg-config), their rows compared byte for byte with the Python
# module's for the same frames; the C API from Python through ctypes, states
# crossing both ways, messages compared with the module's; the same scene
# from Rust where rustc is installed; and the shared
# library's exports, which must be the public API and nothing else.
#
#   bash scripts/ci_capi.sh [BUILD_DIR]
#
# BUILD_DIR is a configured build to install from (default: a build of its
# own, without the Python module); the module under test is the python3's.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/capi-ci}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DKESTRIX_PYTHON=OFF -DKESTRIX_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --parallel 2 --target kestrix_shared kestrix_static kestrix_api_tests >/dev/null
# (also run by ctest -L cpp in every test build, the sanitized one included)
"$build/kestrix_api_tests" --gtest_brief=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name libkestrix.so -print -quit)
libdir=$(dirname "$lib")

# Consumers that know only the prefix.
cmake -S examples/cpp -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/examples" --parallel 2 >/dev/null
consumers=("$work"/examples/track_scene "$work"/examples/track_scene_c
           "$work"/examples/track_scene_static)
flags="-I$prefix/include -L$libdir -lkestrix"
if command -v pkg-config >/dev/null; then
  flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs kestrix)
  # shellcheck disable=SC2086
  cc -std=c11 -Wall -Werror -o "$work/track_scene_pkgconfig" examples/cpp/track_scene.c $flags \
    -Wl,-rpath,"$libdir"
  consumers+=("$work/track_scene_pkgconfig")
else
  echo "no pkg-config: the pkg-config consumer is left out"
fi

# The C and C++ examples of the documentation, built and run the same way.
python3 - "$work/docs" README.md docs/cpp.md <<'PY'
import pathlib, re, sys
out = pathlib.Path(sys.argv[1])
out.mkdir()
for page in sys.argv[2:]:
    text = pathlib.Path(page).read_text()
    for n, (lang, code) in enumerate(re.findall(r"^```(cpp|c)\n(.*?)^```", text, re.S | re.M)):
        if "int main" in code:
            (out / f"{pathlib.Path(page).stem}_{n}.{lang}").write_text(code)
PY
for source in "$work"/docs/*; do
  case "$source" in
    *.cpp) compiler="c++ -std=c++20" ;;
    *) compiler="cc -std=c11" ;;
  esac
  # shellcheck disable=SC2086
  $compiler -Wall -Werror -o "${source%.*}" "$source" $flags -Wl,-rpath,"$libdir"
  "${source%.*}" >/dev/null
done
echo "documentation examples: $(find "$work/docs" -name '*.c*' | wc -l) built and run"

# A consumer in a compiled second language, where the toolchain is installed.
rustc=$(command -v rustc || echo "$HOME/.cargo/bin/rustc")
if [ -x "$rustc" ]; then
  "$rustc" -O examples/rust/track_scene.rs -o "$work/track_scene_rs" -L "$libdir" \
    -C link-args=-Wl,-rpath,"$libdir"
  consumers+=("$work/track_scene_rs")
else
  echo "no rustc: the Rust consumer is left out"
fi

for cls in SORT BYTETRACK OCSORT BOTSORT DEEPOCSORT DEEPSORT TRACKTRACK; do
  python3 examples/cpp/scene.py "$cls" >"$work/python.txt"
  [ -s "$work/python.txt" ]
  for program in "${consumers[@]}"; do
    "$program" "$cls" | cmp - "$work/python.txt"
  done
  python3 examples/ctypes/track_scene.py --lib "$lib" "$cls" | cmp - "$work/python.txt"
  python3 examples/ctypes/track_scene.py --lib "$lib" --check-state "$cls"
done
echo "rows of the ${#consumers[@]} compiled consumers and the ctypes one equal the module's for every class"
(cd tests && KESTRIX_LIB="$lib" python3 -m pytest -q -p no:cacheprovider api/test_messages.py)

# Exports: the C functions of kestrix.h, all of them, and the C++ API's classes.
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | c++filt | sort -u)
public='^(kx_[a-z_]+|kestrix::(Tracker|Error|ValueError|StateError|TypeError|OverflowError|InternalError)::.*|(typeinfo|typeinfo name|vtable) for kestrix::(Error|ValueError|StateError|TypeError|OverflowError|InternalError))$'
if grep -Ev "$public" <<<"$exported"; then
  echo "the shared library exports the symbols above beside the public API" >&2
  exit 1
fi
declared=$(grep -oE 'KESTRIX_API [^(]*\(' include/kestrix/kestrix.h | grep -oE 'kx_[a-z_]+\(' |
  tr -d '(' | sort -u)
if [ "$declared" != "$(grep -E '^kx_' <<<"$exported")" ]; then
  echo "exported C functions differ from kestrix.h's" >&2
  exit 1
fi
echo "exports: $(grep -c . <<<"$exported") symbols, all of the public API"
# The library is the core's code: no fused multiply-add in it either.
if command -v objdump >/dev/null; then
  fused=$(objdump -d --no-show-raw-insn "$lib" | grep -c -E '\bvf(n)?m(add|sub)' || true)
  echo "fused multiply-add instructions in the shared library: $fused"
  [ "$fused" -eq 0 ]
fi
