"""Many streams at once: threads and Ray actors, and the cost of saved state.

    python -m bench.parallel                          # 32 streams x 100 objects, OCSORT
    python -m bench.parallel --trackers SORT OCSORT BOTSORT --frames 60 --no-ray

1. Throughput of S streams (one tracker each, frames in order) through
   update_arrays in one process, with 1 and 2 threads (streams split between
   the threads), best of --repeats runs; the speed-up of 2 threads over 1.
2. The same streams through Ray with 1 and 2 actors: each actor keeps the
   trackers of its streams and gets their frames (already in the object
   store) in one call per --chunk frames; the time covers the calls, not
   Ray's start.
3. For every class: the size of a pickled tracker holding about 100 tracks
   and the time to pickle and to restore it (wall and processor time).
"""

from __future__ import annotations

import argparse
import os
import pickle
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import kestrix  # noqa: E402
from kestrix_tools.runner import TRACKERS, extra_inputs  # noqa: E402
from kestrix_tools.scene import generate  # noqa: E402


def stream_frames(seed: int, frames: int, objects: int, dim: int) -> list[tuple]:
    scene = generate(objects=objects, frames=frames, seed=seed, embedding_dim=dim, camera_motion=True)
    return [
        (f.det_boxes.astype(np.float32), f.det_scores.astype(np.float32), f.det_classes,
         f.embeddings, None if f.camera_motion is None else np.asarray(f.camera_motion, np.float32))
        for f in scene.frames
    ]


def call_arguments(name: str, frame: tuple) -> tuple[tuple, dict]:
    """(args, kwargs) of update_arrays for one frame, with what the class takes."""
    boxes, scores, classes, embeddings, camera = frame
    return (boxes, scores, classes), extra_inputs(name, len(boxes), embeddings, camera, arrays=True)


def stepper(name: str):
    """step(tracker, frame) through update_arrays with what the class takes."""

    def step(tracker, frame):
        args, kwargs = call_arguments(name, frame)
        return tracker.update_arrays(*args, **kwargs)

    return step


def run_streams(name: str, streams: list[list[tuple]]) -> None:
    """All frames of the given streams (as call_arguments), stream by stream
    within each frame: the loop a deployment runs, with nothing else in it."""
    updates = [getattr(kestrix, name)().update_arrays for _ in streams]
    for t in range(len(streams[0])):
        for update, frames in zip(updates, streams):
            args, kwargs = frames[t]
            update(*args, **kwargs)


def threaded(name: str, streams, threads: int, repeats: int) -> float:
    """Best frames per second with `threads` threads, streams dealt round-robin."""
    streams = [[call_arguments(name, f) for f in frames] for frames in streams]
    parts = [streams[k::threads] for k in range(threads)]
    best = 0.0
    with ThreadPoolExecutor(max_workers=threads) as pool:
        for _ in range(repeats):
            start = time.perf_counter()
            list(pool.map(lambda part: run_streams(name, part), parts))
            best = max(best, len(streams) * len(streams[0]) / (time.perf_counter() - start))
    return best


def on_ray(name: str, streams, actors: int, repeats: int, chunk: int) -> float:
    import ray

    @ray.remote
    class Runner:
        """The trackers of some streams, kept across calls."""

        def __init__(self, name, count):
            self.step = stepper(name)
            self.trackers = [getattr(kestrix, name)() for _ in range(count)]

        def run(self, chunk):  # chunk: per stream, some consecutive frames
            for t in range(len(chunk[0])):
                for tracker, frames in zip(self.trackers, chunk):
                    self.step(tracker, frames[t])

        def reset(self):
            for tracker in self.trackers:
                tracker.reset()

    frames = len(streams[0])
    parts = [streams[k::actors] for k in range(actors)]
    runners = [Runner.remote(name, len(part)) for part in parts]
    chunks = [[ray.put([s[a:a + chunk] for s in part]) for a in range(0, frames, chunk)] for part in parts]
    best = 0.0
    for _ in range(repeats):
        ray.get([r.reset.remote() for r in runners])
        start = time.perf_counter()
        # An actor runs its calls in order; actors run side by side.
        ray.get([r.run.remote(c) for r, cs in zip(runners, chunks) for c in cs])
        best = max(best, len(streams) * frames / (time.perf_counter() - start))
    for r in runners:
        ray.kill(r)
    return best


