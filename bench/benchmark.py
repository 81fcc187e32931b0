"""Speed benchmark: per-frame update time of kestrix trackers and of peers from PyPI.

    python -m bench.benchmark                                 # 10, 100, 1,000, 10,000 objects per frame
    python -m bench.benchmark --sizes 10 100 --repeats 2 --frames 10 --no-peers   # seconds

Every subject runs in its own forked process on the same generated detections
(one scene per size, fixed seed), in its own input format; conversion to that
format is outside the timed region and reported on its own. For kestrix that
conversion is building the Python lists from numpy arrays, and passing those
lists into C++ is inside the timed update(), as a user pays it. kestrix's
arrays path ("--paths arrays") times update_arrays on the same detections as
numpy arrays, building the result arrays included.
Writes JSON and a log-log PNG plot; prints tables and kestrix/peer ratios.
"""

from __future__ import annotations

import argparse
import json
import platform
import sys
import time
from importlib import metadata
from pathlib import Path

from bench.measure import measure
from bench.peers import peer_subjects
from bench.plot import plot
from bench.subjects import Subject, kestrix_subjects
from kestrix_tools.runner import TRACKERS
from kestrix_tools.scene import SceneConfig, generate
from kestrix_tools.table import format_table

REPO = Path(__file__).resolve().parents[1]


def _version(package: str) -> str | None:
    try:
        return metadata.version(package)
    except metadata.PackageNotFoundError:
        return None


def _importable(subject: Subject) -> str | None:
    """None when the subject can be built, else the reason."""
    if _version(subject.package) is None:
        return f"not installed (pip install {subject.package})"
    try:
        subject.make()
    except NotImplementedError:
        return None  # reported by the measurement, per size
    except Exception as err:  # noqa: BLE001
        return f"failed to start: {type(err).__name__}: {err}".splitlines()[0][:300]
    return None


def run(args) -> list[dict]:
    subjects = kestrix_subjects(args.trackers, args.motion_only, args.paths)
    if not args.no_peers:
        subjects += [p for p in peer_subjects() if p.algorithm in args.trackers or args.all_peers]
        if args.peers:
            subjects = [s for s in subjects if s.is_kestrix or any(k.lower() in s.label.lower() for k in args.peers)]
    broken = {s.label: _importable(s) for s in subjects}
    slow_from: dict[str, str] = {}  # subject -> status, once too slow at a size
    results = []
    for n in sorted(args.sizes):
        t0 = time.perf_counter()
        cfg = SceneConfig(objects=n, frames=args.warmup + args.frames, seed=args.seed, embedding_dim=args.embedding_dim,
                          camera_motion=True)
        frames = generate(cfg).frames
        dets = sum(len(f.det_boxes) for f in frames[args.warmup:]) / args.frames
        print(f"size {n}: scene ready in {time.perf_counter() - t0:.1f}s, {dets:.0f} detections per frame", file=sys.stderr)
        for s in subjects:
            if broken[s.label]:
                res = {"status": broken[s.label]}
            elif s.label in slow_from:
                res = {"status": slow_from[s.label]}
            else:
                print(f"  {s.label} ...", file=sys.stderr, flush=True)
                res = measure(s, frames, args.warmup, args.repeats, args.budget)
                if res["status"].startswith("skipped"):
                    slow_from[s.label] = f"skipped: too slow at {n} objects"
            if res["status"] == "ok":
                res["ns_per_detection"] = res["median_ns"] / max(dets, 1)
            results.append({"subject": s.label, "algorithm": s.algorithm, "package": s.package,
                            "version": _version(s.package), "note": s.note, "objects": n,
                            "detections_per_frame": dets, **res})
    return results


def _us(ns) -> str:
    return f"{ns / 1e3:,.1f}"


