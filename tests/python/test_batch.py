"""kestrix.update_batch: many trackers stepped in one call, each on its own
frame, with the results of update_arrays on each in turn."""

import pickle
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import kestrix

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))

from kestrix_tools.runner import TRACKERS, extra_inputs  # noqa: E402
from kestrix_tools.scene import generate  # noqa: E402
from test_state import COUNTER_OFFSETS, patched, state_of  # noqa: E402

EMPTY = (np.zeros((0, 4), np.float32), np.zeros(0, np.float32), np.zeros(0, np.int64), None, None)


def stream(seed, frames=12, objects=25):
    """One camera's frames as (boxes, scores, class_ids, embeddings, motion),
    with an empty frame in the middle."""
    scene = generate(objects=objects, frames=frames, seed=seed, embedding_dim=8, camera_motion=True)
    out = [(f.det_boxes.astype(np.float32), f.det_scores.astype(np.float32), f.det_classes,
            f.embeddings, None if f.camera_motion is None else np.asarray(f.camera_motion, np.float32))
           for f in scene.frames]
    out[frames // 2] = EMPTY
    return out


def arguments(name, frame):
    """update_arrays' keyword arguments for class `name` and one frame."""
    boxes, scores, class_ids, embeddings, motion = frame
    kwargs = extra_inputs(name, len(boxes), embeddings, motion, arrays=True)
    return dict(boxes=boxes, scores=scores, class_ids=class_ids, **kwargs)


def batch_arguments(names, frames):
    """update_batch's per-stream sequences for one frame of each stream."""
    calls = [arguments(n, f) for n, f in zip(names, frames)]
    return {key: [c.get(key) for c in calls]
            for key in ("boxes", "scores", "class_ids", "embeddings", "camera_motion")}


def run_in_turn(names, streams):
    trackers = [getattr(kestrix, n)() for n in names]
    results = [[pickle.dumps(t.update_arrays(**arguments(n, s[k])))
                for t, n, s in zip(trackers, names, streams)] for k in range(len(streams[0]))]
    return results, [state_of(t) for t in trackers]


def run_batched(names, streams, threads):
    trackers = [getattr(kestrix, n)() for n in names]
    results = []
    for k in range(len(streams[0])):
        out = kestrix.update_batch(trackers, **batch_arguments(names, [s[k] for s in streams]),
                                   threads=threads)
        assert type(out) is list and all(type(r) is kestrix.TrackArrays for r in out)
        results.append([pickle.dumps(r) for r in out])
    return results, [state_of(t) for t in trackers]


@pytest.mark.parametrize("threads", [1, 2, 5])
@pytest.mark.parametrize("names", [[n] * 4 for n in TRACKERS] + [list(TRACKERS) + ["SORT"]],
                         ids=list(TRACKERS) + ["mixed"])
def test_batch_equals_update_arrays_in_turn(names, threads):
    streams = [stream(seed) for seed in range(len(names))]
    # Bit for bit: rows pickled (NaN payloads included) and the saved states.
    assert run_batched(names, streams, threads) == run_in_turn(names, streams)


def test_empty_and_degenerate_batches():
    assert kestrix.update_batch([], [], []) == []
    tracker = kestrix.SORT(min_hits=1)
    (only,) = kestrix.update_batch((tracker,), [EMPTY[0]], [EMPTY[1]], threads=8)
    assert only.track_ids.shape == (0,) and only.boxes.shape == (0, 4)
    # Sequences of any kind, and a stacked block as one entry per stream.
    boxes = np.array([[[0, 0, 10, 10]], [[50, 50, 10, 10]]], np.float32)
    out = kestrix.update_batch(iter([tracker, kestrix.SORT(min_hits=1)]), boxes,
                               np.array([[0.9], [0.8]], np.float32))
    assert [r.boxes.tolist() for r in out] == [[[0, 0, 10, 10]], [[50, 50, 10, 10]]]


SIGNALLING = np.array([0x7F800001], np.uint32).view(np.float32)[0]


@pytest.mark.parametrize("name", ["BYTETRACK", "OCSORT"])
@pytest.mark.parametrize("where", [None, ("scores", 0), ("scores", 6), ("boxes", (0, 0)),
                                   ("boxes", (6, 3)), ("boxes", (4, 1))],
                         ids=["none", "first score", "last score", "first box value",
                              "last box value", "box value after a block of four"])
def test_float32_blocks_copied_as_they_are_equal_the_item_by_item_read(name, where):
    # A C-contiguous float32 block is copied straight when it holds no
    # signalling NaN; a strided view of the same values is read item by
    # item, quieting each. Both must give the same rows and states.
    base = np.array([[60.0 * i, 10.0 * i, 40, 80] for i in range(7)], np.float32)
    frames = [(base + 3 * t, np.linspace(0.3, 0.9, 7, dtype=np.float32), np.zeros(7, np.int64))
              for t in range(3)]
    if where is not None:
        key, index = where
        for frame in frames:
            (frame[1] if key == "scores" else frame[0])[index] = SIGNALLING

    def strided(a):
        return np.repeat(a, 2, axis=0)[::2]

    outs = []
    for view in (lambda a: a, strided):
        trackers = [getattr(kestrix, name)(), kestrix.SORT(min_hits=1)]
        rows = [[pickle.dumps(r) for r in kestrix.update_batch(
            trackers, [view(boxes)] * 2, [view(scores)] * 2, [class_ids] * 2)]
            for boxes, scores, class_ids in frames]
        outs.append((rows, [state_of(t) for t in trackers]))
    assert outs[0] == outs[1]


CLASS_IDS = [-(2**63), 2**63 - 1, 0, -1, 7, 2**40 + 3, 5]


@pytest.mark.parametrize("layout", [
    lambda c: np.repeat(c, 2)[::2],                                    # strided
    lambda c: c[::-1].copy()[::-1],                                    # negative stride
    lambda c: c.astype(">i8"),                                         # other byte order
    lambda c: np.frombuffer(b"\0" + c.tobytes(), np.int64, offset=1),  # unaligned block
    memoryview,                                                        # another exporter
], ids=["strided", "reversed", "big-endian", "unaligned", "memoryview"])
def test_int64_class_id_blocks_read_in_place_equal_the_item_by_item_read(layout):
    # A native int64 block is copied straight into the frame; other layouts
    # of the same values are read item by item. Both give update's rows.
    boxes = np.array([[60.0 * i, 10.0 * i, 40, 80] for i in range(7)], np.float32)
    scores = np.linspace(0.3, 0.9, 7, dtype=np.float32)
    rows = kestrix.SORT(min_hits=1).update(
        [(b, s, c) for b, s, c in zip(boxes.tolist(), scores.tolist(), CLASS_IDS)])
    assert sorted(r[3] for r in rows) == sorted(CLASS_IDS)
    given = layout(np.array(CLASS_IDS, np.int64))
    (out,) = kestrix.update_batch([kestrix.SORT(min_hits=1)], [boxes], [scores], [given])
    assert out.class_ids.tolist() == [r[3] for r in rows]
    assert out.track_ids.tolist() == [r[0] for r in rows]
    (one,) = kestrix.update_batch([kestrix.SORT(min_hits=1)], [boxes[:1]], [scores[:1]],
                                  [layout(np.array(CLASS_IDS[:1], np.int64))])
    assert one.class_ids.tolist() == CLASS_IDS[:1]


def good_batch():
    names = ["SORT", "DEEPSORT", "BOTSORT", "BYTETRACK"]
    trackers = [getattr(kestrix, n)() for n in names]
    frames = [s[0] for s in (stream(seed) for seed in range(4))]
    for _ in range(3):  # some tracks to lose
        kestrix.update_batch(trackers, **batch_arguments(names, frames))
    return trackers, batch_arguments(names, frames)


def replaced(args, key, stream_index, value):
    entries = list(args[key]) if args[key] is not None else [None] * len(args["boxes"])
    entries[stream_index] = value
    return {**args, key: entries}


# (change to the good arguments, error, message, note)
INVALID = {
    "boxes shape": (lambda t, a: (t, replaced(a, "boxes", 3, np.zeros((2, 5), np.float32))),
                    ValueError, r"shape \(N, 4\)", "while processing 'boxes' of stream 3"),
    "scores length": (lambda t, a: (t, replaced(a, "scores", 2, a["scores"][2][:-1])),
                      ValueError, "scores", "while processing 'scores' of stream 2"),
    "class id not whole": (lambda t, a: (t, replaced(a, "class_ids", 0, np.full(len(a["boxes"][0]), 0.5))),
                           ValueError, "not a whole number", "while processing 'class_ids' of stream 0"),
    "embeddings missing": (lambda t, a: (t, replaced(a, "embeddings", 1, None)),
                           TypeError, "requires embeddings", "while processing 'embeddings' of stream 1"),
    "embeddings not taken": (lambda t, a: (t, replaced(a, "embeddings", 0, np.ones((len(a["boxes"][0]), 2)))),
                             TypeError, "takes no embeddings", "while processing 'embeddings' of stream 0"),
    "camera motion shape": (lambda t, a: (t, replaced(a, "camera_motion", 2, np.zeros(5, np.float32))),
                            ValueError, "shape", "while processing 'camera_motion' of stream 2"),
    "not a tracker": (lambda t, a: (t[:3] + [object()], a), TypeError, "expected a kestrix tracker",
                      "while processing 'trackers' of stream 3"),
    "tracker twice": (lambda t, a: (t[:3] + [t[1]], a), ValueError,
                      "tracker of stream 1 is also the tracker of stream 3",
                      "while processing 'trackers' of stream 3"),
    "too few boxes": (lambda t, a: (t, {**a, "boxes": a["boxes"][:3]}), ValueError,
                      r"expected 4 entries in 'boxes' \(one per tracker\), got 3", None),
    "scores not a sequence": (lambda t, a: (t, {**a, "scores": 3.0}), TypeError, "not iterable", "while processing 'scores'"),
    "threads zero": (lambda t, a: (t, {**a, "threads": 0}), ValueError, "at least 1", "while processing 'threads'"),
    "threads not an int": (lambda t, a: (t, {**a, "threads": 2.0}), TypeError, "int or None",
                           "while processing 'threads'"),
}


@pytest.mark.parametrize("case", INVALID)
def test_an_invalid_stream_anywhere_steps_no_tracker(case):
    trackers, args = good_batch()
    before = [state_of(t) for t in trackers]
    change, error, message, note = INVALID[case]
    bad_trackers, bad_args = change(trackers, args)
    with pytest.raises(error, match=message) as info:
        kestrix.update_batch(bad_trackers, **bad_args)
    assert getattr(info.value, "__notes__", []) == ([note] if note else [])
    assert [state_of(t) for t in trackers] == before
    # The trackers are free again and step as before.
    kestrix.update_batch(trackers, **args)


@pytest.mark.parametrize("name", COUNTER_OFFSETS)
def test_a_tracker_out_of_ids_steps_no_tracker(name):
    fresh = state_of(getattr(kestrix, name)())
    spent = kestrix._restore(patched(fresh, len(fresh) + COUNTER_OFFSETS[name]["next_id"], "<Q", 2**63))
    other = kestrix.SORT()
    frame = stream(1)[0]
    with pytest.raises(ValueError, match="track ids exhausted") as info:
        kestrix.update_batch([other, spent], **batch_arguments(["SORT", name], [frame, frame]))
    assert info.value.__notes__ == ["while processing 'boxes' of stream 1"]
    assert state_of(other) == state_of(kestrix.SORT())


def test_a_tracker_busy_in_another_thread_is_waited_for():
    busy, free = kestrix.SORT(min_hits=1), kestrix.SORT(min_hits=1)
    events = []
    box = np.array([[100, 0, 10, 10]], np.float32)

    def batch():
        out = kestrix.update_batch([free, busy], [box, box], [np.ones(1, np.float32)] * 2, threads=2)
        events.append(("batch done", [r.track_ids.tolist() for r in out]))

    class Slow:
        def __float__(self):
            # Inside busy's update, holding its lock: the batch must wait.
            Slow.thread = threading.Thread(target=batch)
            Slow.thread.start()
            time.sleep(0.2)
            events.append(("holder done", None))
            return 0.9

    busy.update([([0, 0, 10, 10], Slow(), 0)])
    Slow.thread.join()
    assert events == [("holder done", None), ("batch done", [[1], [2]])]


def test_batches_sharing_trackers_in_opposite_orders_finish():
    # The same frame every time: any interleaving of the calls gives each
    # tracker the same sequence, so the states are known.
    trackers = [kestrix.OCSORT() for _ in range(6)]
    frame = stream(3)[0][:2]
    rounds = 60

    def loop(order):
        for _ in range(rounds):
            kestrix.update_batch(order, [frame[0]] * len(order), [frame[1]] * len(order), threads=2)

    threads = [threading.Thread(target=loop, args=(order,))
               for order in (trackers, trackers[::-1], trackers[1::2])]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    twice, once = kestrix.OCSORT(), kestrix.OCSORT()
    for _ in range(2 * rounds):
        twice.update_arrays(*frame)
    for _ in range(3 * rounds):
        once.update_arrays(*frame)
    assert [state_of(t) for t in trackers] == [state_of(once) if k % 2 else state_of(twice)
                                               for k in range(6)]


def test_a_hook_reentering_a_tracker_of_the_batch_is_refused():
    tracker = kestrix.BOTSORT()
    seen = []

    class Hook:
        def __float__(self):
            try:
                tracker.update([])
            except RuntimeError as e:
                seen.append(str(e))
            return 0.0

    motion = [1.0, Hook(), 0.0, 0.0, 1.0, 0.0]
    kestrix.update_batch([tracker], [EMPTY[0]], [EMPTY[1]], camera_motion=[motion])
    assert seen == ["Already borrowed"]


POOL_SCRIPT = textwrap.dedent("""
    import os, pickle, sys
    import numpy as np
    import kestrix

    boxes = [np.array([[10.0 * k, 0, 10, 10]], np.float32) for k in range(8)]
    scores = [np.ones(1, np.float32)] * 8

    def batch():
        trackers = [kestrix.SORT(min_hits=1) for _ in range(8)]
        return pickle.dumps(kestrix.update_batch(trackers, boxes, scores, threads=4))

    expected = batch()  # starts the pool's threads
    pid = os.fork()
    if pid == 0:
        # The parent's helper threads do not exist here: a new pool serves.
        os._exit(0 if batch() == expected and batch() == expected else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    assert batch() == expected
    print("ok")
    # The interpreter then exits with the pool idle.
""")


def test_the_pool_serves_a_forked_child_and_lets_the_interpreter_exit():
    done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", POOL_SCRIPT],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")


