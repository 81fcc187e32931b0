"""update_arrays: the array path beside update, on every class."""

import array
import ctypes
import importlib.util
import inspect
import subprocess
import sys
import types
from pathlib import Path

import numpy as np
import pytest

import kestrix

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from kestrix_tools.scene import generate  # noqa: E402

CLASSES = ["SORT", "BYTETRACK", "OCSORT", "BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK"]
MOTION_CLASSES = {"BOTSORT", "DEEPOCSORT", "TRACKTRACK"}
EMBEDDING_CLASSES = MOTION_CLASSES | {"DEEPSORT"}


def list_call(tracker, name, boxes, scores, class_ids, embeddings=None, camera_motion=None):
    """The same frame through update, as the lists a user would build from the arrays."""
    dets = list(zip(np.asarray(boxes).tolist(), np.asarray(scores).tolist(), np.asarray(class_ids).tolist()))
    if name not in EMBEDDING_CLASSES:
        return tracker.update(dets)
    embs = [] if embeddings is None else np.asarray(embeddings).tolist()
    if name == "DEEPSORT":
        return tracker.update(dets, embs)
    motion = None if camera_motion is None else np.asarray(camera_motion).ravel().tolist()
    return tracker.update(dets, embs, motion)


def rows_as_arrays(rows):
    """update's rows in update_arrays' layout; floats narrowed back exactly to their single values."""
    return (
        np.array([r[0] for r in rows], np.int64),
        np.array([r[1] for r in rows], np.float64).reshape(-1, 4).astype(np.float32),
        np.array([r[2] for r in rows], np.float64).astype(np.float32),
        np.array([r[3] for r in rows], np.int64),
        np.array([-1 if r[4] is None else r[4] for r in rows], np.int64),
    )


def assert_same_bits(result, rows):
    expected = rows_as_arrays(rows)
    assert len(result) == 5
    for got, want in zip(result, expected):
        assert got.dtype == want.dtype and got.shape == want.shape
        assert got.tobytes() == want.tobytes()  # bit for bit: NaN, -0.0 and infinities included


# ---- the same rows through both paths ------------------------------------------


def _layout(a, kind):
    """The same values in another memory layout or item type."""
    if kind == "f64":
        return np.asarray(a, np.float64)
    if kind == "f32":
        return np.ascontiguousarray(a, np.float32)
    if kind == "fortran":
        return np.asfortranarray(a, np.float32)
    if kind == "strided":  # every other column of a wider block
        wide = np.zeros((a.shape[0], 2 * a.shape[1]), np.float32)
        wide[:, ::2] = a
        return wide[:, ::2]
    if kind == "reversed":  # negative strides
        return np.ascontiguousarray(a[::-1], np.float64)[::-1]
    if kind == "big-endian":
        return np.asarray(a, ">f8")
    if kind == "unaligned":  # float32 items one byte off their alignment
        out = np.zeros(a.size * 4 + 1, np.uint8)[1:].view(np.float32).reshape(a.shape)
        out[...] = a
        return out
    raise AssertionError(kind)


LAYOUTS = ["f64", "f32", "fortran", "strided", "reversed", "big-endian", "unaligned"]
INT_TYPES = [np.int64, np.int8, np.uint16, np.int32, np.dtype(">i4"), np.uint64]


