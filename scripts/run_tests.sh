#!/usr/bin/env bash
# Installs everything the tests need, builds kestrix, and runs every test:
# the Python suite against the installed module, smoke runs of the demo,
# the evaluation and the benchmark, then the C++ unit tests, once plainly and
# once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! dpkg -s libgtest-dev >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq libgtest-dev
fi

export PIP_ROOT_USER_ACTION=ignore
python3 -m pip install --quiet ".[test,eval,tune,render]"
# Run from outside the source tree so the installed module is the one tested.
(cd tests && python3 -m pytest -q -p no:cacheprovider python)

# Smoke runs of the demo, the evaluation and the benchmark, so they don't rot.
python3 -m tools.demo --objects 10 --frames 40 --no-progress --out out/ci-demo
if [ -d ../shared/data/mot ]; then
  python3 -m tools.evaluate --sequences TUD-Campus MOT17-09-FRCNN --max-frames 50 \
    --appearance simulated --no-progress --out out/ci-eval
fi
python3 -m bench.benchmark --sizes 10 100 --repeats 2 --frames 5 --warmup 2 --no-peers \
  --out out/ci-bench
bash scripts/ci_wheel.sh  # stable-ABI manylinux wheel, tested in a clean venv without a compiler
bash scripts/ci_fleet.sh  # Ray fleet: one actor killed, rows checked against one process
bash scripts/smoke_tools.sh  # peers side by side, parameter search, tracks drawn on frames

for variant in plain sanitize; do
  dir="build/cpp-tests-$variant"
  sanitize=OFF
  [ "$variant" = sanitize ] && sanitize=ON
  cmake -S . -B "$dir" -DKESTRIX_PYTHON=OFF -DKESTRIX_TESTS=ON -DKESTRIX_SANITIZE=$sanitize \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$dir" --parallel 2 >/dev/null
  "$dir/kestrix_tests" --gtest_brief=1
done
# the same C++ tests on the baseline vector target (the plain run above used the widest)
bash scripts/run_cpp_targets.sh build/cpp-tests-plain
bash scripts/ci_determinism.sh
bash scripts/ci_aarch64.sh  # aarch64 cross build: emulated tests, rows and saved states against x86-64
bash scripts/ci_wheels_compat.sh  # manylinux2014 wheels for x86-64 and aarch64, tested in clean environments
bash scripts/ci_oldest_toolchain.sh  # g++ 12 and CMake 3.24; pip with a too-old system CMake
bash scripts/ci_sanitize_module.sh  # the Python suite against the module built with ASan+UBSan
bash scripts/ci_fuzz.sh 20  # each fuzz harness for 20 s against the ASan+UBSan module (fuzz/README.md)
bash scripts/ci_tsan.sh  # thread tests of the core and the busy lock under ThreadSanitizer
