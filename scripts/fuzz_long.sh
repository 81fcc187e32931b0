#!/usr/bin/env bash
# Long fuzz run of one or more harnesses, in two passes:
#  1. fast executions against the module built with libFuzzer's coverage hooks
#     and UndefinedBehaviorSanitizer only (no AddressSanitizer: several times
#     more executions per second), growing a persistent corpus under out/;
#     several harnesses run side by side, one process each;
#  2. every input of each corpus replayed (side by side likewise) against
#     the AddressSanitizer build that the smoke run uses, so each input that
#     reached new code is also checked for memory errors, with Python's
#     allocator under the sanitizer.
# A failure leaves the input in out/fuzz-long-<harness>-crash-*.
# KESTRIX_FUZZ_FAST=1 runs the first pass against the module with libFuzzer's
# coverage hooks alone (build/py-fuzz-hooks, as scripts/fuzz_coverage.sh
# measures it): more executions for the time, undefined behaviour then
# caught only in the replay of what the corpus kept.
#
# Usage: bash scripts/fuzz_long.sh HARNESS[,HARNESS...] [RUNS] [SECONDS]
#   RUNS: 1000000 by default; SECONDS: stop the first pass after this long
#   (on a shared machine), whichever comes first. The log says how many ran.
#   RUNS 0: only the replay of the corpora kept so far.
#   RUNS merge: merge each kept corpus into the tree's (fuzz/corpus/<harness>),
#   keeping only inputs that reach an edge no input there reaches yet,
#   against the coverage-hooks build (fuzz/README.md, "Long run").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
IFS=, read -r -a harnesses <<<"$1"
runs=${2:-1000000}
seconds=${3:-0}
source scripts/fuzz_env.sh
first="$root/build/py-fuzz-ubsan" first_sanitizers=undefined
if [ "${KESTRIX_FUZZ_FAST:-0}" = 1 ]; then
  first="$root/build/py-fuzz-hooks" first_sanitizers=fuzzer-no-link
fi

first_pass() {
  local harness=$1 corpus="$root/out/corpus/$1" log="$root/out/fuzz-long-$1.log"
  mkdir -p "$corpus"
  LD_PRELOAD="$(fuzz_runtime undefined)" PYTHONPATH="$first:$root/fuzz" \
    KESTRIX_CAPI_LIBRARY="$first/libkestrix.so" \
    "$python" "fuzz/fuzz_$harness.py" "$corpus" "fuzz/corpus/$harness" \
    -runs="$runs" -max_total_time="$seconds" -max_len=4096 -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$root/out/fuzz-long-$harness-" >"$log" 2>&1
}

replay() {
  local harness=$1 corpus="$root/out/corpus/$1" log="$root/out/fuzz-long-$1.log.asan"
  # The watchdog's 20 s are the first pass's; under AddressSanitizer a crowd
  # scene takes longer on a loaded machine, and libFuzzer's -timeout still holds.
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=0" PYTHONMALLOC=malloc KESTRIX_FUZZ_WATCHDOG=0 \
    LD_PRELOAD="$(fuzz_runtime address)" PYTHONPATH="$root/build/py-fuzz:$root/fuzz" \
    KESTRIX_CAPI_LIBRARY="$root/build/py-fuzz/libkestrix.so" \
    "$python" "fuzz/fuzz_$harness.py" "$corpus" -runs=0 -max_len=4096 -timeout=30 \
    -artifact_prefix="$root/out/fuzz-long-$harness-asan-" >"$log" 2>&1
}

failed() {
  grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)|^INFO' "$1" | tail -60
  status=1
}

# merge HARNESS: out/corpus/HARNESS into fuzz/corpus/HARNESS. libFuzzer's
# merge restarts the harness by its path, so it runs from the harness's own
# (executable) file with this Python first on the PATH.
merge() {
  local harness=$1 hooks="$root/build/py-fuzz-hooks"
  PATH="$(dirname "$python"):$PATH" LD_PRELOAD="$(fuzz_runtime undefined)" PYTHONPATH="$hooks:$root/fuzz" \
    KESTRIX_CAPI_LIBRARY= KESTRIX_FUZZ_WATCHDOG=0 \
    "fuzz/fuzz_$harness.py" -merge=1 -use_counters=0 "fuzz/corpus/$harness" "$root/out/corpus/$harness" \
    -max_len=4096 -timeout=30 >"$root/out/fuzz-merge-$harness.log" 2>&1
  echo "== fuzz_$harness: $(grep -E '^MERGE-OUTER: [0-9]+ new files' "$root/out/fuzz-merge-$harness.log")"
}

status=0
declare -A pids
if [ "$runs" = merge ]; then
  fuzz_build "$root/build/py-fuzz-hooks" fuzzer-no-link
  for h in "${harnesses[@]}"; do merge "$h" || failed "out/fuzz-merge-$h.log"; done
  exit $status
fi
[ "$runs" = 0 ] || fuzz_build "$first" "$first_sanitizers"
for h in "${harnesses[@]}"; do
  [ "$runs" != 0 ] || break
  limit="$runs executions"
  [ "$seconds" = 0 ] || limit="$limit or $seconds s"
  echo "== fuzz_$h: up to $limit (log: out/fuzz-long-$h.log)"
  first_pass "$h" &
  pids[$h]=$!
done
for h in "${harnesses[@]}"; do
  [ "$runs" != 0 ] || break
  wait "${pids[$h]}" || failed "out/fuzz-long-$h.log"
  echo "== fuzz_$h:"
  grep -E '^#[0-9]+[[:space:]]+(DONE|pulse)' "out/fuzz-long-$h.log" | tail -1 || true
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss)' \
    "out/fuzz-long-$h.log" || true
done

fuzz_build "$root/build/py-fuzz" address,undefined
for h in "${harnesses[@]}"; do
  replay "$h" &
  pids[$h]=$!
done
for h in "${harnesses[@]}"; do
  wait "${pids[$h]}" || failed "out/fuzz-long-$h.log.asan"
  echo "== fuzz_$h: $(ls "out/corpus/$h" | wc -l) corpus inputs replayed under AddressSanitizer"
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "out/fuzz-long-$h.log.asan" | tail -1 || true
done
exit $status
