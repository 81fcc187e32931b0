"""Lists that other threads mutate while update, update_arrays and
update_batch convert them. Without an interpreter lock a list can grow, shrink or lose the item
being read at any moment: a call must then convert some state of the list or
raise, and never crash or read freed memory. Meanwhile trackers fed lists
that nobody touches report exactly the rows of a single-threaded run."""

import os
import random
import subprocess
import sys
import sysconfig
import threading
from pathlib import Path

import numpy as np
import pytest

import kestrix

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from kestrix_tools.runner import frame_input  # noqa: E402
from kestrix_tools.scene import generate  # noqa: E402

CLASSES = ["SORT", "BYTETRACK", "OCSORT", "DEEPSORT", "DEEPOCSORT", "BOTSORT", "TRACKTRACK"]
TAKES_EMBEDDINGS = {"DEEPSORT", "DEEPOCSORT", "BOTSORT", "TRACKTRACK"}
TAKES_MOTION = {"DEEPOCSORT", "BOTSORT", "TRACKTRACK"}
# What a call may raise when the list it reads changes under it: a box or
# embedding of the wrong length, an item of the wrong type, a list that
# became shorter between its length and its item being read.
MUTATION_ERRORS = (ValueError, TypeError, IndexError)
# Calls per converting thread; CI's free-threaded job runs it longer.
CALLS = int(os.environ.get("KESTRIX_STRESS_CALLS", "60"))


def scene_inputs(seed, count):
    scene = generate(objects=30, frames=count, seed=seed, embedding_dim=8, camera_motion=True)
    return [frame_input(f.det_boxes, f.det_scores, f.det_classes, f.embeddings, f.camera_motion)
            for f in scene.frames]


def call_update(tracker, name, dets, embs, motion):
    if name not in TAKES_EMBEDDINGS:
        return tracker.update(dets)
    if name not in TAKES_MOTION:
        return tracker.update(dets, embs)
    return tracker.update(dets, embs, motion)


def call_arrays(tracker, name, a, motion):
    kwargs = {}
    if name in TAKES_EMBEDDINGS:
        kwargs["embeddings"] = a.embeddings
    if name in TAKES_MOTION:
        kwargs["camera_motion"] = motion
    out = tracker.update_arrays(a.boxes.astype(np.float32), a.scores.astype(np.float32), a.class_ids,
                                **kwargs)
    return [column.tolist() for column in out]


def call_batch(tracker, name, a, motion):
    """One stream through update_batch: the same rows as update_arrays."""
    out = kestrix.update_batch(
        [tracker], [a.boxes.astype(np.float32)], [a.scores.astype(np.float32)], [a.class_ids],
        embeddings=[a.embeddings] if name in TAKES_EMBEDDINGS else None,
        camera_motion=[motion] if name in TAKES_MOTION else None)
    return [column.tolist() for column in out[0]]


class SharedInputs:
    """One frame's lists, shared by every converting thread, and the
    mutations other threads make to them: items appended, replaced, removed,
    the lists cleared and regrown; and, undone at once, an item replaced by
    junk, a box, an embedding or the camera motion made a value longer or
    shorter. The lists are mostly valid between mutations, so that calls
    also succeed on whatever state they read."""

    def __init__(self, frame):
        self.source = frame
        self.dets = [(list(box), score, cls) for box, score, cls in frame.detections]
        self.embs = [list(e) for e in frame.embeddings]
        self.motion = list(frame.camera_motion or [1.0, 0.0, 2.0, 0.0, 1.0, -1.0])

    def mutate(self, rng):
        dets, embs, motion = self.dets, self.embs, self.motion
        k = rng.randrange(len(self.source.detections))
        box, score, cls = self.source.detections[k]
        op = rng.randrange(9)
        if op == 0:
            dets.append((list(box), score, cls))
            embs.append(list(self.source.embeddings[k]))
        elif op == 1:
            i = rng.randrange(len(dets))
            dets[i] = (list(box), score, cls)
            embs[i] = list(self.source.embeddings[k])
        elif op == 2:
            i = rng.randrange(len(dets))
            kept = dets[i]
            dets[i] = "junk"
            dets[i] = kept
        elif op == 3:
            del dets[::2], embs[::2]
        elif op == 4:
            dets.clear()
            embs.clear()
        elif op == 5:
            item = dets[rng.randrange(len(dets))]
            item[0].append(1.0)
            item[0].pop()
            item[0].pop()
            item[0].append(1.0)
        elif op == 6:
            row = embs[rng.randrange(len(embs))]
            row.append(0.5)
            row.pop()
            for j in range(len(row)):  # new float objects: the old ones are freed
                row[j] = rng.random()
        elif op == 7:
            motion.append(motion.pop())
        else:
            dets.extend((list(b), s, c) for b, s, c in self.source.detections)
            embs.extend(list(e) for e in self.source.embeddings)