def awkward_frames(seed, objects=30, frames=36):
    """A generated crowd with camera motion, made awkward: gaps, NaN and infinite values,
    -0.0, float64 values that round (ties included), embeddings of mixed norms, and every
    layout and item type the arrays may come in."""
    rng = np.random.default_rng(seed)
    scene = generate(objects=objects, frames=frames, seed=seed, camera_motion=True, classes=3, embedding_dim=16)
    for i, f in enumerate(scene.frames):
        boxes, scores, emb = f.det_boxes.copy(), f.det_scores.copy(), f.embeddings.copy()
        classes = f.det_classes.copy()
        if rng.random() < 0.12:  # a gap: nothing detected
            keep = np.zeros(len(boxes), bool)
        else:
            keep = rng.random(len(boxes)) < 0.9
        boxes, scores, emb, classes = boxes[keep], scores[keep], emb[keep], classes[keep]
        n = len(boxes)
        odd = rng.random(boxes.shape)
        boxes[odd < 0.01] = np.nan
        boxes[(odd >= 0.01) & (odd < 0.014)] = np.inf
        boxes[(odd >= 0.014) & (odd < 0.018)] = -np.inf
        boxes[:, :2][(odd[:, :2] >= 0.018) & (odd[:, :2] < 0.04)] = -0.0
        ties = rng.random(n) < 0.2  # exactly half-way between two single-precision values
        x32 = boxes[ties, 0].astype(np.float32)
        boxes[ties, 0] = x32.astype(np.float64) + np.spacing(x32).astype(np.float64) / 2
        scores[rng.random(n) < 0.03] = np.nan
        scores[rng.random(n) < 0.03] = -0.0
        emb *= rng.choice([1.0, 1e-3, 40.0, 0.0], n)[:, None].astype(np.float32)
        motion = f.camera_motion
        if motion is not None:
            motion = np.array(motion)
            if rng.random() < 0.3:
                motion = None
            elif rng.random() < 0.5:
                motion = motion.reshape(2, 3)
        yield (
            _layout(boxes, LAYOUTS[i % len(LAYOUTS)]),
            _layout(scores[:, None], LAYOUTS[(i + 1) % len(LAYOUTS)])[:, 0],
            classes.astype(INT_TYPES[i % len(INT_TYPES)]),
            _layout(emb, LAYOUTS[(i + 2) % len(LAYOUTS)]) if i % 7 != 3 else None,
            motion,
        )


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("name", CLASSES)
def test_arrays_give_the_rows_of_update(name, seed):
    by_lists, by_arrays = getattr(kestrix, name)(), getattr(kestrix, name)()
    reported = 0
    for boxes, scores, classes, emb, motion in awkward_frames(seed):
        if name == "DEEPSORT" and emb is None:
            emb = np.zeros((len(boxes), 3), np.float32)
        kwargs = {"class_ids": classes}
        if name in EMBEDDING_CLASSES:
            kwargs["embeddings"] = emb
        if name in MOTION_CLASSES:
            kwargs["camera_motion"] = motion
        rows = list_call(by_lists, name, boxes, scores, classes, emb, motion)
        assert_same_bits(by_arrays.update_arrays(boxes, scores, **kwargs), rows)
        reported += len(rows)
    assert reported > 100  # the scene is not trivially empty


# ---- accepted inputs ---------------------------------------------------------

BOXES = np.array([[10.0, 20.0, 30.0, 60.0], [100.1, 50.0, 25.0, 50.0], [-0.0, 300.0, 40.0, 80.0]])
SCORES = np.array([0.9, 0.85, 0.8])
CLASS_IDS = np.array([2, -1, 7])


def _ctypes_boxes(a):
    block = (ctypes.c_float * 4 * len(a))()
    for i, row in enumerate(a):
        block[i][:] = row.tolist()
    return block


ACCEPTED = [
    # (boxes, scores, class_ids) as other exporters
    ("memoryview", memoryview(BOXES), memoryview(SCORES), memoryview(CLASS_IDS)),
    ("array.array", memoryview(array.array("f", BOXES.ravel())).cast("B").cast("f", [3, 4]),
     array.array("d", SCORES), array.array("b", CLASS_IDS)),
    ("ctypes", _ctypes_boxes(BOXES), (ctypes.c_double * 3)(*SCORES), (ctypes.c_longlong * 3)(*CLASS_IDS)),
    ("broadcast", BOXES, np.broadcast_to(np.float32(0.75), (3,)), np.broadcast_to(np.int8(4), (3,))),
    ("uint64", BOXES, SCORES, CLASS_IDS.astype(np.int64).clip(0).astype(np.uint64)),
]


@pytest.mark.parametrize("label,boxes,scores,class_ids", ACCEPTED, ids=[a[0] for a in ACCEPTED])
def test_any_buffer_exporter_is_read_like_its_values(label, boxes, scores, class_ids):
    values = [np.asarray(memoryview(x)).tolist() for x in (boxes, scores, class_ids)]
    rows = kestrix.SORT(min_hits=1).update(list(zip(*values)))
    assert_same_bits(kestrix.SORT(min_hits=1).update_arrays(boxes, scores, class_ids), rows)


