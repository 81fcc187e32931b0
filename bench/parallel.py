"""Many streams at once: threads, the batch call, Ray actors, and saved state.

    python -m bench.parallel                          # 32 streams x 100 objects, every class
    python -m bench.parallel --trackers SORT BYTETRACK --core build/core_steps --no-ray

1. Frames per second over S streams (one tracker each, frames in order), side
   by side in one run, best of --repeats; each way is run once per repeat in
   turns, so that drift hits them alike:
     1 thread      a loop over update_arrays, stream by stream within a frame
     executor map  frame by frame, a ThreadPoolExecutor of 2 maps update_arrays
                   over the streams (what a new user writes first)
     per camera    one thread per stream, each stepping its stream to the end
                   (the threads started once and kept for every run)
     batch 1, 2    kestrix.update_batch over all streams per frame, threads=1, 2
   On a free-threaded CPython (python3.14t, PYTHON_GIL=0) the per-camera column
   is the free-threaded build's; the header says which build ran.
   With --core BINARY (bench/core_steps.cpp, built as its header says), also
   the core steps alone: the same frames through the C++ API on one thread,
   no Python in between; "batch 1/core" is the batch call's glue factor, in
   wall time and in the calling thread's processor time (a busy machine
   disturbs the latter less; with one thread it is all the work). "core 2/1"
   is the same core steps on two threads (streams dealt out, nothing shared)
   over one: what this machine gives plain C++ at the time, the yardstick
   for "batch 2/1". On a free-threaded build a last line gives the same for
   a plain Python loop, the yardstick for the per-camera column. "cam
   cpu/1t" is the processor time the camera threads spend in their steps
   over the one thread's for the same steps (best of repeats each), which
   a busy machine disturbs little: above 1 the threads slow each other down
   (shared counters, locks, memory), below 1 they gain from keeping a
   stream's data in the cache while they run.
2. The same streams through Ray with 1 and 2 actors (without --no-ray).
3. For every class: the size of a pickled tracker holding about 100 tracks
   and the time to pickle and to restore it (wall and processor time).
"""

from __future__ import annotations

import argparse
import os
import pickle
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

# Threads of the BLAS library that numpy loads keep spinning for a while
# after the scenes are made, on the very processors the ways are timed on.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import kestrix  # noqa: E402
from kestrix_tools.runner import TRACKERS, extra_inputs  # noqa: E402
from kestrix_tools.scene import generate  # noqa: E402

ARGUMENTS = ("boxes", "scores", "class_ids", "embeddings", "camera_motion")


def stream_frames(seed: int, frames: int, objects: int, dim: int) -> list[tuple]:
    scene = generate(objects=objects, frames=frames, seed=seed, embedding_dim=dim, camera_motion=True)
    return [
        (f.det_boxes.astype(np.float32), f.det_scores.astype(np.float32), f.det_classes,
         f.embeddings, None if f.camera_motion is None else np.asarray(f.camera_motion, np.float32))
        for f in scene.frames
    ]


def call_arguments(name: str, frame: tuple) -> dict:
    """update_arrays' keyword arguments for one frame, with what the class takes."""
    boxes, scores, classes, embeddings, camera = frame
    return dict(boxes=boxes, scores=scores, class_ids=classes,
                **extra_inputs(name, len(boxes), embeddings, camera, arrays=True))


def stepper(name: str):
    """step(tracker, frame) through update_arrays with what the class takes."""
    return lambda tracker, frame: tracker.update_arrays(**call_arguments(name, frame))


# ---- the ways to step S streams: each returns its wall time in seconds ----

def one_thread(name, calls, batches):
    updates = [getattr(kestrix, name)().update_arrays for _ in calls[0]]
    start, cpu = time.perf_counter(), time.thread_time()
    for frame in calls:
        for update, kwargs in zip(updates, frame):
            update(**kwargs)
    note_cpu("1 thread", time.thread_time() - cpu)
    return time.perf_counter() - start


def executor_map(name, calls, batches):
    updates = [getattr(kestrix, name)().update_arrays for _ in calls[0]]
    with ThreadPoolExecutor(max_workers=2) as pool:
        start = time.perf_counter()
        for frame in calls:
            list(pool.map(lambda pair: pair[0](**pair[1]), zip(updates, frame)))
        return time.perf_counter() - start


