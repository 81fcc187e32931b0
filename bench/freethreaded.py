"""Per-camera threads against one thread, for every class.

    python -m bench.freethreaded                      # 32 streams x 100 objects, every class
    python -m bench.freethreaded --trackers SORT --frames 20 --repeats 5

Each stream is one camera with a tracker of its own, stepped through
update_arrays frame after frame. One thread steps every stream, frame by
frame; then one thread per camera steps its own stream (started together,
timed from the start to the last thread's end). The two are timed side by
side in alternating rounds, best of --repeats; the speed-up is the ratio.
Meant for a free-threaded CPython, where the threads convert arguments and
build results at the same time; it runs on any interpreter and says whether
the interpreter lock is on.
"""

from __future__ import annotations

import argparse
import os
import sys
import sysconfig
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import kestrix  # noqa: E402
from bench.parallel import call_arguments, stream_frames  # noqa: E402
from kestrix_tools.runner import TRACKERS  # noqa: E402


def one_thread(name: str, streams) -> float:
    updates = [getattr(kestrix, name)().update_arrays for _ in streams]
    start = time.perf_counter()
    for t in range(len(streams[0])):
        for update, frames in zip(updates, streams):
            args, kwargs = frames[t]
            update(*args, **kwargs)
    return time.perf_counter() - start


def per_camera_threads(name: str, streams) -> float:
    updates = [getattr(kestrix, name)().update_arrays for _ in streams]
    ready = threading.Barrier(len(streams) + 1)

    def camera(update, frames):
        ready.wait()
        for args, kwargs in frames:
            update(*args, **kwargs)

    threads = [threading.Thread(target=camera, args=pair) for pair in zip(updates, streams)]
    for th in threads:
        th.start()
    ready.wait()
    start = time.perf_counter()
    for th in threads:
        th.join()
    return time.perf_counter() - start


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--streams", type=int, default=32)
    p.add_argument("--objects", type=int, default=100)
    p.add_argument("--frames", type=int, default=40)
    p.add_argument("--embedding-dim", type=int, default=64)
    p.add_argument("--trackers", nargs="+", default=TRACKERS, choices=TRACKERS)
    p.add_argument("--repeats", type=int, default=3)
    args = p.parse_args(argv)

    free = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    lock = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"Python {sys.version.split()[0]}{' free-threaded' if free else ''}, interpreter lock "
          f"{'on' if lock else 'off'}; {args.streams} streams x {args.objects} objects x "
          f"{args.frames} frames, {os.cpu_count()} cores")
    streams = [stream_frames(s, args.frames, args.objects, args.embedding_dim) for s in range(args.streams)]
    print(f"\nframes per second over all streams (best of {args.repeats})")
    print(f"{'tracker':<11} {'1 thread':>10} {'per camera':>11} {'speed-up':>9}")
    frames_total = args.streams * args.frames
    for name in args.trackers:
        calls = [[call_arguments(name, f) for f in frames] for frames in streams]
        one = per = float("inf")
        for _ in range(args.repeats):
            one = min(one, one_thread(name, calls))
            per = min(per, per_camera_threads(name, calls))
        print(f"{name:<11} {frames_total / one:>10.0f} {frames_total / per:>11.0f} {one / per:>8.2f}x",
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
