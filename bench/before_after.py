"""Two builds of kestrix side by side in one run: per-frame time of every tracker, before and after.

    # an older build, installed into a folder of its own:
    git archive <commit> | tar -x -C /tmp/old && pip install --no-deps --target /tmp/old-lib /tmp/old
    python -m bench.before_after --build before=/tmp/old-lib --build after=installed \\
        --sizes 100 1000 10000 --repeats 5

Each build is NAME=PATH[:MODES], PATH a folder to import kestrix from (or
"installed"), MODES "lists", "arrays" or "lists,arrays" (default both; a build
without `update_arrays` takes "lists"). Every tracker, mode, size and build
runs in its own forked process (bench.measure) on the same generated frames,
the builds of one tracker and size one after the other, so machine load
drifts over both alike. Peers from PyPI for SORT and ByteTrack (`trackers`,
`ioutrack`) run beside them unless --no-peers. Prints the before/after table,
the kestrix/peer ratios at each size and SORT's 10,000/100 ratio, and writes
JSON.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

from bench.measure import measure
from bench.subjects import Subject, kestrix_subjects
from kestrix_tools.runner import TRACKERS
from kestrix_tools.scene import SceneConfig, generate
from kestrix_tools.table import format_table

REPO = Path(__file__).resolve().parents[1]


def _from_path(subject: Subject, build: str, path: str | None) -> Subject:
    inner = subject.make

    def make():
        if path is not None:
            sys.path.insert(0, path)
        return inner()

    return Subject(f"{build}: {subject.label}", subject.algorithm, subject.package, make, subject.prepare,
                   subject.note)


def _subjects(name: str, modes: tuple[str, ...], motion_only: bool) -> list[tuple[str, Subject]]:
    out = []
    for mode in modes:
        try:
            (s,) = kestrix_subjects([name], motion_only, paths=(mode,))
        except TypeError:  # a bench without the arrays mode: lists only
            if mode != "lists":
                continue
            (s,) = kestrix_subjects([name], motion_only)
        out.append((mode, s))
    return out


def _parse_build(text: str) -> tuple[str, str | None, tuple[str, ...]]:
    name, _, rest = text.partition("=")
    path, _, modes = rest.partition(":")
    return name, (None if path == "installed" else str(Path(path).resolve())), tuple(
        (modes or "lists,arrays").split(","))


def run(args) -> list[dict]:
    builds = [_parse_build(b) for b in args.build]
    peers = []
    if not args.no_peers:
        from bench.peers import peer_subjects

        peers = [p for p in peer_subjects() if p.algorithm in ("SORT", "BYTETRACK") and p.algorithm in args.trackers
                 and any(k in p.label for k in ("trackers", "ioutrack"))]
    results = []
    slow: set[tuple[str, str]] = set()
    for n in sorted(args.sizes):
        t0 = time.perf_counter()
        cfg = SceneConfig(objects=n, frames=args.warmup + args.frames, seed=args.seed,
                          embedding_dim=args.embedding_dim, camera_motion=True)
        frames = generate(cfg).frames
        print(f"size {n}: scene ready in {time.perf_counter() - t0:.1f}s", file=sys.stderr)
        jobs = []
        for name in args.trackers:
            for build, path, modes in builds:
                for mode, s in _subjects(name, modes, args.motion_only):
                    jobs.append((name, build, mode, _from_path(s, build, path)))
        jobs += [(p.algorithm, "peer", p.label, p) for p in peers]
        for name, build, mode, s in jobs:
            key = (build, s.label)
            if key in slow:
                res = {"status": "skipped: too slow at a smaller size"}
            else:
                print(f"  {s.label} ...", file=sys.stderr, flush=True)
                res = measure(s, frames, args.warmup, args.repeats, args.budget)
                if res["status"].startswith("skipped"):
                    slow.add(key)
            results.append({"tracker": name, "build": build, "mode": mode, "objects": n, "label": s.label, **res})
    return results


def _us(r: dict | None) -> str:
    if r is None:
        return "-"
    if r["status"] != "ok":
        return r["status"].split(":")[0]
    return f"{r['median_ns'] / 1e3:,.1f}"


def report(results: list[dict], builds: list[str], markdown: bool) -> str:
    def find(**kw):
        return next((r for r in results if all(r[k] == v for k, v in kw.items())), None)

    out = []
    rows = []
    keys = sorted({(r["tracker"], r["mode"], r["objects"]) for r in results if r["build"] != "peer"},
                  key=lambda k: (TRACKERS.index(k[0]), k[1], k[2]))
    for name, mode, n in keys:
        cells = [find(tracker=name, mode=mode, objects=n, build=b) for b in builds]
        # the first build measured in this mode against the last one
        ok = [c for c in cells if c is not None and c["status"] == "ok"]
        speedup = "-"
        if len(ok) >= 2 and ok[-1] is cells[-1]:
            speedup = f"{ok[0]['median_ns'] / ok[-1]['median_ns']:.2f}x"
        rows.append([name, "update" if mode == "lists" else "update_arrays", n, *[_us(c) for c in cells], speedup])
    out.append("Per-frame time, median us over repeats")
    out.append(format_table(["tracker", "call", "objects", *[f"{b} us" for b in builds], f"first/{builds[-1]}"],
                            rows, markdown))
    ratio_rows = []
    for peer in (r for r in results if r["build"] == "peer"):
        for b in builds:
            for mode in ("arrays", "lists"):
                k = find(tracker=peer["tracker"], mode=mode, objects=peer["objects"], build=b)
                if k is None or k["status"] != "ok" or peer["status"] != "ok":
                    continue
                ratio_rows.append([peer["tracker"], peer["objects"], f"{b} {'update_arrays' if mode == 'arrays' else 'update'}",
                                   _us(k), peer["label"], _us(peer), f"{peer['median_ns'] / k['median_ns']:.1f}x"])
    if ratio_rows:
        out.append("\nPeers: how many times faster kestrix is")
        out.append(format_table(["algorithm", "objects", "kestrix", "kestrix us", "peer", "peer us", "peer/kestrix"],
                                ratio_rows, markdown))
    scale_rows = []
    for b in builds:
        for mode in ("arrays", "lists"):
            small, large = (find(tracker="SORT", mode=mode, objects=n, build=b) for n in (100, 10000))
            if small and large and small["status"] == large["status"] == "ok":
                scale_rows.append([b, "update_arrays" if mode == "arrays" else "update",
                                   f"{large['median_ns'] / small['median_ns']:.0f}"])
    if scale_rows:
        out.append("\nSORT: time per frame at 10,000 objects / at 100")
        out.append(format_table(["build", "call", "ratio"], scale_rows, markdown))
    out.append("Times: median over repeats of the mean time per frame after warm-up, each subject in its own process.")
    return "\n".join(out)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True, metavar="NAME=PATH[:MODES]")
    ap.add_argument("--sizes", nargs="+", type=int, default=[100, 1000, 10000])
    ap.add_argument("--trackers", nargs="+", default=list(TRACKERS), choices=TRACKERS, metavar="NAME")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--frames", type=int, default=10, help="timed frames per repeat")
    ap.add_argument("--warmup", type=int, default=5)
    ap.add_argument("--budget", type=float, default=5.0, help="seconds per frame; slower subjects skip larger sizes")
    ap.add_argument("--embedding-dim", type=int, default=128)
    ap.add_argument("--motion-only", action="store_true")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--out", type=Path, default=REPO / "bench" / "results" / "before_after.json")
    ap.add_argument("--markdown", action="store_true")
    args = ap.parse_args(argv)
    results = run(args)
    builds = [_parse_build(b)[0] for b in args.build]
    print(report(results, builds, args.markdown))
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps({"config": {k: str(v) for k, v in vars(args).items()}, "results": results},
                                   indent=2))
    print(f"written: {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