class Workers:
    """Threads started once and kept for every run, as a camera's thread
    lives as long as its stream: each run hands every thread a job, releases
    them together and times them from the first job's start to the last
    job's end. (Threads started anew for every run measure the interpreter's
    thread start-up as well: on a free-threaded CPython 3.13 a new thread's
    first allocations search the memory that exited threads left behind,
    which cost about half as much processor time again as the steps
    themselves.)

    A thread whose job has ended says so through a pipe and waits for the
    next run in a blocking read of another, which takes no processor time.
    Waiting on a Python lock there (a Barrier, an Event) would take time from
    the threads still running: a free-threaded CPython 3.13 retries a lock
    about 40 times with sched_yield before its thread sleeps, and 31 cameras
    done a little early made thousands of context switches in every run, 5
    to 20% more processor time than one thread took for the same steps. The
    start stays a Barrier, which releases every thread at once (a pipe wakes
    its readers one after another)."""

    def __init__(self, count: int):
        self.count = count
        self.prepare = None  # prepare(k): thread k's job, made before the start
        self.spans = [(0.0, 0.0)] * count  # each job's start and end
        self.handed, self.back = os.pipe(), os.pipe()  # (read end, write end) each
        self.go = threading.Barrier(count + 1)
        for k in range(count):
            threading.Thread(target=self._work, args=(k,), daemon=True).start()

    def _work(self, k):
        while True:
            os.read(self.handed[0], 1)  # a run is handed over
            job = self.prepare(k)
            os.write(self.back[1], b".")  # ready
            self.go.wait()
            start = time.perf_counter()
            job()
            self.spans[k] = (start, time.perf_counter())
            os.write(self.back[1], b".")  # done

    def _collect(self):
        """Waits until every thread has written a byte back."""
        left = self.count
        while left:
            left -= len(os.read(self.back[0], left))

    def run(self, prepare) -> float:
        """From the first job's start to the last job's end: the thread that
        releases the others may itself run only after them."""
        self.prepare = prepare
        os.write(self.handed[1], b"." * self.count)  # one byte per thread
        self._collect()  # every job is made
        self.go.wait()
        self._collect()
        return max(end for _, end in self.spans) - min(start for start, _ in self.spans)


workers: dict[int, Workers] = {}  # per number of threads


def kept_threads(count: int) -> Workers:
    if count not in workers:
        workers[count] = Workers(count)
    return workers[count]


def per_camera(name, calls, batches):
    """One thread per camera, each stepping its stream to the end with fresh
    trackers of the class."""
    cpu = [0.0] * len(calls[0])  # each camera's processor time in its steps

    def prepare(k):
        frames = [frame[k] for frame in calls]  # this camera's own frames
        update = getattr(kestrix, name)().update_arrays

        def job():
            start = time.thread_time()
            for kwargs in frames:
                update(**kwargs)
            cpu[k] = time.thread_time() - start
        return job
    wall = kept_threads(len(calls[0])).run(prepare)
    note_cpu("per camera", sum(cpu))
    return wall


def batch(threads):
    def run(name, calls, batches):
        trackers = [getattr(kestrix, name)() for _ in calls[0]]
        start, cpu = time.perf_counter(), time.thread_time()
        for kwargs in batches:
            kestrix.update_batch(trackers, **kwargs, threads=threads)
        note_cpu(f"batch {threads}", time.thread_time() - cpu)
        return time.perf_counter() - start
    return run


best_cpu: dict[str, float] = {}  # per way: best processor time of the threads that step


def note_cpu(way: str, seconds: float) -> None:
    best_cpu[way] = min(best_cpu.get(way, float("inf")), seconds)


WAYS = {"1 thread": one_thread, "executor map": executor_map, "per camera": per_camera,
        "batch 1": batch(1), "batch 2": batch(2)}


def batch_arguments(frame_calls: list[dict]) -> dict:
    """update_batch's per-stream sequences from one frame's update_arrays calls."""
    return {key: [c.get(key) for c in frame_calls] for key in ARGUMENTS}


def write_frames(path: Path, calls: list[list[dict]]) -> None:
    """The frames in the layout bench/core_steps.cpp reads."""
    with open(path, "wb") as out:
        out.write(struct.pack("<2I", len(calls[0]), len(calls)))
        for frame in calls:
            for c in frame:
                emb, motion = c.get("embeddings"), c.get("camera_motion")
                emb = np.zeros((len(c["boxes"]), 0), np.float32) if emb is None else np.asarray(emb, np.float32)
                out.write(struct.pack("<2IB", len(c["boxes"]), emb.shape[1], motion is not None))
                for a, dtype in ((c["boxes"], np.float32), (c["scores"], np.float32),
                                 (c["class_ids"], np.int64), (emb, np.float32)):
                    out.write(np.ascontiguousarray(a, dtype).tobytes())
                if motion is not None:
                    out.write(np.asarray(motion, np.float32).reshape(6).tobytes())


def core_time(binary: str, name: str, frames_file: Path, threads: int = 1) -> tuple[float, float]:
    """Seconds for all frames' core steps, once: wall and processor time."""
    out = subprocess.run([binary, name, str(frames_file), "1", str(threads)], check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[0]) * 1e-6, float(out[1]) * 1e-6


