"""The interpreter's garbage collector during `update`: collections and time per frame.

    python -m bench.gc_rows                        # SORT at 100, 1,000 and 10,000 objects
    python -m bench.gc_rows --module-path DIR      # a kestrix built elsewhere (e.g. an older commit)

Each result row is a tuple holding a list, two containers that count towards
the collector's threshold, so a call that returns 10,000 rows can start many
collections. Collections are counted with gc.callbacks over the timed frames,
inside `update` and between calls (a collection put off by a call starts
right after it); times are medians over repeats of the mean time per frame. The frames are
built first and kept alive, as a caller holding its detections would.
"""

from __future__ import annotations

import argparse
import gc
import statistics
import sys
import time


def measure(name: str, objects: int, frames: int, warmup: int, repeats: int, seed: int) -> dict:
    from kestrix_tools.runner import frame_input, make_update
    from kestrix_tools.scene import SceneConfig, generate

    scene = generate(SceneConfig(objects=objects, frames=warmup + frames, seed=seed, camera_motion=True))
    inputs = [frame_input(f.det_boxes, f.det_scores, f.det_classes, None, f.camera_motion) for f in scene.frames]
    counts = [0, 0, 0]
    inside = False

    def on_gc(phase, info):
        if inside and phase == "start":
            counts[info["generation"]] += 1

    gc.callbacks.append(on_gc)
    per_repeat = []
    calls = 0
    try:
        for _ in range(repeats):
            step = make_update(name)
            spent = []
            for i, inp in enumerate(inputs):
                inside = i >= warmup
                t0 = time.perf_counter_ns()
                rows = step(inp)
                spent.append(time.perf_counter_ns() - t0)
                for _row in rows:  # a caller reads its rows (the iterator is a container too)
                    pass
                del rows
            inside = False
            calls += frames
            per_repeat.append(statistics.mean(spent[warmup:]))
    finally:
        gc.callbacks.remove(on_gc)
    return {"tracker": name, "objects": objects, "median_us": statistics.median(per_repeat) / 1e3,
            "collections_per_frame": [c / calls for c in counts]}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--module-path", help="directory to import kestrix from, ahead of the installed one")
    ap.add_argument("--trackers", nargs="+", default=["SORT"])
    ap.add_argument("--sizes", nargs="+", type=int, default=[100, 1000, 10000])
    ap.add_argument("--frames", type=int, default=20)
    ap.add_argument("--warmup", type=int, default=5)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args(argv)
    if args.module_path:
        sys.path.insert(0, args.module_path)
    import kestrix

    print(f"kestrix from {kestrix.__file__}")
    print(f"{'tracker':<10} {'objects':>8} {'median us':>12} {'collections per frame (gen 0, 1, 2)':>40}")
    for name in args.trackers:
        for n in args.sizes:
            r = measure(name, n, args.frames, args.warmup, args.repeats, args.seed)
            gens = ", ".join(f"{c:.2f}" for c in r["collections_per_frame"])
            print(f"{name:<10} {n:>8} {r['median_us']:>12,.1f} {gens:>40}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
