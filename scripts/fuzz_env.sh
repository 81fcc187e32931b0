# Shared by the fuzz scripts (sourced): installs clang and atheris when
# missing and builds the extension module with libFuzzer's coverage hooks and
# the sanitizers named, into the build directory named.
#
#   fuzz_build BUILD_DIR SANITIZERS     e.g. fuzz_build build/py-fuzz address,undefined
#   fuzz_runtime SANITIZERS             the runtime to preload for that build
#
# fuzz_build also builds the C API's shared library into BUILD_DIR, with the
# same hooks and sanitizers: the scene harness steps it through ctypes when
# KESTRIX_CAPI_LIBRARY names it (BUILD_DIR/libkestrix.so).

python=$(command -v python3)

fuzz_tools() {
  if ! command -v clang++ >/dev/null; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq clang >/dev/null
  fi
  "$python" -c "import atheris" 2>/dev/null || "$python" -m pip install --quiet "atheris>=2.3"
}

fuzz_build() {
  fuzz_tools
  cmake -S . -B "$1" -DCMAKE_CXX_COMPILER=clang++ -DKESTRIX_PYTHON=ON -DKESTRIX_SANITIZE=ON \
    -DKESTRIX_SANITIZERS="$2" -DKESTRIX_FUZZ=ON -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$python" >/dev/null
  cmake --build "$1" --target kestrix kestrix_shared --parallel 2 >/dev/null
}

fuzz_runtime() {
  local dir
  dir=$("$python" -c 'import atheris; print(atheris.path())')
  case "$1" in
    *address*) echo "$dir/asan_with_fuzzer.so" ;;
    *) echo "$dir/ubsan_with_fuzzer.so" ;;
  esac
}

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
