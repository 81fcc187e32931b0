#!/usr/bin/env bash
# The thread tests built with ThreadSanitizer, core included:
# tests/cpp/test_threads.cpp (trackers stepped from several threads, one
# tracker shared under its busy lock), tests/cpp/test_busy.cpp (the lock) and
# tests/cpp/test_thread_pool.cpp (the batch step's helper threads).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/cpp-tsan
cmake -S . -B "$build" -DKESTRIX_PYTHON=OFF -DKESTRIX_TESTS=ON -DKESTRIX_SANITIZE=ON \
  -DKESTRIX_SANITIZERS=thread -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target kestrix_thread_tests --parallel 2 >/dev/null
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" "$build/kestrix_thread_tests" --gtest_brief=1
