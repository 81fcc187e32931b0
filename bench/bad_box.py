"""Per-frame time with and without one NaN box per frame.

One bad detection must cost its own row or column of the association, not
turn the whole frame quadratic. This times each tracker on the same
generated crowd twice: as generated, and with the first detection of every
frame given a NaN x coordinate.

    python3 -m bench.bad_box --objects 10000 --frames 8 --warmup 4
    python3 -m bench.bad_box --trackers DEEPOCSORT:iou_threshold=0.7

A tracker may be given as NAME:param=value,... (float values). DEEPOCSORT
with its defaults costs every pair in every frame (a close appearance can
pair boxes that do not overlap), so its bad-box comparison needs parameters
under which only overlapping pairs can match, such as iou_threshold=0.7.
"""

from __future__ import annotations

import argparse
import math
import time

from kestrix_tools.runner import frame_input, make_update
from kestrix_tools.scene import generate

TRACKERS = ["OCSORT", "DEEPOCSORT", "BOTSORT", "TRACKTRACK"]


def frames_for(objects: int, count: int, embedding_dim: int, bad: bool):
    scene = generate(objects=objects, frames=count, embedding_dim=embedding_dim, seed=1)
    out = []
    for f in scene.frames:
        fi = frame_input(f.det_boxes, f.det_scores, f.det_classes, f.embeddings, f.camera_motion)
        if bad and fi.detections:
            box, score, cls = fi.detections[0]
            fi.detections[0] = ([math.nan, *box[1:]], score, cls)
        out.append(fi)
    return out


def time_tracker(spec: str, frames, warmup: int) -> float:
    """Median seconds per timed frame, after `warmup` untimed frames."""
    name, _, params = spec.partition(":")
    kwargs = {k: float(v) for k, v in (p.split("=") for p in params.split(",") if p)}
    step = make_update(name, **kwargs)
    times = []
    for i, f in enumerate(frames):
        t0 = time.perf_counter()
        step(f)
        if i >= warmup:
            times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2]


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--objects", type=int, default=10000)
    ap.add_argument("--frames", type=int, default=8, help="timed frames")
    ap.add_argument("--warmup", type=int, default=4)
    ap.add_argument("--embedding-dim", type=int, default=32)
    ap.add_argument("--trackers", nargs="+", default=TRACKERS)
    args = ap.parse_args(argv)
    total = args.warmup + args.frames
    clean = frames_for(args.objects, total, args.embedding_dim, bad=False)
    bad = frames_for(args.objects, total, args.embedding_dim, bad=True)
    print(f"{'tracker':<30} {'ms/frame':>10} {'one NaN box':>12}   ({args.objects} objects, embeddings {args.embedding_dim})")
    for name in args.trackers:
        a = time_tracker(name, clean, args.warmup)
        b = time_tracker(name, bad, args.warmup)
        print(f"{name:<30} {a * 1e3:>10.1f} {b * 1e3:>12.1f}", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
