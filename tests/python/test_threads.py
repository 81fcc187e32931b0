"""Trackers stepped from several threads: each tracker's rows are those of a
single-threaded run, calls on one tracker wait for each other, and re-entry
from the calling thread is refused."""

import copy
import pickle
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import kestrix

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from kestrix_tools.runner import frame_input  # noqa: E402
from kestrix_tools.scene import generate  # noqa: E402

CLASSES = ["BYTETRACK", "SORT", "DEEPSORT", "OCSORT", "DEEPOCSORT", "BOTSORT", "TRACKTRACK"]


def scene_frames(seed, count=40, objects=60):
    scene = generate(objects=objects, frames=count, seed=seed, embedding_dim=8, camera_motion=True)
    return scene.frames


def step(tracker, fr, arrays):
    """One frame through update or update_arrays; rows as plain tuples."""
    name = type(tracker).__name__
    if arrays:
        kwargs = {}
        if name != "SORT" and name not in ("OCSORT", "BYTETRACK"):
            kwargs["embeddings"] = fr.embeddings
        if name in ("BOTSORT", "DEEPOCSORT", "TRACKTRACK") and fr.camera_motion is not None:
            kwargs["camera_motion"] = np.asarray(fr.camera_motion, np.float32)
        out = tracker.update_arrays(fr.det_boxes.astype(np.float32), fr.det_scores.astype(np.float32),
                                    fr.det_classes, **kwargs)
        return pickle.dumps(out)
    f = frame_input(fr.det_boxes, fr.det_scores, fr.det_classes, fr.embeddings, fr.camera_motion)
    if name in ("SORT", "OCSORT", "BYTETRACK"):
        return tracker.update(f.detections)
    if name == "DEEPSORT":
        return tracker.update(f.detections, f.embeddings)
    return tracker.update(f.detections, f.embeddings, f.camera_motion)


@pytest.mark.parametrize("arrays", [False, True], ids=["update", "update_arrays"])
@pytest.mark.parametrize("name", CLASSES)
def test_threads_on_different_trackers_give_single_threaded_rows(name, arrays):
    streams = [scene_frames(seed) for seed in (1, 2, 3)]
    cls = getattr(kestrix, name)
    expected = []
    for frames in streams:
        tracker = cls()
        expected.append([step(tracker, fr, arrays) for fr in frames])

    results = [None] * len(streams)
    start = threading.Barrier(len(streams))

    def worker(k):
        tracker = cls()
        start.wait()
        results[k] = [step(tracker, fr, arrays) for fr in streams[k]]

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(len(streams))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == expected


def test_more_threads_than_the_lock_wait_follows():
    """Threads that call kestrix are followed between calls while they live, up
    to a fixed number at once; threads beyond it, and threads started after
    others ended, step their trackers just the same."""
    frames = scene_frames(4, count=8, objects=20)
    tracker = kestrix.SORT()
    expected = [step(tracker, fr, True) for fr in frames]
    for wave in range(2):
        results = {}
        start = threading.Barrier(80)

        def worker(k):
            tracker = kestrix.SORT()
            start.wait()
            results[k] = [step(tracker, fr, True) for fr in frames]

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(80)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(results) == 80 and all(rows == expected for rows in results.values())


class Recorded:
    """A score that notes, while it is converted, which call is converting it:
    conversion runs under the tracker's lock, so the notes give the order in
    which the calls held the lock."""

    def __init__(self, value, label, order):
        self.value, self.label, self.order = value, label, order

    def __float__(self):
        self.order.append(self.label)
        return self.value


@pytest.mark.parametrize("name", ["SORT", "OCSORT", "TRACKTRACK"])
def test_threads_hammering_one_tracker_match_a_replay_in_lock_order(name):
    streams = [scene_frames(seed, count=30, objects=200) for seed in (4, 5)]
    inputs = {}
    for k, frames in enumerate(streams):
        for i, fr in enumerate(frames):
            f = frame_input(fr.det_boxes, fr.det_scores, fr.det_classes)
            inputs[(k, i)] = f.detections
    tracker = getattr(kestrix, name)(min_hits=1)
    order, got = [], {}

    def worker(k):
        for i in range(len(streams[k])):
            dets = inputs[(k, i)]
            # Only the first score records, so each call notes itself once.
            first = [(dets[0][0], Recorded(dets[0][1], (k, i), order), dets[0][2])] if dets else []
            got[(k, i)] = tracker.update(first + dets[1:])

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert sorted(order) == sorted(inputs)
    replay = getattr(kestrix, name)(min_hits=1)
    for key in order:
        assert replay.update(inputs[key]) == got[key], key
    assert pickle.dumps(replay) == pickle.dumps(tracker)