def report(results: list[dict], markdown: bool = False) -> str:
    out = []
    rows = []
    for r in results:
        if r["status"] == "ok":
            peak = "-" if r["peak_bytes"] is None else f"{r['peak_bytes'] / 2**20:.1f}"
            rows.append([r["subject"], r["objects"], _us(r["median_ns"]), f"{_us(r['min_ns'])}-{_us(r['max_ns'])}",
                         r["repeats"], f"{r['ns_per_detection']:,.0f}", _us(r["prepare_ns"]), peak, "ok"])
        else:
            rows.append([r["subject"], r["objects"], "-", "-", "-", "-", "-", "-", r["status"]])
    out.append("Per-frame update() time")
    out.append(format_table(["subject", "objects", "median us", "min-max us", "repeats", "ns/det", "input prep us",
                             "peak MiB", "status"], rows, markdown))
    ratio_rows = []
    for r in results:
        if r["package"] == "kestrix":
            continue
        # one row per kestrix path (lists, arrays) of the same algorithm and size
        for k in (x for x in results if x["package"] == "kestrix" and x["algorithm"] == r["algorithm"]
                  and x["objects"] == r["objects"]):
            if k["status"] == "ok" and r["status"] == "ok":
                ratio = f"{k['median_ns'] / r['median_ns']:.3f}"
                ratio_total = f"{(k['median_ns'] + k['prepare_ns']) / (r['median_ns'] + r['prepare_ns']):.3f}"
                speedup = f"{r['median_ns'] / k['median_ns']:,.1f}x"
            else:
                ratio = ratio_total = speedup = "-"
            ratio_rows.append([r["algorithm"], r["objects"], k["subject"],
                               k["status"] if k["status"] != "ok" else _us(k["median_ns"]),
                               r["subject"], r["status"] if r["status"] != "ok" else _us(r["median_ns"]), ratio,
                               ratio_total, speedup])
    if ratio_rows:
        out.append("\nkestrix / peer (below 1: kestrix faster)")
        out.append(format_table(["algorithm", "objects", "kestrix", "kestrix us", "peer", "peer us", "ratio update",
                                 "ratio incl. input prep", "peer/kestrix"], ratio_rows, markdown))
    notes = {r["subject"]: r["note"] for r in results if r["note"] and r["package"] != "kestrix"}
    for label, note in notes.items():
        out.append(f"note: {label}: {note}")
    out.append("Times: median over repeats of the mean time per frame after warm-up; min-max over repeats"
               " (slow subjects stop repeating after 10x the per-frame budget or 30 s)."
               " Input prep: converting the frame to the tracker's input (kestrix: numpy to Python lists; kestrix"
               " arrays: numpy to contiguous float32), not timed in update. Peak MiB: growth of the resident set of the process running that subject.")
    return "\n".join(out)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", nargs="+", type=int, default=[10, 100, 1000, 10000], help="objects per frame")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--frames", type=int, default=20, help="timed frames per repeat")
    ap.add_argument("--warmup", type=int, default=5, help="untimed frames before them")
    ap.add_argument("--trackers", nargs="+", default=list(TRACKERS), choices=TRACKERS, metavar="NAME")
    ap.add_argument("--peers", nargs="+", metavar="TEXT", help="only peers whose label contains one of these")
    ap.add_argument("--all-peers", action="store_true", help="peers even when their algorithm is not selected")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--budget", type=float, default=10.0, help="seconds per frame; slower subjects skip larger sizes")
    ap.add_argument("--embedding-dim", type=int, default=128)
    ap.add_argument("--motion-only", action="store_true", help="appearance trackers get no embeddings")
    ap.add_argument("--paths", nargs="+", default=["lists", "arrays"], choices=["lists", "arrays"],
                    help="kestrix entry points: update on Python lists, update_arrays on numpy arrays")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--out", type=Path, default=REPO / "bench" / "results")
    ap.add_argument("--markdown", action="store_true")
    args = ap.parse_args(argv)

    results = run(args)
    print(report(results, args.markdown))
    args.out.mkdir(parents=True, exist_ok=True)
    meta = {
        "python": sys.version.split()[0],
        "platform": platform.platform(),
        "processor": platform.processor() or platform.machine(),
        "config": {k: (str(v) if isinstance(v, Path) else v) for k, v in vars(args).items()},
    }
    (args.out / "benchmark.json").write_text(json.dumps({"meta": meta, "results": results}, indent=2))
    png = plot(results, args.out / "benchmark.png")
    print(f"written: {args.out / 'benchmark.json'}, {png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
