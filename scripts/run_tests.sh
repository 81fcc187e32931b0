#!/usr/bin/env bash
# The full run that CI calls (.ci/run). In a virtual environment of its own
# (build/venv) it installs kestrix with every extra the tools need (the peers
# included), runs the Python suite against the installed module, smoke-runs
# the tools, builds each C++ configuration once and runs the C++ tests, the
# sanitizer, determinism, fuzzing and thread jobs. Every stage prints its name
# and elapsed time. For daily work: bash scripts/test_fast.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh

# The Python suites run on both processors (pytest-xdist, from the test extra).
python_suite() { (cd tests && python3 -m pytest -q -n 2 -p no:cacheprovider python); }
smoke_cli() {
  python3 -m kestrix_tools.demo --objects 10 --frames 40 --no-progress --out out/ci-demo
  if [ -d ../shared/data/mot ]; then
    python3 -m kestrix_tools.evaluate --sequences TUD-Campus MOT17-09-FRCNN --max-frames 50 \
      --appearance simulated --no-progress --out out/ci-eval
  fi
  python3 -m bench.benchmark --sizes 10 100 --repeats 2 --frames 5 --warmup 2 --no-peers \
    --out out/ci-bench
}
cpp_tests() { ctest --test-dir "$1" -L cpp --parallel 2 --output-on-failure; }

stage "system packages" ensure_gtest
stage "virtual environment (build/venv)" use_venv build/venv
# The wheel is built once, by pip in its isolated build environment as on a
# machine whose system CMake is too old (the build takes a CMake from PyPI
# through its build requirements); it is installed here with every extra and
# tested again in a clean environment by the wheel stage below.
stage "wheel: built by pip with a too-old system CMake, repaired (dist/wheelhouse)" \
  with_old_system_cmake bash scripts/ci_wheel.sh --isolated --build-only
wheel=$(ls dist/wheelhouse/kestrix-*manylinux*.whl)
stage "install kestrix with extras" \
  python3 -m pip install --quiet "$wheel[test,eval,tune,render,vision,peers]"
stage "python suite (installed module)" python_suite
stage "demo, evaluation and benchmark smoke runs" smoke_cli
stage "tools smoke runs: peers, parameter search, rendering" bash scripts/smoke_tools.sh
stage "real footage: fetched, evaluated, tracked and drawn on a few frames" bash scripts/ci_pixels.sh
stage "wheel: stable ABI, manylinux, tested without a compiler" bash scripts/ci_wheel.sh --test "$wheel"
stage "fleet: Ray actor killed, rows checked" bash scripts/ci_fleet.sh
stage "free-threaded CPython (interpreter cached): wheel, suite without the lock, stress" bash scripts/ci_freethreaded.sh

# One build per configuration: the plain one also makes the release row dump
# of the determinism check; the ASan+UBSan one also makes the module that
# the sanitized Python suite loads.
stage "build: plain C++ tests (build/cpp-plain)" \
  cmake_build build/cpp-plain -DKESTRIX_PYTHON=OFF -DKESTRIX_TESTS=ON -DKESTRIX_ROWS_DUMP=ON
stage "C++ tests: plain" cpp_tests build/cpp-plain
stage "C++ tests: baseline vector target" bash scripts/run_cpp_targets.sh build/cpp-plain
stage "C and C++ library: installed, consumers, rows against Python, exports" \
  bash scripts/ci_capi.sh build/cpp-plain
stage "build: ASan+UBSan tests and module (build/py-asan)" \
  cmake_build build/py-asan -DKESTRIX_PYTHON=ON -DKESTRIX_TESTS=ON -DKESTRIX_SANITIZE=ON
stage "C++ tests: ASan+UBSan" cpp_tests build/py-asan
stage "python suite: ASan+UBSan module" bash scripts/ci_sanitize_module.sh
stage "determinism across compilers and flags" \
  env KESTRIX_RELEASE_BUILD=build/cpp-plain bash scripts/ci_determinism.sh
# The other platforms, compared with the release rows of build/cpp-plain
# (KESTRIX_CI_PLATFORMS=0 leaves them out of a local run).
if [ "${KESTRIX_CI_PLATFORMS:-1}" != 0 ]; then
  export KESTRIX_RELEASE_BUILD=build/cpp-plain
  stage "aarch64: cross build, emulated C++ tests, rows against x86-64" bash scripts/ci_aarch64.sh
  stage "wheels for glibc 2.17, x86-64 and aarch64, tested in clean environments" bash scripts/ci_wheels_compat.sh
  stage "oldest toolchain: g++ 12, CMake 3.24" env KESTRIX_PIP_OLD_CMAKE_CHECKED=1 bash scripts/ci_oldest_toolchain.sh
fi
stage "fuzzing: each harness 20 s" bash scripts/ci_fuzz.sh 20
stage "ThreadSanitizer: thread tests" bash scripts/ci_tsan.sh
echo "all stages passed in $((SECONDS - run_start)) s"
