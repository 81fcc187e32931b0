#!/usr/bin/env bash
# The whole Python suite against the extension module built with
# AddressSanitizer and UndefinedBehaviorSanitizer (no recovery), loaded into
# the ordinary interpreter with the sanitizer runtimes preloaded.
#
# Python's allocator is switched to malloc so that every object goes through
# the sanitizer. Leaks are collected for the whole run; the interpreter leaves
# plenty of its own objects behind at exit, so only leak reports whose
# allocation stack passes through the kestrix module fail the run (the
# allocations our own code makes: tracker state, buffers, type tables).
#
# Usage: bash scripts/ci_sanitize_module.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build="$root/build/py-asan"
python=$(command -v python3)

cmake -S . -B "$build" -DKESTRIX_PYTHON=ON -DKESTRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build" --target kestrix --parallel 2 >/dev/null

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
runtime="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=1:log_path=$logs/asan:abort_on_error=0"
export LSAN_OPTIONS="exitcode=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
export PYTHONMALLOC=malloc
export PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"

# The sanitized build, not an installed one, must be the module under test.
LD_PRELOAD="$runtime" "$python" -c "
import sys, kestrix
sys.exit(0 if kestrix.__file__.startswith('$build/') else 'not the sanitized module: ' + kestrix.__file__)"

status=0
# Capture at the sys level: a sanitizer writes its report to descriptor 2 and
# ends the process, and with descriptor-level capture the report would be lost.
(cd tests && LD_PRELOAD="$runtime" "$python" -m pytest -q -n 2 --capture=sys -p no:cacheprovider python "$@") || status=$?

# Any sanitizer error, and any leak allocated from inside the module.
"$python" - "$logs" <<'EOF' || status=1
import pathlib, re, sys

bad = []
for log in sorted(pathlib.Path(sys.argv[1]).iterdir()):
    text = log.read_text(errors="replace")
    for report in re.split(r"\n(?====|Direct leak|Indirect leak|SUMMARY)", text):
        if "LeakSanitizer" in report or report.startswith("SUMMARY") or not report.strip():
            continue
        if report.lstrip().startswith(("Direct leak", "Indirect leak")):
            if re.search(r"kestrix\.cpython|kestrix::", report):
                bad.append(report)
        elif "ERROR" in report or "runtime error" in report:
            bad.append(report)
for report in bad:
    print(report, file=sys.stderr)
print(f"sanitizer reports from the module: {len(bad)}")
sys.exit(1 if bad else 0)
EOF
exit $status
