#!/usr/bin/env bash
# Runs each console command of the installed kestrix the way a user first meets it: its --help,
# then a tiny real run on a generated scene, writing under the folder given (default out/ci-commands).
# Called by the wheel job from the wheel's clean venv; runs against whatever kestrix is on PATH.
set -euo pipefail
out=${1:-out/ci-commands}
[ ! -e "$out" ] || python -c "import shutil, sys; shutil.rmtree(sys.argv[1])" "$out"  # no rm: PATH may hold the venv only
for command in kestrix-demo kestrix-evaluate kestrix-tune kestrix-render; do
  "$command" --help >/dev/null
done
scene=(--objects 4 --frames 12 --no-progress)
kestrix-demo "${scene[@]}" --trackers SORT BOTSORT --out "$out/demo" >/dev/null
kestrix-evaluate --scene "${scene[@]}" --trackers SORT DEEPSORT --out "$out/evaluate" >/dev/null
kestrix-tune SORT --scene --scenes 1 "${scene[@]}" --trials 2 --jobs 1 --storage "$out/tune/studies.db" \
  --out "$out/tune" >/dev/null
kestrix-render --objects 4 --frames 6 --trackers SORT --format gif --out "$out/render" >/dev/null
for made in demo/tracks.png demo/tracks-still.png evaluate/summary.json tune/SORT.json render/tracks.gif \
    render/still.png; do
  [ -s "$out/$made" ] || { echo "kestrix commands: $out/$made was not written" >&2; exit 1; }
done
# a wrong path is one line and exit status 2, not a traceback
set +e
message=$(kestrix-evaluate "$out/no-such-folder" 2>&1)
status=$?
set -e
[ "$status" = 2 ] && [ "$message" = "kestrix-evaluate: $out/no-such-folder: no such folder" ] ||
  { echo "kestrix-evaluate on a missing folder said ($status): $message" >&2; exit 1; }
echo "kestrix commands: demo, evaluate, tune, render ran from $(command -v kestrix-demo)"
