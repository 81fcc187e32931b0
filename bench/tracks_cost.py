"""The cost of a tracks() call, beside the update_arrays call of the same frame.

    python -m bench.tracks_cost                            # every class at 100 and 10,000 tracks
    python -m bench.tracks_cost --sizes 100 --trackers SORT --repeats 9

Each tracker is brought to N live tracks: a grid of N still, separate boxes,
given for a few frames so that the tracks settle (tentative, then confirmed
where the class confirms). Then, in one run and interleaved so that both see
the same machine load, it times tracks() on that state and update_arrays on
the same frame of N detections (fewer update calls than tracks() calls: at
10,000 detections the appearance trackers take seconds per frame). Reported:
the median over repeats of the mean time per call, and the ratio
tracks / update.
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np

TRACKERS = ("SORT", "BYTETRACK", "OCSORT", "BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK")


def grid(n: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """n boxes 40 x 80 on a grid, 20 px apart (no two overlap), their scores and embeddings."""
    side = int(np.ceil(np.sqrt(n)))
    i = np.arange(n)
    boxes = np.stack([(i % side) * 60.0, (i // side) * 100.0, np.full(n, 40.0), np.full(n, 80.0)], 1)
    # a look of its own per object: far apart, as the appearance trackers' fast paths expect
    embeddings = np.random.default_rng(0).standard_normal((n, 32)).astype(np.float32)
    return boxes, np.full(n, 0.9), embeddings


def step(tracker, name: str, boxes, scores, embeddings):
    if name in ("SORT", "BYTETRACK", "OCSORT"):
        return tracker.update_arrays(boxes, scores)
    return tracker.update_arrays(boxes, scores, embeddings=embeddings)


def measure(name: str, n: int, calls: int, update_calls: int, repeats: int) -> dict:
    import kestrix

    boxes, scores, embeddings = grid(n)
    tracker = getattr(kestrix, name)()
    for _ in range(4):
        step(tracker, name, boxes, scores, embeddings)
    held = tracker.tracks()
    assert len(held.track_ids) == n, (name, len(held.track_ids))
    tracks_ns, update_ns = [], []
    for _ in range(repeats):
        t0 = time.perf_counter_ns()
        for _ in range(calls):
            tracker.tracks()
        t1 = time.perf_counter_ns()
        for _ in range(update_calls):
            step(tracker, name, boxes, scores, embeddings)
        t2 = time.perf_counter_ns()
        tracks_ns.append((t1 - t0) / calls)
        update_ns.append((t2 - t1) / update_calls)
    tracks_us, update_us = statistics.median(tracks_ns) / 1e3, statistics.median(update_ns) / 1e3
    return {"tracker": name, "tracks": n, "tracks_us": tracks_us, "update_us": update_us,
            "ratio": tracks_us / update_us}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--trackers", nargs="+", default=list(TRACKERS), choices=TRACKERS, metavar="NAME")
    ap.add_argument("--sizes", nargs="+", type=int, default=[100, 10_000])
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--calls", type=int, help="tracks() calls per repeat (default: 2e5 / tracks, at least 20)")
    args = ap.parse_args(argv)

    print(f"{'tracker':<11} {'tracks':>7} {'tracks() us':>12} {'update us':>10} {'ratio':>7}")
    for n in args.sizes:
        calls = args.calls or max(20, 200_000 // n)
        for name in args.trackers:
            r = measure(name, n, calls, max(1, calls // 20), args.repeats)
            print(f"{r['tracker']:<11} {r['tracks']:>7} {r['tracks_us']:>12.1f} {r['update_us']:>10.1f} "
                  f"{r['ratio']:>7.3f}", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