@pytest.mark.parametrize(
    "classes, expected",
    [
        (np.array([0.0, 2.0, -1.0], np.float32), [0, 2, -1]),  # a detector's class numbers
        (np.array([3.0, 16777217.0, -0.0]), [3, 16777217, 0]),  # float64 taken exactly, not via float32
        (np.array([-(2.0**63), 2.0**62, 1.0]), [-(2**63), 2**62, 1]),  # both ends of the range
        (np.array([5.0, 6.0, 7.0], ">f8")[::-1], [7, 6, 5]),  # any layout and byte order
    ],
)
def test_float_class_ids_with_whole_values_are_taken_exactly(classes, expected):
    result = kestrix.SORT(min_hits=1).update_arrays(BOXES, SCORES, classes)
    assert result.class_ids.tolist() == expected


def test_class_ids_default_to_zero_and_motion_takes_three_forms():
    motion = [1.01, 0.002, 3.5, -0.002, 0.99, -1.25]
    results = []
    for form in (motion, np.array(motion), np.array(motion, np.float32).reshape(2, 3), tuple(motion)):
        tracker = kestrix.BOTSORT(det_thresh=0.1)
        tracker.update_arrays(BOXES, SCORES)
        results.append(tracker.update_arrays(BOXES + 2, SCORES, camera_motion=form))
    reference = kestrix.BOTSORT(det_thresh=0.1)
    reference.update([(b, s, 0) for b, s in zip(BOXES.tolist(), SCORES.tolist())])
    rows = reference.update([(b, s, 0) for b, s in zip((BOXES + 2).tolist(), SCORES.tolist())], [], motion)
    assert rows and all(r[3] == 0 for r in rows)
    for r in results:
        assert_same_bits(r, rows)


# ---- the result ----------------------------------------------------------------


def test_result_is_a_named_tuple_of_owned_arrays():
    tracker = kestrix.SORT(min_hits=1)
    first = tracker.update_arrays(BOXES, SCORES, CLASS_IDS)
    assert type(first) is kestrix.TrackArrays and kestrix.TrackArrays.__module__ == "kestrix"
    track_ids, boxes, scores, class_ids, det_indices = first
    assert (first.track_ids, first.boxes, first.scores, first.class_ids, first.det_indices) == tuple(first)
    assert [a.dtype for a in first] == [np.int64, np.float32, np.float32, np.int64, np.int64]
    assert boxes.shape == (3, 4) and track_ids.tolist() == [1, 2, 3] and det_indices.tolist() == [0, 1, 2]
    assert class_ids.tolist() == [2, -1, 7] and scores.tolist() == np.float32(SCORES).tolist()
    assert all(a.flags.owndata and a.flags.writeable and a.flags.c_contiguous for a in first)
    snapshot = [a.copy() for a in first]
    second = tracker.update_arrays(BOXES[:1] + 1, SCORES[:1])
    assert second.track_ids.tolist() == [1]
    for a, b in zip(first, snapshot):  # nothing of the first result is reused
        assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("name", CLASSES)
def test_empty_frame(name):
    emb = np.zeros((0, 8), np.float32) if name == "DEEPSORT" else None
    result = getattr(kestrix, name)().update_arrays(np.zeros((0, 4)), np.zeros(0), embeddings=emb)
    assert [a.shape for a in result] == [(0,), (0, 4), (0,), (0,), (0,)]


@pytest.mark.parametrize(
    "call, method",
    [("t.update_arrays(memoryview(b''), memoryview(b''))", "update_arrays"), ("t.tracks()", "tracks")],
)
def test_without_numpy_the_call_says_numpy_is_needed(call, method):
    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "import kestrix\n"
        "t = kestrix.SORT(min_hits=1)\n"
        "try:\n"
        f"    {call}\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e, type(e.__cause__).__name__)\n"
        "print(t.update([([0, 0, 1, 1], 0.5, 0)])[0][0])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out == f"ImportError numpy is needed for {method} ModuleNotFoundError\n1\n"


class Refused(Exception):
    pass


def test_arrays_come_from_the_numpy_the_module_finds():
    # A module that finds another module under numpy's name makes its arrays
    # with that module's empty, even with the real numpy loaded beside it.
    def empty(shape, dtype):
        raise Refused(shape)

    stand_in = types.ModuleType("numpy")
    stand_in.dtype, stand_in.empty = np.dtype, empty
    module = importlib.util.module_from_spec(kestrix.__spec__)
    kestrix.__spec__.loader.exec_module(module)
    tracker = module.SORT(min_hits=1)
    kept, sys.modules["numpy"] = sys.modules["numpy"], stand_in
    try:
        with pytest.raises(Refused):
            tracker.update_arrays(BOXES[:2], SCORES[:2])
        with pytest.raises(Refused):
            tracker.tracks()
    finally:
        sys.modules["numpy"] = kept