def run_threads(targets):
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as exc:  # reported by the test, not lost in the thread
            errors.append(exc)

    threads = [threading.Thread(target=guarded, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


@pytest.fixture
def busy_switching():
    """With an interpreter lock, threads take turns far more often than by
    default, so that mutations land between the calls' own steps."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


@pytest.mark.parametrize("name", CLASSES)
def test_mutated_lists_never_crash_and_untouched_streams_stay_exact(name, busy_switching):
    cls = getattr(kestrix, name)
    control = scene_inputs(seed=7, count=CALLS)
    expected_update, expected_arrays = [], []
    plain, arrays = cls(), cls()
    for f in control:
        expected_update.append(call_update(plain, name, f.detections, f.embeddings, f.camera_motion))
        expected_arrays.append(call_arrays(arrays, name, f.arrays, f.camera_motion))

    shared = SharedInputs(scene_inputs(seed=8, count=1)[0])
    stop = threading.Event()
    converted = []  # calls that read some state of the shared lists without error

    def mutator(seed):
        rng = random.Random(seed)
        while not stop.is_set():
            try:
                shared.mutate(rng)
            except (IndexError, ValueError, AttributeError):
                pass  # an empty list, or the other mutator got there first
            if len(shared.dets) > 400:
                shared.dets.clear()
                shared.embs.clear()

    def converter():
        tracker = cls()
        for k in range(CALLS):
            try:
                if k % 3 == 0:
                    call_update(tracker, name, shared.dets, shared.embs, shared.motion)
                elif k % 3 == 1:
                    call_arrays(tracker, name, shared.source.arrays, shared.motion)
                else:
                    call_batch(tracker, name, shared.source.arrays, shared.motion)
                converted.append(k)
            except MUTATION_ERRORS:
                pass

    def untouched(call, expected):
        def run():
            tracker = cls()
            for f, want in zip(control, expected):
                assert call(tracker, f) == want

        return run

    mutators = [lambda s=s: mutator(s) for s in (1, 2)]
    workers = [
        converter,
        converter,
        untouched(lambda t, f: call_update(t, name, f.detections, f.embeddings, f.camera_motion),
                  expected_update),
        untouched(lambda t, f: call_arrays(t, name, f.arrays, f.camera_motion), expected_arrays),
        untouched(lambda t, f: call_batch(t, name, f.arrays, f.camera_motion), expected_arrays),
    ]
    barrier_done = threading.Barrier(len(workers), action=stop.set)

    def counted(target):
        def run():
            try:
                target()
            finally:
                barrier_done.wait()

        return run

    run_threads(mutators + [counted(w) for w in workers])
    assert converted, "no call read the shared lists without an error"


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="an interpreter with a lock keeps it")
def test_import_leaves_a_free_threaded_interpreter_without_its_lock():
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    out = subprocess.run([sys.executable, "-c", "import sys, kestrix; print(sys._is_gil_enabled())"],
                         env=env, capture_output=True, text=True, check=True)
    assert (out.stdout, out.stderr) == ("False\n", "")