ARRAYS_SCRIPT = textwrap.dedent("""
    import sys
    import numpy as np
    if sys.argv[1] == "numpy.empty":  # numpy's table of C functions out of reach
        for name in ("numpy._core._multiarray_umath", "numpy.core._multiarray_umath"):
            module = sys.modules.get(name)
            if module is not None and hasattr(module, "_ARRAY_API"):
                del module._ARRAY_API
    import kestrix

    def described(result):
        return [(type(a).__name__, a.dtype.str, a.shape, a.base is None, a.flags.owndata,
                 a.flags.writeable, a.flags.c_contiguous, a.flags.aligned, a.tobytes().hex())
                for a in result]

    boxes = np.array([[60.0 * i, 10.0 * i, 40, 80] for i in range(5)], np.float32)
    scores = np.linspace(0.3, 0.9, 5, dtype=np.float32)
    trackers = [kestrix.OCSORT(min_hits=1), kestrix.SORT(min_hits=1)]
    out = []
    for t in range(3):
        out += [described(r) for r in kestrix.update_batch(trackers, [boxes + t, boxes[:0]],
                                                           [scores, scores[:0]])]
        out.append(described(trackers[0].update_arrays(boxes[:2] + t, scores[:2])))
        out.append(described(trackers[0].tracks()))
    print(out)
""")