# ---- errors --------------------------------------------------------------------

N2 = {"boxes": BOXES[:2], "scores": SCORES[:2]}
EMB2 = np.ones((2, 8), np.float32)

ERRORS = [
    # (class, arguments replacing N2's, exception, message, note or None for binding errors)
    ("SORT", {"boxes": [[0, 0, 1, 1]]}, TypeError, "expected an array (an object with the buffer protocol), got 'list'", "boxes"),
    ("SORT", {"boxes": None}, TypeError, "expected an array (an object with the buffer protocol), got None", "boxes"),
    ("SORT", {"boxes": np.zeros(8)}, ValueError, "expected an array of shape (N, 4), got shape (8,)", "boxes"),
    ("SORT", {"boxes": np.zeros((2, 3))}, ValueError, "expected an array of shape (N, 4), got shape (2, 3)", "boxes"),
    ("SORT", {"boxes": np.zeros((2, 4, 1))}, ValueError, "expected an array of shape (N, 4), got shape (2, 4, 1)", "boxes"),
    ("SORT", {"boxes": np.zeros((2, 4), complex)}, TypeError, "expected float32 or float64 items, got format 'Zd' (16 bytes each)", "boxes"),
    ("SORT", {"boxes": np.zeros((2, 4), object)}, TypeError, "expected float32 or float64 items, got format 'O' (8 bytes each)", "boxes"),
    ("SORT", {"boxes": np.zeros((2, 4), bool)}, TypeError, "expected float32 or float64 items, got format '?' (1 bytes each)", "boxes"),
    ("SORT", {"boxes": np.zeros((2, 4), "U3")}, TypeError, "expected float32 or float64 items, got format '3w' (12 bytes each)", "boxes"),
    ("SORT", {"boxes": np.zeros((2, 4), np.float16)}, TypeError, "expected float32 or float64 items, got format 'e' (2 bytes each)", "boxes"),
    ("SORT", {"boxes": np.zeros((2, 4), np.int32)}, TypeError, "expected float32 or float64 items, got format 'i' (4 bytes each)", "boxes"),
    ("SORT", {"boxes": np.zeros((2, 4), "M8[s]")}, ValueError, "cannot include dtype 'M' in a buffer", "boxes"),
    ("SORT", {"scores": np.zeros(3)}, ValueError, "expected 2 scores (one per box), got 3", "scores"),
    ("SORT", {"scores": np.zeros((2, 1))}, ValueError, "expected an array of shape (N,), got shape (2, 1)", "scores"),
    ("SORT", {"scores": np.float32(0.5)}, ValueError, "expected an array of shape (N,), got shape ()", "scores"),
    ("SORT", {"scores": "ab"}, TypeError, "expected an array (an object with the buffer protocol), got 'str'", "scores"),
    ("SORT", {"scores": b"ab"}, TypeError, "expected float32 or float64 items, got format 'B' (1 bytes each)", "scores"),
    ("SORT", {"class_ids": np.zeros(2, np.float16)}, TypeError, "expected integer or float items, got format 'e' (2 bytes each)", "class_ids"),
    ("SORT", {"class_ids": np.zeros(2, bool)}, TypeError, "expected integer or float items, got format '?' (1 bytes each)", "class_ids"),
    ("SORT", {"class_ids": np.array([1.0, 2.5])}, ValueError, "class_ids[1] = 2.5 is not a whole number", "class_ids"),
    ("SORT", {"class_ids": np.array([np.nan, 1.0], np.float32)}, ValueError, "class_ids[0] = nan is not a whole number", "class_ids"),
    ("SORT", {"class_ids": np.array([0.0, -np.inf])}, OverflowError, "class_ids[1] = -inf is out of signed 64-bit range", "class_ids"),
    ("SORT", {"class_ids": np.array([2.0**63, 0.0])}, OverflowError, "class_ids[0] = 9.223372036854776e+18 is out of signed 64-bit range", "class_ids"),
    ("SORT", {"class_ids": np.array([0.0, -(2.0**63) * (1 + 2**-52)])}, OverflowError, "class_ids[1] = -9.223372036854778e+18 is out of signed 64-bit range", "class_ids"),
    ("SORT", {"class_ids": np.zeros(1, np.int64)}, ValueError, "expected 2 class ids (one per box), got 1", "class_ids"),
    ("SORT", {"class_ids": np.array([1, 2**63], np.uint64)}, OverflowError, "class id 9223372036854775808 is out of signed 64-bit range", "class_ids"),
    ("SORT", {"embeddings": EMB2}, TypeError, "SORT.update_arrays() takes no embeddings", "embeddings"),
    ("BYTETRACK", {"camera_motion": np.eye(2, 3)}, TypeError, "BYTETRACK.update_arrays() takes no camera motion", "camera_motion"),
    ("DEEPSORT", {}, TypeError, "DEEPSORT.update_arrays() requires embeddings", "embeddings"),
    ("DEEPSORT", {"camera_motion": np.eye(2, 3), "embeddings": EMB2}, TypeError, "DEEPSORT.update_arrays() takes no camera motion", "camera_motion"),
    ("DEEPSORT", {"embeddings": np.ones((0, 8))}, ValueError, "expected 2 embeddings (one per box), got 0", "embeddings"),
    ("BOTSORT", {"embeddings": np.ones((3, 8))}, ValueError, "expected 2 embeddings (one per box), got 3", "embeddings"),
    ("BOTSORT", {"embeddings": np.ones(8)}, ValueError, "expected an array of shape (N, D), got shape (8,)", "embeddings"),
    ("BOTSORT", {"embeddings": [[1.0], [2.0]]}, TypeError, "expected an array (an object with the buffer protocol), got 'list'", "embeddings"),
    ("TRACKTRACK", {"embeddings": np.ones((2, 8), np.int16)}, TypeError, "expected float32 or float64 items, got format 'h' (2 bytes each)", "embeddings"),
    # the motion fails after the embeddings were read in place
    ("DEEPOCSORT", {"embeddings": EMB2, "camera_motion": np.zeros(5)}, ValueError, "expected an array of shape (6,) or (2, 3), got shape (5,)", "camera_motion"),
    ("DEEPOCSORT", {"camera_motion": np.eye(3, 2)}, ValueError, "expected an array of shape (6,) or (2, 3), got shape (3, 2)", "camera_motion"),
    ("BOTSORT", {"camera_motion": np.zeros(6, complex)}, TypeError, "expected float32 or float64 items, got format 'Zd' (16 bytes each)", "camera_motion"),
    ("BOTSORT", {"camera_motion": [1, 0, 0, 0, 1]}, ValueError, "expected a sequence of length 6 (got 5)", "camera_motion"),
    ("TRACKTRACK", {"camera_motion": 1.0}, TypeError, "'float' object is not an instance of 'Sequence'", "camera_motion"),
    ("SORT", {"scores": None}, TypeError, "expected an array (an object with the buffer protocol), got None", "scores"),
    ("SORT", {"detections": BOXES}, TypeError, "SORT.update_arrays() got an unexpected keyword argument 'detections'", None),
    ("BYTETRACK", {"extra": 1}, TypeError, "BYTETRACK.update_arrays() got an unexpected keyword argument 'extra'", None),
]