def state_costs(name: str, objects: int, dim: int) -> tuple[int, int, float, float, float, float]:
    """After 30 frames of `objects` objects: (tracks reported, pickled bytes,
    pickle and restore time in us as the median wall time, then as the mean
    processor time, which a busy machine disturbs less)."""
    step = stepper(name)
    tracker = getattr(kestrix, name)()
    rows = None
    for frame in stream_frames(7, 30, objects, dim):
        rows = step(tracker, frame)
    data = pickle.dumps(tracker)

    def timed(fn, n=100):
        walls = []
        cpu0 = time.process_time()
        for _ in range(n):
            t0 = time.perf_counter()
            fn()
            walls.append(time.perf_counter() - t0)
        return statistics.median(walls) * 1e6, (time.process_time() - cpu0) / n * 1e6

    dump_wall, dump_cpu = timed(lambda: pickle.dumps(tracker))
    load_wall, load_cpu = timed(lambda: pickle.loads(data))
    return len(rows[0]), len(data), dump_wall, load_wall, dump_cpu, load_cpu


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--streams", type=int, default=32)
    p.add_argument("--objects", type=int, default=100)
    p.add_argument("--frames", type=int, default=100)
    p.add_argument("--embedding-dim", type=int, default=64)
    p.add_argument("--trackers", nargs="+", default=["OCSORT"], choices=TRACKERS)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--no-ray", action="store_true")
    p.add_argument("--chunk", type=int, default=25, help="frames per Ray call")
    args = p.parse_args(argv)

    print(f"{args.streams} streams x {args.objects} objects per frame x {args.frames} frames, "
          f"{os.cpu_count()} cores")
    streams = [stream_frames(s, args.frames, args.objects, args.embedding_dim) for s in range(args.streams)]
    print("\nthroughput, frames per second over all streams (best of repeats)")
    print(f"{'tracker':<11} {'1 thread':>10} {'2 threads':>10} {'speed-up':>9}"
          + ("" if args.no_ray else f" {'1 actor':>10} {'2 actors':>10} {'speed-up':>9}"))
    # Threads first, before Ray starts: its daemons would take processor time
    # from the threads.
    lines = {}
    for name in args.trackers:
        one, two = threaded(name, streams, 1, args.repeats), threaded(name, streams, 2, args.repeats)
        lines[name] = f"{name:<11} {one:>10.0f} {two:>10.0f} {two / one:>8.2f}x"
        if args.no_ray:
            print(lines[name], flush=True)
    if not args.no_ray:
        import ray

        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
        for name in args.trackers:
            r1 = on_ray(name, streams, 1, args.repeats, args.chunk)
            r2 = on_ray(name, streams, 2, args.repeats, args.chunk)
            print(lines[name] + f" {r1:>10.0f} {r2:>10.0f} {r2 / r1:>8.2f}x", flush=True)
        ray.shutdown()

    print(f"\nsaved state after 30 frames of {args.objects} objects (embeddings of {args.embedding_dim})")
    print(f"{'':<27} {'wall, median':>23} {'processor, mean':>23}")
    print(f"{'tracker':<11} {'tracks':>7} {'bytes':>7} {'pickle us':>11} {'restore us':>11}"
          f" {'pickle us':>11} {'restore us':>11}")
    for name in TRACKERS:
        tracks, size, *times = state_costs(name, args.objects, args.embedding_dim)
        print(f"{name:<11} {tracks:>7} {size:>7} " + " ".join(f"{t:>11.1f}" for t in times), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
