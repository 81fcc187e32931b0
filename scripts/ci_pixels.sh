#!/usr/bin/env bash
# Tracks from pixels on real footage: fetches vtest.avi (the frames of PETS09-S2L1), runs the tests
# that need it, and smoke-runs on its first frames the real-footage evaluation, kestrix-track (with
# file detections, camera motion and appearance; and with the HOG detector) and kestrix-render.
# Expects kestrix installed with the eval, render and vision extras. About a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
seq=../shared/data/mot/PETS09-S2L1
if [ ! -d "$seq" ]; then
  echo "ci_pixels: no $seq beside the clone: skipped"
  exit 0
fi
footage="$(bash scripts/fetch_footage.sh)"
out=out/ci-pixels
(cd tests && python3 -m pytest -q -p no:cacheprovider python/test_real_footage.py)
python3 -m kestrix_tools.evaluate --real-footage --max-frames 20 --timing-frames 5 --no-progress --out "$out/eval"
python3 -m kestrix_tools.evaluate "$seq" --appearance histogram --trackers DEEPSORT BOTSORT --max-frames 20 \
  --no-progress --out "$out/eval-histogram"
python3 -m kestrix_tools.track "$footage" --detections "$seq/det.txt" --tracker BOTSORT --camera-motion sparse_flow \
  --appearance histogram --max-frames 20 --no-progress --out "$out/track.txt" --render "$out/track.mp4"
python3 -m kestrix_tools.track "$footage" --detector hog --tracker BYTETRACK --max-frames 3 --no-progress \
  --out "$out/track-hog.txt"
python3 -m kestrix_tools.render "$seq" --trackers BOTSORT --frames 20 --no-video --out "$out/render"