def _moving_frames(name, count):
    """Three objects walking right; embeddings where the class takes them."""
    for t in range(count):
        kwargs = {"class_ids": CLASS_IDS}
        if name in EMBEDDING_CLASSES:
            kwargs["embeddings"] = np.eye(3, 8, dtype=np.float32)
        yield BOXES + [4.0 * t, 0, 0, 0], SCORES, kwargs


@pytest.mark.parametrize("name,args,exc,message,note", ERRORS, ids=[f"{e[0]}-{e[3][:40]}" for e in ERRORS])
def test_bad_input_raises_and_leaves_the_tracker_as_it_was(name, args, exc, message, note):
    tracker, twin = getattr(kestrix, name)(), getattr(kestrix, name)()
    frames = list(_moving_frames(name, 6))
    for boxes, scores, kwargs in frames[:3]:
        tracker.update_arrays(boxes, scores, **kwargs)
        twin.update_arrays(boxes, scores, **kwargs)
    call = {**N2, **args}
    with pytest.raises(exc) as info:
        tracker.update_arrays(**call)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == (None if note is None else [f"while processing '{note}'"])
    for boxes, scores, kwargs in frames[3:]:
        a, b = tracker.update_arrays(boxes, scores, **kwargs), twin.update_arrays(boxes, scores, **kwargs)
        assert [x.tobytes() for x in a] == [x.tobytes() for x in b]
        assert len(a.track_ids) == 3


