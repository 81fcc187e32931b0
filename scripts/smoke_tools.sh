#!/usr/bin/env bash
# Smoke runs of the choosing tools on a few frames, so they don't rot: the peers beside kestrix
# (a peer that is not installed is listed as such), a short resumable parameter search with a
# held-out sequence, and tracks drawn on frames to an MP4 and a still.
set -euo pipefail
cd "$(dirname "$0")/.."

rm -rf out/ci-peers out/ci-tune out/ci-render
if [ -d ../shared/data/mot ]; then
  python3 -m kestrix_tools.evaluate --sequences TUD-Campus --max-frames 30 --trackers SORT BYTETRACK --peers \
    --no-progress --out out/ci-peers
  python3 -m kestrix_tools.tune SORT ../shared/data/mot --sequences TUD-Campus KITTI-17 --holdout KITTI-17 \
    --max-frames 30 --trials 4 --jobs 2 --storage out/ci-tune/studies.db --out out/ci-tune --no-progress
else
  python3 -m kestrix_tools.evaluate --scene --objects 8 --frames 30 --trackers SORT BYTETRACK --peers \
    --no-progress --out out/ci-peers
  python3 -m kestrix_tools.tune SORT --scene --scenes 2 --objects 8 --frames 30 --holdout scene-1 --trials 4 --jobs 2 \
    --storage out/ci-tune/studies.db --out out/ci-tune --no-progress
fi
python3 -m kestrix_tools.render --objects 6 --frames 10 --trackers SORT BYTETRACK --ground-truth --predicted \
  --out out/ci-render