def test_arrays_made_by_numpys_constructor_equal_those_of_numpy_empty():
    # Results are made through numpy's C table where numpy publishes it, and
    # by calling numpy.empty where it does not: the same arrays either way.
    outs = [subprocess.run([sys.executable, "-c", ARRAYS_SCRIPT, way], capture_output=True,
                           text=True, timeout=60) for way in ("table", "numpy.empty")]
    assert [(o.returncode, o.stderr) for o in outs] == [(0, "")] * 2
    assert outs[0].stdout == outs[1].stdout
    assert "'<i8', (0,)" in outs[0].stdout and "'<f4', (5, 4)" in outs[0].stdout


EXIT_SCRIPT = textwrap.dedent("""
    import sys, threading, time
    import numpy as np
    import kestrix

    rng = np.random.default_rng(0)
    boxes = [rng.uniform(0, 2000, (300, 4)).astype(np.float32) for _ in range(8)]
    scores = [rng.uniform(0.5, 1, 300).astype(np.float32) for _ in range(8)]
    trackers = [kestrix.OCSORT() for _ in range(8)]

    def loop():
        while True:
            if sys.argv[1] == "update_batch":
                kestrix.update_batch(trackers, boxes, scores, threads=2)
            else:
                for t, b, s in zip(trackers, boxes, scores):
                    t.update_arrays(b, s)

    for _ in range(3):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.3)
    print("ok")
""")


@pytest.mark.parametrize("call", ["update_batch", "update_arrays"])
def test_the_interpreter_exits_while_daemon_threads_are_inside_calls(call):
    # Threads that cannot take the interpreter lock back at exit stay parked
    # instead of being unwound through the call (which aborted the process).
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, call], capture_output=True,
                              text=True, timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")


def test_signature_and_docstring():
    assert kestrix.update_batch.__text_signature__ == (
        "(trackers, boxes, scores, class_ids=None, embeddings=None, camera_motion=None, threads=None)")
    assert "while processing 'boxes' of\nstream 7" in kestrix.update_batch.__doc__