def test_missing_scores_is_a_binding_error():
    with pytest.raises(TypeError) as info:
        kestrix.OCSORT().update_arrays(BOXES)
    assert str(info.value) == "OCSORT.update_arrays() missing 1 required positional argument: 'scores'"


# ---- busy flag and reading in place ----------------------------------------------


class Hook:
    """A number whose conversion runs `action` (update_arrays converts a list camera motion)."""

    def __init__(self, action, value=0.0):
        self.action, self.value = action, value

    def __float__(self):
        self.action()
        return self.value


@pytest.mark.parametrize("reenter", ["update_arrays", "update"])
def test_reentry_is_refused_and_the_tracker_stays_usable(reenter):
    tracker = kestrix.BOTSORT(det_thresh=0.1)
    seen = []

    def again():
        try:
            if reenter == "update":
                tracker.update([])
            else:
                tracker.update_arrays(BOXES, SCORES)
        except RuntimeError as e:
            seen.append(str(e))

    tracker.update_arrays(BOXES, SCORES, camera_motion=[1, 0, Hook(again), 0, 1, 0])
    assert seen == ["Already borrowed"]

    def propagate():
        tracker.update_arrays(BOXES, SCORES)

    with pytest.raises(RuntimeError) as info:
        tracker.update_arrays(BOXES, SCORES, camera_motion=[1, 0, Hook(propagate), 0, 1, 0])
    assert str(info.value) == "Already borrowed"
    assert info.value.__notes__ == ["while processing 'camera_motion'"]
    assert sorted(tracker.update_arrays(BOXES + 1, SCORES).track_ids.tolist()) == [1, 2, 3]


@pytest.mark.parametrize("layout", ["f32", "f64", "strided", "unaligned"])
def test_arrays_are_read_after_every_argument_is_checked(layout):
    """The camera motion is checked after the embeddings; a hook there rewrites the
    embeddings' memory. Values are read once every argument is checked, in place or
    converted, so the tracker sees the new values whatever the layout."""
    rng = np.random.default_rng(0)
    hooked, given_new, given_old = (kestrix.BOTSORT() for _ in range(3))
    differs = False
    for f in generate(objects=10, frames=15, seed=5).frames:
        emb = f.embeddings
        new = rng.permutation(emb)  # the appearance of other objects
        arr = _layout(emb.copy(), layout)

        def rewrite(arr=arr, new=new):
            arr[...] = new

        args = (f.det_boxes, f.det_scores)
        out = hooked.update_arrays(*args, embeddings=arr, camera_motion=[1, 0, Hook(rewrite), 0, 1, 0])
        want_new = [x.tobytes() for x in given_new.update_arrays(*args, embeddings=new, camera_motion=np.eye(2, 3))]
        want_old = [x.tobytes() for x in given_old.update_arrays(*args, embeddings=emb, camera_motion=np.eye(2, 3))]
        assert [x.tobytes() for x in out] == want_new
        differs |= want_new != want_old
    assert differs  # the scene is one where the embeddings change the rows


# ---- surface ---------------------------------------------------------------------


@pytest.mark.parametrize("name", CLASSES)
def test_signature_and_docstring(name):
    method = getattr(kestrix, name).update_arrays
    assert method.__text_signature__ == "($self, boxes, scores, class_ids=None, embeddings=None, camera_motion=None)"
    assert method.__doc__.startswith("Update the tracker with one frame of detections given as arrays.\n\nArgs:\n")
    assert ("embeddings (None): Not taken" in method.__doc__) == (name not in EMBEDDING_CLASSES)
    assert ("camera_motion (None): Not taken" in method.__doc__) == (name not in MOTION_CLASSES)
    assert str(inspect.signature(getattr(kestrix, name)().update_arrays)) == (
        "(boxes, scores, class_ids=None, embeddings=None, camera_motion=None)"
    )


@pytest.mark.parametrize("example", ["supervision_arrays.py", "ultralytics_arrays.py"])
def test_examples_run(example):
    path = Path(__file__).resolve().parents[2] / "examples" / example
    out = subprocess.run([sys.executable, str(path)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout
