"""Camera streams spread over Ray actors, with checkpoints and restarts.

Each actor holds the trackers of its streams and steps them all on each
frame in one kestrix.update_batch call. Frames flow to every actor without a
barrier per frame: the driver keeps up to --in-flight frames outstanding per
actor (Ray runs one caller's calls on an actor in order, so each stream's
frames stay in order) and takes each actor's answers as they come. Every
--checkpoint-every frames an actor pickles its trackers into a checkpoint
store (itself a small actor that outlives the workers). When an actor dies,
Ray starts it again: it restores its last checkpoint, answers the frames it
is sent with how far it got, and the driver sends the frames since again.
Every stream's rows are then bit-identical to an uninterrupted
single-process run, which the example checks at the end.

    pip install ".[fleet]"
    python examples/fleet_ray.py --streams 8 --actors 2 --frames 200 --kill-after 80

Runs on a local Ray unless --address or RAY_ADDRESS names a cluster.
"""

from __future__ import annotations

import argparse
import collections
import os
import pickle
import sys
import time

import numpy as np
import ray

from kestrix_tools.runner import extra_inputs
from kestrix_tools.scene import generate


def stream_frames(stream: int, frames: int, objects: int, seed: int) -> list[dict]:
    """A camera's frames as the arrays update_arrays takes."""
    scene = generate(objects=objects, frames=frames, seed=seed + stream, embedding_dim=16,
                     camera_motion=True)
    return [
        {
            "boxes": f.det_boxes.astype(np.float32),
            "scores": f.det_scores.astype(np.float32),
            "class_ids": f.det_classes,
            "embeddings": f.embeddings,
            "camera_motion": None if f.camera_motion is None else np.asarray(f.camera_motion, np.float32),
        }
        for f in scene.frames
    ]


def call_arguments(tracker, frame: dict) -> dict:
    """update_arrays' arguments for one frame, with what the tracker's class takes."""
    name = type(tracker).__name__
    return dict(boxes=frame["boxes"], scores=frame["scores"], class_ids=frame["class_ids"],
                **extra_inputs(name, len(frame["boxes"]), frame["embeddings"], frame["camera_motion"],
                               arrays=True))


def batch_arguments(trackers: list, frames: list[dict]) -> dict:
    """update_batch's per-stream sequences for one frame of each tracker's stream."""
    calls = [call_arguments(t, f) for t, f in zip(trackers, frames)]
    return {key: [c.get(key) for c in calls]
            for key in ("boxes", "scores", "class_ids", "embeddings", "camera_motion")}


def as_bytes(arrays) -> bytes:
    """A TrackArrays as bytes, for exact comparison."""
    return b"".join(np.ascontiguousarray(a).tobytes() for a in arrays)


def step(tracker, frame: dict) -> bytes:
    """One frame through update_arrays, as bytes: the single-process reference."""
    return as_bytes(tracker.update_arrays(**call_arguments(tracker, frame)))


@ray.remote
class CheckpointStore:
    """The last checkpoint of every worker: (frame, pickled trackers)."""

    def __init__(self):
        self.checkpoints = {}

    def put(self, worker: int, frame: int, state: bytes) -> None:
        self.checkpoints[worker] = (frame, state)

    def get(self, worker: int):
        return self.checkpoints.get(worker)


@ray.remote(max_restarts=-1, max_task_retries=-1)
class Worker:
    """The trackers of some streams; frames arrive in order, all streams at once."""

    def __init__(self, worker: int, streams: list[int], tracker: str, store, every: int,
                 kill_at: int | None, threads: int):
        import kestrix

        self.worker, self.store, self.every, self.kill_at = worker, store, every, kill_at
        self.threads = threads
        self.restarted = ray.get_runtime_context().was_current_actor_reconstructed
        checkpoint = ray.get(store.get.remote(worker))
        if checkpoint is None:
            self.frame = 0  # frames done
            self.trackers = {s: getattr(kestrix, tracker)() for s in streams}
        else:
            self.frame, state = checkpoint
            self.trackers = pickle.loads(state)

    def step(self, frame: int, batch: dict[int, dict]):
        """Runs frame `frame` (1-based) of every stream in one batch call;
        returns the rows per stream, or ("behind", n) when the worker has
        done n frames and `frame` is not the next."""
        import kestrix

        if frame != self.frame + 1:
            return ("behind", self.frame)
        # The checkpoint is taken before the frame's work, so its rows, which
        # a crash may keep from reaching the driver, are always sent again.
        if self.frame > 0 and self.frame % self.every == 0:
            ray.get(self.store.put.remote(self.worker, self.frame, pickle.dumps(self.trackers)))
        streams = list(self.trackers)
        trackers = [self.trackers[s] for s in streams]
        args = batch_arguments(trackers, [batch[s] for s in streams])
        out = kestrix.update_batch(trackers, **args, threads=self.threads)
        rows = {s: as_bytes(r) for s, r in zip(streams, out)}
        self.frame = frame
        if frame == self.kill_at and not self.restarted:
            os._exit(1)  # a crash, after the work and before the answer
        return ("rows", rows)

    def restarted_once(self) -> bool:
        return self.restarted


def run_fleet(frames: list[list[dict]], actors: int, tracker: str, every: int, kill_at: int | None,
              in_flight: int, threads: int):
    """Rows per stream and frame, the number of restarts seen, and the wall time."""
    store = CheckpointStore.remote()
    owned = [[s for s in range(len(frames)) if s % actors == a] for a in range(actors)]
    workers = [
        Worker.remote(a, owned[a], tracker, store, every, kill_at if a == 0 else None, threads)
        for a in range(actors)
    ]
    ray.get([w.restarted_once.remote() for w in workers])  # all started
    count = len(frames[0])
    rows = [[None] * count for _ in frames]
    restarts = 0
    next_frame = [1] * actors  # the next frame to send to each actor
    pending = [collections.deque() for _ in range(actors)]  # (frame, answer), oldest first

    def send(a):
        while len(pending[a]) < in_flight and next_frame[a] <= count:
            t = next_frame[a]
            batch = {s: frames[s][t - 1] for s in owned[a]}
            pending[a].append((t, workers[a].step.remote(t, batch)))
            next_frame[a] += 1

    start = time.perf_counter()
    for a in range(actors):
        send(a)
    while any(pending):
        # Each actor answers its frames in order: wait for any actor's oldest.
        oldest = {pending[a][0][1]: a for a in range(actors) if pending[a]}
        ready, _ = ray.wait(list(oldest), num_returns=1)
        a = oldest[ready[0]]
        t, answer = pending[a].popleft()
        kind, value = ray.get(answer)
        if kind == "behind":
            # Restarted from a checkpoint after `value` frames: send the frames
            # since again. The answers still on their way are from before
            # (each says "behind"): they are dropped.
            restarts += 1
            assert value < t, "a worker is ahead of the driver"
            pending[a].clear()
            next_frame[a] = value + 1
        else:
            for s, b in value.items():
                if rows[s][t - 1] is not None and rows[s][t - 1] != b:
                    raise SystemExit(f"stream {s} frame {t}: the replay differs")
                rows[s][t - 1] = b
        send(a)
    return rows, restarts, time.perf_counter() - start


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--streams", type=int, default=8)
    p.add_argument("--actors", type=int, default=2)
    p.add_argument("--frames", type=int, default=200)
    p.add_argument("--objects", type=int, default=30, help="objects per frame in every stream")
    p.add_argument("--tracker", default="OCSORT")
    p.add_argument("--checkpoint-every", type=int, default=20)
    p.add_argument("--kill-after", type=int, default=None,
                   help="actor 0 dies once, right after doing this frame")
    p.add_argument("--expect-restarts", type=int, default=None,
                   help="exit with an error unless exactly this many restarts were survived")
    p.add_argument("--in-flight", type=int, default=4, help="frames outstanding per actor")
    p.add_argument("--threads", type=int, default=1,
                   help="threads of each actor's batch step (the actors already run side by side)")
    p.add_argument("--address", default=None, help="Ray cluster address (default: RAY_ADDRESS or local)")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--no-check", action="store_true", help="skip the single-process comparison")
    args = p.parse_args(argv)

    frames = [stream_frames(s, args.frames, args.objects, args.seed) for s in range(args.streams)]
    if args.address or os.environ.get("RAY_ADDRESS"):
        ray.init(address=args.address, log_to_driver=False)
    else:
        ray.init(num_cpus=max(args.actors + 1, os.cpu_count() or 1), log_to_driver=False,
                 include_dashboard=False)
    if args.kill_after is not None:
        print(f"actor 0 is killed on purpose after frame {args.kill_after}: the error lines Ray prints "
              "about a worker that died are expected", flush=True)
    try:
        rows, restarts, seconds = run_fleet(frames, args.actors, args.tracker, args.checkpoint_every,
                                            args.kill_after, args.in_flight, args.threads)
    finally:
        ray.shutdown()

    total = args.streams * args.frames
    print(f"streams: {args.streams} over {args.actors} actors, {args.frames} frames each, "
          f"{args.objects} objects per frame, {args.tracker}")
    print(f"frames per second: {total / seconds:.1f} overall, {args.frames / seconds:.1f} per stream")
    print(f"restarts survived: {restarts}"
          + (" (Ray's error lines above about the killed actor were expected)" if restarts else ""))
    status = 0
    if not args.no_check:
        import kestrix

        same = 0
        for s in range(args.streams):
            tracker = getattr(kestrix, args.tracker)()
            if [step(tracker, f) for f in frames[s]] == rows[s]:
                same += 1
        print(f"streams identical to a single-process run: {same} of {args.streams}")
        status = 0 if same == args.streams else 1
    if args.expect_restarts is not None and restarts != args.expect_restarts:
        print(f"expected {args.expect_restarts} restarts")
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
