# Sourced by the test scripts.
#   stage NAME COMMAND...   runs COMMAND, framed by NAME and its elapsed time;
#                           a failure names the stage and ends the run.
#   use_venv DIR            makes (once) and activates the virtual environment
#                           DIR: every later python3/pip is its own.
#   with_old_system_cmake COMMAND...
#                           runs COMMAND with a stand-in `cmake` first on PATH
#                           that reports 3.16 and fails at anything else, as on
#                           a machine whose system CMake is too old.
run_start=${run_start:-$SECONDS}

stage() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "==> $name"
  "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "!!! $name FAILED (exit $status) after $((SECONDS - start)) s"
    exit "$status"
  fi
  echo "<== $name: $((SECONDS - start)) s (run so far: $((SECONDS - run_start)) s)"
}

use_venv() {
  [ -x "$1/bin/python3" ] || python3 -m venv "$1"
  # shellcheck disable=SC1091
  . "$1/bin/activate"
  export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
}

# Installs the dependencies of the named extras of pyproject.toml, without
# the package itself.
install_extras() {
  python3 - "$@" <<'PY' | xargs python3 -m pip install --quiet
import sys, tomllib
extras = tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]
print("\n".join(sorted({dep for name in sys.argv[1:] for dep in extras[name]})))
PY
}

# The GoogleTest headers and libraries, from the system's packages.
ensure_gtest() {
  dpkg -s libgtest-dev >/dev/null 2>&1 && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq libgtest-dev
}

# cmake_build DIR CMAKE_OPTIONS...: configures and builds DIR (Release).
cmake_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v python3)" \
    "$@" >/dev/null
  cmake --build "$dir" --parallel 2 >/dev/null
}

with_old_system_cmake() {
  local dir status=0
  dir=$(mktemp -d)
  printf '#!/bin/sh\n[ "$1" = --version ] || exit 1\necho "cmake version 3.16.3"\n' >"$dir/cmake"
  chmod +x "$dir/cmake"
  PATH="$dir:$PATH" "$@" || status=$?
  rm -rf "$dir"
  return "$status"
}
