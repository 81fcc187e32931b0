"""Appearance trackers on embeddings like real ones, with full galleries: processor time per frame.

    # the build to compare with, installed into a folder of its own:
    git archive <commit> | tar -x -C /tmp/old && pip install --no-deps --target /tmp/old-lib /tmp/old
    python -m bench.appearance_regimes --build before=/tmp/old-lib --build after=installed
    python -m bench.appearance_regimes --build after=installed --sizes 100 --dims 128 512
    # 1,000 objects: a frame with full galleries can take half a second, so
    # fewer timed frames once the galleries of the tracks present from the
    # start hold their 100 samples:
    python -m bench.appearance_regimes --build after=installed --sizes 1000 --warmup 110 --frames 3 --repeats 1

Every detection of an object gets that object's direction plus Gaussian noise
per dimension, made unit length; false positives get a direction of their own.
The regimes:

    regime      direction                      noise   cos same  cos different
    random-0.02 random                         0.02    0.95      0.0
    random-0.1  random                         0.1     0.45      0.0
    relu-0.02   non-negative (|gaussian|)      0.02    0.96      0.64
    relu-0.1    non-negative, clipped at 0     0.1     0.62      0.50

(cosines at 128 dimensions; "relu" embeddings are clipped at 0 after the noise,
as features taken after a ReLU are). Each tracker runs with its defaults on
update_arrays; the first `--warmup` frames (default 130) fill the galleries to
their budget of 100 samples, and the median processor time of the timed frames
is reported. Each run is a forked process; the repeats go round the builds in
turn, so that a slow spell of the shared machine falls on every build alike.
Processor time, not wall time: on a loaded machine wall time also counts the
other processes' turns.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing as mp
import os
import sys
import time
from pathlib import Path

import numpy as np

from bench.before_after import _parse_build
from kestrix_tools.scene import SceneConfig, generate
from kestrix_tools.table import format_table

REPO = Path(__file__).resolve().parents[1]
TRACKERS = ("BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK")
REGIMES = {  # name -> (non-negative, noise per dimension)
    "random-0.02": (False, 0.02),
    "random-0.1": (False, 0.1),
    "relu-0.02": (True, 0.02),
    "relu-0.1": (True, 0.1),
}


def regime_embeddings(frames, dim: int, non_negative: bool, noise: float, seed: int) -> list[np.ndarray]:
    """One (m, dim) float32 block of unit embeddings per frame, for the scene's detections."""
    rng = np.random.default_rng(seed)
    directions: dict[int, np.ndarray] = {}

    def direction() -> np.ndarray:
        d = rng.standard_normal(dim)
        d = np.abs(d) if non_negative else d
        return d / np.linalg.norm(d)

    out = []
    for f in frames:
        base = np.empty((len(f.det_gt_ids), dim))
        for i, gt in enumerate(f.det_gt_ids.tolist()):
            if gt == 0:  # a false positive looks like nobody in particular
                base[i] = direction()
            else:
                if gt not in directions:
                    directions[gt] = direction()
                base[i] = directions[gt]
        e = base + noise * rng.standard_normal(base.shape)
        if non_negative:
            np.maximum(e, 0.0, out=e)
        norms = np.linalg.norm(e, axis=1, keepdims=True)
        out.append(np.ascontiguousarray(e / np.where(norms > 0, norms, 1.0), np.float32))
    return out


def _child(conn, path: str | None, name: str, inputs, warmup: int) -> None:
    try:
        if path is not None:
            sys.path.insert(0, path)
        import kestrix

        tracker = getattr(kestrix, name)()
        times = []
        for i, (boxes, scores, classes, emb, motion) in enumerate(inputs):
            kwargs = {"class_ids": classes, "embeddings": emb}
            if motion is not None and name != "DEEPSORT":
                kwargs["camera_motion"] = motion
            t0 = time.process_time_ns()
            tracker.update_arrays(boxes, scores, **kwargs)
            if i >= warmup:
                times.append(time.process_time_ns() - t0)
        conn.send(("ok", float(np.median(times))))
    except BaseException as err:  # noqa: BLE001 - every failure is a result
        conn.send(("error", f"{type(err).__name__}: {err}"[:200]))


