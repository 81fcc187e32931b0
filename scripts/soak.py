"""Soak run: steps each tracker class through many frames of a 100-object
scene, with bad calls mixed in at random, and records the process's resident
memory every 10,000 frames.

Each class runs in its own process, so one class's memory curve is not mixed
with another's. The scene is a generated cycle of frames (objects enter, cross,
hide and leave; a moving camera; appearance embeddings), converted to Python
lists once, before the first sample, so the input costs no memory growth while
the run goes on. At every cycle boundary the objects jump, so tracks die and
new ones start: ids keep growing and the track lists keep churning.

A bad call is one of a fixed set of malformed arguments, a number hook that
raises, a re-entrant call, or an embedding count that does not match. Each one
must raise an ordinary Exception; any other outcome stops the run.

    python3 scripts/soak.py                      # every class, 1,000,000 frames each
    python3 scripts/soak.py --frames 200000 --classes SORT OCSORT

Prints one line per sample and a summary per class: RSS after warm-up, the
largest RSS after warm-up, the final RSS, and the growth over the run.
"""

from __future__ import annotations

import argparse
import json
import random
import subprocess
import sys
import time
from pathlib import Path

from kestrix_tools.runner import TRACKERS as CLASSES
from kestrix_tools.runner import USES_APPEARANCE as APPEARANCE
from kestrix_tools.runner import USES_CAMERA_MOTION as CAMERA
from kestrix_tools.runner import extra_inputs


def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def scene_cycle(cycle: int, seed: int):
    """(detections, embeddings, camera_motion) per frame, as plain Python values."""
    from kestrix_tools.scene import generate

    scene = generate(objects=100, frames=cycle, seed=seed, embedding_dim=32, camera_motion=True)
    out = []
    for fr in scene.frames:
        dets = [
            (box.tolist(), float(score), int(cls))
            for box, score, cls in zip(fr.det_boxes, fr.det_scores, fr.det_classes)
        ]
        out.append((dets, fr.embeddings.tolist(), list(fr.camera_motion) if fr.camera_motion else None))
    return out


class Raises:
    def __float__(self):
        raise ArithmeticError("hook failed")


def bad_calls(name: str, tracker):
    """Callables that must each raise an ordinary Exception and change nothing."""
    good_det = ([1.0, 2.0, 30.0, 60.0], 0.9, 0)
    emb = [[1.0, 0.0]]

    def call(dets, *more, **kw):
        if name == "DEEPSORT" and not more and "embeddings" not in kw:
            more = ([[1.0, 0.0]] * (len(dets) if isinstance(dets, list) else 0),)
        return lambda: tracker.update(dets, *more, **kw)

    class Reenter:
        def __float__(self):
            tracker.update([], emb) if name == "DEEPSORT" else tracker.update([])
            return 1.0

    calls = [
        call("abc"),
        call(5),
        call(None),
        call([[1.0, 2.0, 3.0, 4.0]]),
        call([good_det, ([1, 2, 3], 0.5, 1)]),
        call([good_det, ([1, 2, 3, 4], "x", 1)]),
        call([good_det, ([1, 2, 3, 4], 0.5, 1.5)]),
        call([good_det, ([1, 2, 3, 4], 0.5, 2**70)]),
        call([good_det, ([1, 2, Raises(), 4], 0.5, 1)]),
        call([good_det, ([1, 2, Reenter(), 4], 0.5, 1)]),
    ]
    if name in APPEARANCE:
        calls.append(lambda: tracker.update([good_det, good_det], emb))
        calls.append(lambda: tracker.update([good_det], [["x"]]))
    if name in CAMERA:
        calls.append(lambda: tracker.update([good_det], [], [1, 0, 0, 0, 1]))
        calls.append(lambda: tracker.update([good_det], [], [1, 0, Raises(), 0, 1, 0]))
    return calls


def run_one(name: str, frames: int, cycle: int, every: int, bad_rate: float, seed: int) -> dict:
    import kestrix

    data = scene_cycle(cycle, seed)
    rng = random.Random(seed)
    tracker = getattr(kestrix, name)()
    bad = bad_calls(name, tracker)
    samples = [(0, rss_kib())]
    bad_done = rows_seen = 0
    start = time.perf_counter()
    for f in range(1, frames + 1):
        dets, emb, motion = data[f % cycle]
        rows = tracker.update(dets, **extra_inputs(name, len(dets), emb, motion))
        rows_seen += len(rows)
        if rng.random() < bad_rate:
            try:
                rng.choice(bad)()
            except Exception:
                bad_done += 1
            else:
                raise SystemExit(f"{name}: a bad call at frame {f} did not raise")
        if f % every == 0:
            samples.append((f, rss_kib()))
            print(f"{name:>10} frame {f:>8}: RSS {samples[-1][1]:>8} KiB", flush=True)
    seconds = time.perf_counter() - start
    return {"class": name, "frames": frames, "seconds": seconds, "bad_calls": bad_done,
            "rows": rows_seen, "samples": samples}


def summarize(result: dict, warmup: int) -> str:
    # A run shorter than the warm-up takes its last sample as the baseline.
    warmup = min(warmup, result["samples"][-1][0])
    after = [kib for f, kib in result["samples"] if f >= warmup]
    base, peak, final = after[0], max(after), after[-1]
    return (f"{result['class']:>10}: {result['frames']:>8} frames in {result['seconds']:7.0f} s, "
            f"{result['rows'] / result['frames']:5.1f} rows/frame, {result['bad_calls']:>6} bad calls refused; RSS after warm-up {base} KiB, "
            f"peak {peak} KiB, final {final} KiB, growth {peak - base} KiB")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--classes", nargs="+", default=CLASSES, choices=CLASSES)
    parser.add_argument("--cycle", type=int, default=1_000, help="frames in the generated scene")
    parser.add_argument("--every", type=int, default=10_000, help="frames between RSS samples")
    parser.add_argument("--warmup", type=int, default=50_000, help="frames before the baseline sample")
    parser.add_argument("--bad-rate", type=float, default=0.01, help="chance of a bad call after a frame")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--json", type=Path, help="write every sample to this file")
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.one:
        result = run_one(args.one, args.frames, args.cycle, args.every, args.bad_rate, args.seed)
        print("RESULT " + json.dumps(result), flush=True)
        return

    warmup = min(args.warmup, args.frames)
    results = []
    for name in args.classes:
        cmd = [sys.executable, __file__, "--one", name, "--frames", str(args.frames),
               "--cycle", str(args.cycle), "--every", str(args.every),
               "--bad-rate", str(args.bad_rate), "--seed", str(args.seed)]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        for line in proc.stdout:
            if line.startswith("RESULT "):
                results.append(json.loads(line[7:]))
            else:
                print(line, end="", flush=True)
        if proc.wait() != 0:
            raise SystemExit(f"{name}: the soak process failed with status {proc.returncode}")
        print(summarize(results[-1], warmup), flush=True)
    print("\nSummary")
    for r in results:
        print(summarize(r, warmup))
    if args.json:
        args.json.write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
