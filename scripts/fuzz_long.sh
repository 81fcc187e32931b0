#!/usr/bin/env bash
# Long fuzz run of one harness, in two passes:
#  1. fast executions against the module built with libFuzzer's coverage hooks
#     and UndefinedBehaviorSanitizer only (no AddressSanitizer: several times
#     more executions per second), growing a persistent corpus under out/;
#  2. every input of that corpus replayed against the AddressSanitizer build
#     that the smoke run uses, so each input that reached new code is also
#     checked for memory errors, with Python's allocator under the sanitizer.
# A failure leaves the input in out/fuzz-long-<harness>-crash-*.
#
# Usage: bash scripts/fuzz_long.sh HARNESS [RUNS]    (RUNS: 1000000 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
harness=$1
runs=${2:-1000000}
source scripts/fuzz_env.sh
fuzz_build "$root/build/py-fuzz-ubsan" undefined
fuzz_build "$root/build/py-fuzz" address,undefined

corpus="$root/out/corpus/$harness"
log="$root/out/fuzz-long-$harness.log"
mkdir -p "$corpus"
echo "== fuzz_$harness: $runs executions (log: $log)"
LD_PRELOAD="$(fuzz_runtime undefined)" PYTHONPATH="$root/build/py-fuzz-ubsan:$root/fuzz" \
  KESTRIX_CAPI_LIBRARY="$root/build/py-fuzz-ubsan/libkestrix.so" \
  "$python" "fuzz/fuzz_$harness.py" "$corpus" "fuzz/corpus/$harness" \
  -runs="$runs" -max_len=4096 -timeout=30 -print_final_stats=1 \
  -artifact_prefix="$root/out/fuzz-long-$harness-" >"$log" 2>&1 || {
    grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)|^INFO' "$log" | tail -60; exit 1; }
grep -E '^#[0-9]+[[:space:]]+(DONE|pulse)' "$log" | tail -1
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss)' "$log"

echo "== fuzz_$harness: $(ls "$corpus" | wc -l) corpus inputs replayed under AddressSanitizer"
ASAN_OPTIONS="detect_leaks=0:abort_on_error=0" PYTHONMALLOC=malloc \
  LD_PRELOAD="$(fuzz_runtime address)" PYTHONPATH="$root/build/py-fuzz:$root/fuzz" \
  KESTRIX_CAPI_LIBRARY="$root/build/py-fuzz/libkestrix.so" \
  "$python" "fuzz/fuzz_$harness.py" "$corpus" -runs=0 -max_len=4096 -timeout=30 \
  -artifact_prefix="$root/out/fuzz-long-$harness-asan-" >"$log.asan" 2>&1 || {
    grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)|^INFO' "$log.asan" | tail -60; exit 1; }
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log.asan" | tail -1