def measure(path: str | None, name: str, inputs, warmup: int) -> tuple[str, float]:
    ctx = mp.get_context("fork")
    parent, child = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=_child, args=(child, path, name, inputs, warmup), daemon=True)
    proc.start()
    child.close()
    try:
        return parent.recv()
    except EOFError:
        return "error", f"crashed (exit code {proc.join() or proc.exitcode})"
    finally:
        proc.join()


def run(args) -> list[dict]:
    builds = [_parse_build(b)[:2] for b in args.build]
    results = []
    for n in args.sizes:
        for dim in args.dims:
            frames = generate(SceneConfig(objects=n, frames=args.warmup + args.frames, seed=args.seed,
                                          embedding_dim=1, camera_motion=True)).frames
            for regime in args.regimes:
                non_negative, noise = REGIMES[regime]
                embs = regime_embeddings(frames, dim, non_negative, noise, args.seed)
                inputs = [(np.ascontiguousarray(f.det_boxes, np.float32), np.ascontiguousarray(f.det_scores, np.float32),
                           np.ascontiguousarray(f.det_classes, np.int64), e,
                           None if f.camera_motion is None else np.asarray(f.camera_motion, np.float64))
                          for f, e in zip(frames, embs)]
                for name in args.trackers:
                    per_build: dict[str, list[float]] = {b: [] for b, _ in builds}
                    status = {b: "ok" for b, _ in builds}
                    for _ in range(args.repeats):
                        for b, path in builds:
                            if status[b] != "ok":
                                continue
                            print(f"  {n} objects, {dim}-d, {regime}, {name}, {b} ...", file=sys.stderr, flush=True)
                            kind, value = measure(path, name, inputs, args.warmup)
                            if kind == "ok":
                                per_build[b].append(value)
                            else:
                                status[b] = value
                    for b, _ in builds:
                        results.append({"objects": n, "dim": dim, "regime": regime, "tracker": name, "build": b,
                                        "status": status[b], "runs_ms": [t / 1e6 for t in per_build[b]]})
    return results


def report(results: list[dict], builds: list[str], markdown: bool) -> str:
    rows = []
    keys = []
    for r in results:
        k = (r["objects"], r["dim"], r["regime"], r["tracker"])
        if k not in keys:
            keys.append(k)
    for n, dim, regime, name in keys:
        cells = {r["build"]: r for r in results if (r["objects"], r["dim"], r["regime"], r["tracker"]) == (n, dim, regime, name)}
        med = {b: float(np.median(c["runs_ms"])) if c["status"] == "ok" and c["runs_ms"] else None
               for b, c in cells.items()}
        shown = [f"{med[b]:,.2f}" if med.get(b) is not None else cells[b]["status"][:30] for b in builds]
        ratio = (f"{med[builds[0]] / med[builds[-1]]:.1f}x" if len(builds) > 1 and None not in (med[builds[0]], med[builds[-1]])
                 else "-")
        rows.append([n, dim, regime, name, *shown, ratio])
    out = ["Processor time per frame, ms (median of frames, median of repeats), galleries full"]
    out.append(format_table(["objects", "dim", "regime", "tracker", *[f"{b} ms" for b in builds],
                             f"{builds[0]}/{builds[-1]}"], rows, markdown))
    out.append(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    return "\n".join(out)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True, metavar="NAME=PATH",
                    help="a folder to import kestrix from, or 'installed'")
    ap.add_argument("--sizes", nargs="+", type=int, default=[100], help="objects per frame")
    ap.add_argument("--dims", nargs="+", type=int, default=[128])
    ap.add_argument("--regimes", nargs="+", default=list(REGIMES), choices=list(REGIMES))
    ap.add_argument("--trackers", nargs="+", default=list(TRACKERS), choices=TRACKERS)
    ap.add_argument("--warmup", type=int, default=130, help="untimed frames that fill the galleries")
    ap.add_argument("--frames", type=int, default=10, help="timed frames")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--out", type=Path, default=REPO / "bench" / "results" / "appearance_regimes.json")
    ap.add_argument("--markdown", action="store_true")
    args = ap.parse_args(argv)
    results = run(args)
    print(report(results, [b.partition("=")[0] for b in args.build], args.markdown))
    args.out.parent.mkdir(parents=True, exist_ok=True)
    config = {k: str(v) for k, v in vars(args).items()}
    args.out.write_text(json.dumps({"config": config, "load_average": os.getloadavg(), "results": results}, indent=2))
    print(f"written: {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