def test_call_from_another_thread_waits_for_the_holder():
    tracker = kestrix.SORT(min_hits=1)
    events = []

    def other():
        rows = tracker.update([([100, 0, 10, 10], 0.9, 0)])
        events.append(("other done", rows))

    class Slow:
        def __float__(self):
            # Holding the lock: the other thread's call must wait for us.
            thread = threading.Thread(target=other)
            thread.start()
            events.append(("thread started", None))
            time.sleep(0.2)
            events.append(("holder done", None))
            Slow.thread = thread
            return 0.9

    first = tracker.update([([0, 0, 10, 10], Slow(), 0)])
    Slow.thread.join()
    assert [e[0] for e in events] == ["thread started", "holder done", "other done"]
    assert first == [(1, [0.0, 0.0, 10.0, 10.0], pytest.approx(0.9), 0, 0)]
    assert events[-1][1] == [(2, [100.0, 0.0, 10.0, 10.0], pytest.approx(0.9), 0, 0)]


def test_tracks_from_another_thread_waits_for_the_step():
    tracker = kestrix.SORT(min_hits=1)
    seen = []

    class Slow:
        def __float__(self):
            # Inside the step: the other thread's snapshot must come after it.
            Slow.thread = threading.Thread(target=lambda: seen.append(tracker.tracks().track_ids.tolist()))
            Slow.thread.start()
            time.sleep(0.2)
            seen.append("holder done")
            return 0.9

    tracker.update([([0, 0, 10, 10], Slow(), 0)])
    Slow.thread.join()
    assert seen == ["holder done", [1]]


REENTRANT_CALLS = {
    "update": lambda t: t.update([]),
    "update_arrays": lambda t: t.update_arrays(np.zeros((0, 4), np.float32), np.zeros(0, np.float32),
                                               np.zeros(0, np.int64)),
    "reset": lambda t: t.reset(),
    "tracks": lambda t: t.tracks(),
    "pickle": pickle.dumps,
    "deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("call", REENTRANT_CALLS)
def test_reentry_from_a_hook_is_refused(call):
    tracker = kestrix.SORT(min_hits=1)
    seen = []

    class Reenter:
        def __float__(self):
            try:
                REENTRANT_CALLS[call](tracker)
            except RuntimeError as e:
                seen.append(str(e))
            return 1.0

    rows = tracker.update([([0, 0, Reenter(), 5], 0.5, 1)])
    assert seen == ["Already borrowed"]
    assert rows[0][0] == 1
    assert pickle.loads(pickle.dumps(tracker)).update([([0, 0, 1, 5], 0.5, 1)])[0][0] == 1


@pytest.mark.parametrize("arrays", [False, True], ids=["update", "update_arrays"])
def test_other_threads_run_python_while_a_tracker_steps(arrays):
    # The spinner gives the interpreter lock back on every turn, and with a
    # long switch interval nothing takes it from the main thread: the counter
    # moves during a call only if the call releases the lock.
    rng = np.random.default_rng(0)
    n = 800
    boxes = np.c_[rng.uniform(0, 3000, (n, 2)), rng.uniform(20, 60, (n, 2))].astype(np.float32)
    scores = rng.uniform(0.5, 1, n).astype(np.float32)
    embeddings = rng.normal(size=(n, 64)).astype(np.float32)
    tracker = kestrix.DEEPSORT(n_init=1)

    def call(i):
        if arrays:
            return tracker.update_arrays(boxes + i, scores, None, embeddings)
        dets = [(b, s, 0) for b, s in zip((boxes + i).tolist(), scores.tolist())]
        return tracker.update(dets, embeddings.tolist())

    for i in range(3):
        call(i)  # confirmed tracks: the appearance cascade runs from now on
    counter, stop = [0], threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        moved = []
        for i in range(3, 8):
            before = counter[0]
            call(i)
            moved.append(counter[0] - before)
    finally:
        stop.set()
        spinner.join()
        sys.setswitchinterval(interval)
    assert max(moved) > 0
