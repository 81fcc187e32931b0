#!/usr/bin/env bash
# Fuzz smoke run: every harness under fuzz/ for a short while against the
# extension module built with clang's libFuzzer hooks, AddressSanitizer and
# UndefinedBehaviorSanitizer, starting from the seed corpus in the tree.
# fuzz/README.md describes the long run.
#
# Usage: bash scripts/ci_fuzz.sh [seconds per harness] [harness ...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-20}
shift || true
build="$root/build/py-fuzz"
source scripts/fuzz_env.sh
fuzz_build "$build" address,undefined
runtime=$(fuzz_runtime address)
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0"
export PYTHONMALLOC=malloc
export PYTHONHASHSEED=0  # with -seed=1: the smoke run explores the same inputs every time
export PYTHONPATH="$build:$root/fuzz"
export KESTRIX_CAPI_LIBRARY="$build/libkestrix.so"
LD_PRELOAD="$runtime" "$python" -c "
import sys, kestrix
sys.exit(0 if kestrix.__file__.startswith('$build/') else 'not the fuzzing build: ' + kestrix.__file__)"

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.py; do harnesses+=("$(basename "$f" .py | sed 's/^fuzz_//')"); done
fi
mkdir -p "$root/out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# run_harness NAME: one harness for the given time; its output in $work/NAME.log.
run_harness() {
  local h=$1
  mkdir -p "$work/$h" "$work/$h-seeds"
  # libFuzzer runs every seed before its clock can stop it: the smoke run
  # starts from the small seeds and the regression inputs alone, and leaves
  # the deeper seeds (whole scenes per class) to the long run.
  cp fuzz/corpus/"$h"/seed-* fuzz/corpus/"$h"/regression-* "$work/$h-seeds/" 2>/dev/null || true
  # New inputs go to the scratch corpus (first directory); the seeds stay as they are.
  LD_PRELOAD="$runtime" "$python" "fuzz/fuzz_$h.py" "$work/$h" "$work/$h-seeds" \
    -seed=1 -max_total_time="$seconds" -max_len=4096 -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$root/out/fuzz-$h-" >"$work/$h.log" 2>&1
}

# Two harnesses at a time, one per processor; each reported in turn after.
status=0
running=0
for h in "${harnesses[@]}"; do
  if [ "$running" -ge 2 ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_harness "$h" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
for h in "${harnesses[@]}"; do
  echo "== fuzz_$h: ${seconds}s"
  grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss)' "$work/$h.log" || true
  if grep -qE 'ERROR|Uncaught Python exception|Traceback' "$work/$h.log"; then
    status=1
    grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)|^INFO' "$work/$h.log" | tail -60
  fi
done
exit $status