def python_control(repeats: int) -> float:
    """How much faster two threads run a plain Python loop than one, best of
    repeats, on threads kept as the cameras' are: about 2 where the build
    runs Python threads side by side and the machine gives the process two
    idle processors (about 1 with the interpreter lock)."""
    def loop(n):
        x = 0
        for i in range(n):
            x += i

    def timed(threads, n=2_000_000):
        return kept_threads(threads).run(lambda k: lambda: loop(n // threads))

    return min(timed(1) for _ in range(repeats)) / min(timed(2) for _ in range(repeats))


def side_by_side(name, streams, repeats, core):
    calls = [[call_arguments(name, s[t]) for s in streams] for t in range(len(streams[0]))]
    batches = [batch_arguments(frame) for frame in calls]
    best = {way: float("inf") for way in WAYS}
    best_cpu.clear()
    core_wall = core_cpu = core2_wall = float("inf")
    with tempfile.TemporaryDirectory() as tmp:
        frames_file = Path(tmp) / "frames.bin"
        if core:
            write_frames(frames_file, calls)
        for _ in range(repeats):
            for way, run in WAYS.items():
                best[way] = min(best[way], run(name, calls, batches))
            if core:  # in the same turns as the rest
                wall, cpu = core_time(core, name, frames_file)
                core_wall, core_cpu = min(core_wall, wall * len(calls)), min(core_cpu, cpu * len(calls))
                core2_wall = min(core2_wall, core_time(core, name, frames_file, 2)[0] * len(calls))
    steps = len(streams) * len(calls)
    fps = {way: steps / seconds for way, seconds in best.items()}
    fps["camera cpu"] = best_cpu["per camera"] / best_cpu["1 thread"]
    if core:
        fps["core"] = steps / core_wall
        fps["core 2"] = steps / core2_wall
        fps["cpu ratio"] = best_cpu["batch 1"] / core_cpu
    return fps


def on_ray(name, streams, actors: int, repeats: int, chunk: int) -> float:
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


def build_name() -> str:
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    threaded = "free-threaded" if "t" in getattr(sys, "abiflags", "") else "standard"
    return f"CPython {sys.version.split()[0]} {threaded}, GIL {'on' if gil else 'off'}"


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--streams", type=int, default=32)
    p.add_argument("--objects", type=int, default=100)
    p.add_argument("--frames", type=int, default=50)
    p.add_argument("--embedding-dim", type=int, default=64)
    p.add_argument("--trackers", nargs="+", default=list(TRACKERS), choices=TRACKERS)
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--core", metavar="BINARY", help="bench/core_steps built: adds the core steps alone")
    p.add_argument("--no-ray", action="store_true")
    p.add_argument("--no-state", action="store_true", help="skip the saved-state table")
    p.add_argument("--chunk", type=int, default=25, help="frames per Ray call")
    args = p.parse_args(argv)

    load = os.getloadavg()
    print(f"{args.streams} streams x {args.objects} objects per frame x {args.frames} frames, "
          f"{os.cpu_count()} cores, {build_name()}, load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    streams = [stream_frames(s, args.frames, args.objects, args.embedding_dim) for s in range(args.streams)]
    print("\nthroughput, stream steps per second (best of repeats, ways run in turns)")
    columns = list(WAYS) + (["core"] if args.core else [])
    print(f"{'tracker':<11}" + "".join(f" {c:>12}" for c in columns)
          + f" {'cam/1t':>7} {'cam cpu/1t':>10} {'batch 2/1':>10}" + (f" {'batch 1/core':>13} {'(cpu)':>7} {'core 2/1':>9}" if args.core else ""))
    for name in args.trackers:
        fps = side_by_side(name, streams, args.repeats, args.core)
        line = f"{name:<11}" + "".join(f" {fps[c]:>12.0f}" for c in columns)
        line += f" {fps['per camera'] / fps['1 thread']:>6.2f}x {fps['camera cpu']:>9.3f}x"
        line += f" {fps['batch 2'] / fps['batch 1']:>9.2f}x"
        if args.core:
            line += f" {fps['core'] / fps['batch 1']:>12.3f}x {fps['cpu ratio']:>6.3f}x"
            line += f" {fps['core 2'] / fps['core']:>8.2f}x"
        print(line, flush=True)
    if not getattr(sys, "_is_gil_enabled", lambda: True)():
        print(f"control: a plain Python loop on 2 threads, {python_control(args.repeats):.2f}x one thread")
    load = os.getloadavg()
    print(f"load average after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")

    if not args.no_ray:
        import ray

        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
        print(f"\nRay, stream steps per second\n{'tracker':<11} {'1 actor':>10} {'2 actors':>10} {'speed-up':>9}")
        for name in args.trackers:
            r1 = on_ray(name, streams, 1, args.repeats, args.chunk)
            r2 = on_ray(name, streams, 2, args.repeats, args.chunk)
            print(f"{name:<11} {r1:>10.0f} {r2:>10.0f} {r2 / r1:>8.2f}x", flush=True)
        ray.shutdown()

    if args.no_state:
        return 0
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
