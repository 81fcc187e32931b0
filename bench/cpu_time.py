"""CPU time per frame of kestrix SORT and BYTETRACK, both paths, against ioutrack and trackers.

    python -m bench.cpu_time                       # 100 and 1,000 objects
    python -m bench.cpu_time --sizes 100 --repeats 5

A cross-check of bench.benchmark for a busy machine: the benchmark times wall
clock per frame, which on a loaded machine bills long frames for the time the
process waits to be scheduled and so favours short frames. Here every subject
runs in this process on the same generated detections, each in its own input
format prepared beforehand, and the process's CPU time over the timed frames
(after warm-up) is divided by their number; the best of the repeats is shown.
The repeats go round the subjects in turn, so that a slow spell of the machine
falls on all of them.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from bench.peers import _iou_input, _sv_detections
from kestrix_tools.scene import generate

PEERS = {  # kestrix class -> (ioutrack class and parameters, trackers class and parameters), as in bench.peers
    "SORT": (("Sort", dict(max_age=1, min_hits=3, iou_threshold=0.3)),
             ("SORTTracker", dict(lost_track_buffer=1, minimum_consecutive_frames=3, minimum_iou_threshold=0.3))),
    "BYTETRACK": (("ByteTrack", dict(max_age=30, min_hits=3)), ("ByteTrackTracker", dict(lost_track_buffer=30))),
}


def cpu_us_per_frame(step, inputs, warmup: int) -> float:
    for x in inputs[:warmup]:
        step(x)
    t0 = time.process_time_ns()
    for x in inputs[warmup:]:
        step(x)
    return (time.process_time_ns() - t0) / (len(inputs) - warmup) / 1e3


def subjects(name: str):
    """label -> (make step, prepare frame)."""
    import ioutrack
    import kestrix
    import trackers

    (iou_cls, iou_params), (tr_cls, tr_params) = PEERS[name]

    def arrays(f):
        return (np.ascontiguousarray(f.det_boxes, np.float32), np.ascontiguousarray(f.det_scores, np.float32),
                np.ascontiguousarray(f.det_classes, np.int64))

    def lists(f):
        return list(zip(f.det_boxes.tolist(), f.det_scores.tolist(), f.det_classes.tolist()))

    return {
        "kestrix arrays": (lambda: (lambda a, t=getattr(kestrix, name)(): t.update_arrays(*a)), arrays),
        "kestrix lists": (lambda: getattr(kestrix, name)().update, lists),
        f"ioutrack {iou_cls}": (lambda: getattr(ioutrack, iou_cls)(**iou_params).update, _iou_input),
        f"trackers {tr_cls}": (lambda: getattr(trackers, tr_cls)(**tr_params).update, _sv_detections),
    }


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", nargs="+", type=int, default=[100, 1000])
    ap.add_argument("--trackers", nargs="+", default=list(PEERS), choices=list(PEERS))
    ap.add_argument("--frames", type=int, default=40, help="timed frames")
    ap.add_argument("--warmup", type=int, default=5)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args(argv)
    for n in args.sizes:
        frames = generate(objects=n, frames=args.warmup + args.frames, seed=0, camera_motion=True).frames
        for name in args.trackers:
            runs = {label: (make, [prepare(f) for f in frames]) for label, (make, prepare) in subjects(name).items()}
            best = {label: float("inf") for label in runs}
            # Round by round, every subject once per round: a slow spell of the
            # machine then touches every subject alike instead of one of them.
            for _ in range(args.repeats):
                for label, (make, inputs) in runs.items():
                    best[label] = min(best[label], cpu_us_per_frame(make(), inputs, args.warmup))
            k = best["kestrix arrays"]
            print(f"{name} at {n} objects, CPU us per frame (best of {args.repeats}):")
            for label, us in best.items():
                print(f"  {label:28s} {us:12,.1f}   {us / k:8.1f}x kestrix arrays")


if __name__ == "__main__":
    main()
