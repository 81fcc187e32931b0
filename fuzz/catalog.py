"""A table of fixed hostile calls, one picked per input, for the array harness.

Inputs that begin with MAGIC run the case their next byte names (modulo the
table's length) instead of a decoded call: argument errors of
`update_batch` one argument and one kind at a time, parameter reprs of
floats that do not read back as written, and damaged or foreign saved state.
Each case must return or raise an ordinary exception with a message; the
trackers a failing batch call was given must save what they saved before.
"""

from __future__ import annotations

import math

import numpy as np

import hostile

MAGIC = b"KXC"

BOXES = np.array([[10.0, 20, 30, 60], [100.0, 20, 30, 60]], np.float32)
SCORES = np.array([0.9, 0.7], np.float32)


def _fresh(module, name):
    return getattr(module, name)(**hostile.REPORT_AT_ONCE[name])


def _saved(tracker) -> bytes:
    return tracker.__reduce__()[1][0]


class _Lying:
    """A sequence whose length and items disagree, or whose items raise."""

    def __init__(self, n, items, fail=None):
        self.n, self.items, self.fail = n, items, fail

    def __len__(self):
        if self.fail == "len":
            raise RuntimeError("len failed")
        return self.n

    def __getitem__(self, i):
        if self.fail == "item":
            raise KeyError(i)
        return self.items[i]


class _Iter:
    def __iter__(self):
        yield BOXES
        raise ValueError("iteration failed")


def _batch_cases():
    """(name of the argument made hostile, its value); the others well formed."""
    e = np.eye(2, 3, dtype=np.float32)
    bad_entries = [None, 3.0, "ab", b"abcd", BOXES.astype(np.float64), BOXES[:, :3], BOXES.T,
                   BOXES.astype(np.int32), BOXES.astype(np.float16), BOXES.astype(object),
                   np.zeros((2, 4, 1), np.float32), np.full((2, 4), np.nan, np.float32),
                   BOXES[::-1], BOXES.astype(">f4"), np.zeros((0, 4), np.float32), [[1.0, 2, 3, 4]] * 2,
                   memoryview(BOXES), memoryview(b"abcdefgh"), bytearray(32)]
    cases = []
    for arg in ("boxes", "scores", "class_ids", "embeddings", "camera_motion"):
        for entry in bad_entries:
            cases.append((arg, "entry", entry))
        for whole in (None, 3, "ab", b"ab", (), _Lying(2, [None]), _Lying(2, [], "len"), _Lying(2, [], "item"),
                      _Iter(), iter([BOXES]), {1: 2}, np.zeros(2, object), np.zeros((2, 2), np.float32),
                      [None, None, None]):
            cases.append((arg, "whole", whole))
    cases.append(("class_ids", "entry", np.array([1, -1], np.int64)))
    cases.append(("class_ids", "entry", np.array([1.5, 2], np.float32)))
    cases.append(("class_ids", "entry", np.array([2**40, 1], np.int64)))
    cases.append(("class_ids", "entry", np.array([1, 2], np.uint64)))
    cases.append(("class_ids", "entry", np.array([True, False])))
    cases.append(("embeddings", "entry", e))
    cases.append(("embeddings", "entry", np.zeros((2, 0), np.float32)))
    cases.append(("embeddings", "entry", np.full((2, 3), np.inf, np.float32)))
    for cm in (np.eye(2, 3, dtype=np.float32), np.eye(3, 2, dtype=np.float32), np.zeros(6, np.float64),
               np.zeros(5, np.float32), np.full(6, np.nan, np.float32), [[1, 0, 0], [0, 1, 0]], (1, 0, 0, 0, 1, 0)):
        cases.append(("camera_motion", "entry", cm))
    for threads in (0, -1, 2**64, -(2**63), 2**63 - 1, 1.5, "2", True, np.int64(2), 300, None, 1):
        cases.append(("threads", "whole", threads))
    for trackers in ("dup", "other", "none", "mixed", "lying", "empty"):
        cases.append(("trackers", "whole", trackers))
    for many in (17, 40, 90):
        cases.append(("many", "whole", many))
    for extra in ("missing", "positional", "unknown", "twice"):
        cases.append(("signature", "whole", extra))
    return cases


BATCH = _batch_cases()
FLOATS = [float("nan"), float("inf"), -float("inf"), 0.1, 1e-45, 3.4e38, -0.0, 1.0, 16777217.0, 1e20, 7e-39,
          0.3333333333333333, 123456789.0, 2.5e-7]


def _many_case(module, count):
    """Streams of every class in a shuffled order (their locks are taken by
    address), frames of many sizes with ties, stepped on a few threads."""
    rng = np.random.default_rng(count)
    names = [hostile.CLASSES[i] for i in rng.integers(0, len(hostile.CLASSES), count)]
    trackers = [_fresh(module, n) for n in names]
    order = rng.permutation(count)
    trackers, names = [trackers[i] for i in order], [names[i] for i in order]
    for step in range(3):
        sizes = rng.integers(0, 12, count)
        boxes = [np.tile(BOXES, (k, 1))[:k] + rng.random((k, 4), np.float32) for k in sizes]
        scores = [np.full(k, 0.8, np.float32) for k in sizes]
        emb = [rng.random((k, 3), np.float32) if n in hostile.EMBEDDINGS else None for n, k in zip(names, sizes)]
        out = module.update_batch(trackers, boxes, scores, embeddings=emb, threads=1 + step)
        hostile.require(len(out) == count, lambda: f"update_batch: {len(out)} results for {count} streams")


def _variants(a):
    """The same values as `a` in other layouts and item kinds."""
    out = [a.astype(np.float64), a.astype(">f4"), a.astype(">f8"), np.asfortranarray(a),
           np.repeat(a, 2, axis=0)[::2], a[::-1][::-1].copy()[::1]]
    if a.ndim == 2:
        out.append(np.repeat(a, 2, axis=1)[:, ::2])
    out.append(memoryview(np.ascontiguousarray(a)))
    return out


def _signalling(a):
    """`a` with a signalling NaN in its first item (read as a quiet one)."""
    b = np.ascontiguousarray(a, np.float32).copy()
    b.reshape(-1).view(np.uint32)[0] = 0x7FA00000
    q = b.copy()
    q.reshape(-1)[0] = np.nan
    return b, q


def _kinds_cases():
    e = np.array([[1.0, 0.5, 0.25], [0.0, 1.0, 0.5]], np.float32)
    cases = []
    for arg, canon in (("boxes", BOXES), ("scores", SCORES), ("embeddings", e),
                       ("camera_motion", np.array([1.0, 0, 2, 0, 1, -1], np.float32))):
        for i in range(len(_variants(canon)) + 1):
            cases.append((arg, canon, i))
    for dtype in ("i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", ">i8", ">u4", "f4", "f8", ">f8"):
        cases.append(("class_ids", np.array([3, 1], np.int64), dtype))
    return cases


KINDS = _kinds_cases()


def _kinds_case(module, index):
    """A valid frame with one argument in another layout or kind: the
    tracker answers as its twin given the canonical arrays does."""
    arg, canon, which = KINDS[index]
    name = "DEEPSORT" if arg == "embeddings" and index % 2 else "BOTSORT"
    a, b = _fresh(module, name), _fresh(module, name)
    frame = {"boxes": BOXES, "scores": SCORES}
    if name == "DEEPSORT":
        frame["embeddings"] = np.array([[1.0, 0.5, 0.25], [0.0, 1.0, 0.5]], np.float32)
    if arg == "class_ids":
        given, same = canon.astype(which), canon
    elif which == len(_variants(canon)):
        given, same = _signalling(canon)
    else:
        given, same = _variants(canon)[which], canon
    results = []
    for tracker, value in ((a, given), (b, same)):
        try:
            for _ in range(2):
                out = tracker.update_arrays(**{**frame, arg: value})
            results.append(repr(tuple(out)))
        except Exception as exc:  # noqa: BLE001
            hostile.require(str(exc) != "", lambda: f"update_arrays {arg}: no message")
            results.append(f"{type(exc).__name__}: {exc}")
    hostile.require(results[0] == results[1],
                    lambda: f"{name} {arg} {which}: another layout answers otherwise:\n{results[0]}\n{results[1]}")
    out = module.update_batch([_fresh(module, name)], [frame["boxes"] if arg != "boxes" else given],
                              [frame["scores"] if arg != "scores" else given],
                              **{k: [v] for k, v in {**{x: y for x, y in frame.items() if x not in ("boxes", "scores")},
                                                     **({arg: given} if arg not in ("boxes", "scores") else {})}.items()})
    hostile.require(len(out) == 1, "update_batch: one result per stream")


def _batch_case(module, index):
    arg, how, value = BATCH[index]
    if arg == "many":
        _many_case(module, value)
        return
    names = ["BOTSORT", "SORT"] if index % 2 else ["DEEPOCSORT", "TRACKTRACK"]
    trackers = [_fresh(module, n) for n in names]
    for t in trackers:
        t.update_arrays(BOXES, SCORES)
    before = [_saved(t) for t in trackers]
    kwargs = {"boxes": [BOXES, BOXES], "scores": [SCORES, SCORES]}
    args = [trackers]
    if arg in ("boxes", "scores", "class_ids", "embeddings", "camera_motion"):
        if how == "entry":
            kwargs[arg] = [value, kwargs.get(arg, [None, None])[1] if arg in kwargs else None]
        else:
            kwargs[arg] = value
    elif arg == "threads":
        kwargs["threads"] = value
    elif arg == "trackers":
        if value == "dup":
            args = [[trackers[0], trackers[1], trackers[0]]]
            kwargs = {k: v + [v[0]] for k, v in kwargs.items()}
        elif value == "other":
            args = [[trackers[0], object()]]
        elif value == "none":
            args = [None]
        elif value == "mixed":
            args = [(trackers[1], trackers[0])]
        elif value == "lying":
            args = [_Lying(2, trackers, "item")]
        else:
            args = [[]]
            kwargs = {"boxes": [], "scores": []}
    elif value == "missing":
        kwargs.pop("scores")
    elif value == "positional":
        args += [kwargs.pop("boxes"), kwargs.pop("scores"), None, None, None, 1, None]
    elif value == "unknown":
        kwargs["detections"] = None
    else:
        args += [kwargs["boxes"]]
    try:
        out = module.update_batch(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - any ordinary exception, with a message
        hostile.require(str(exc) != "", lambda: f"update_batch {arg}/{how}: no message on {type(exc).__name__}")
        after = [_saved(t) for t in trackers]
        hostile.require(after == before, lambda: f"update_batch {arg}/{how}: a failed call stepped a tracker")
        return
    hostile.require(isinstance(out, list), lambda: f"update_batch returned {type(out).__name__}")


def _repr_case(module, index):
    value = FLOATS[index % len(FLOATS)]
    for name in hostile.CLASSES:
        cls = getattr(module, name)
        try:
            probe = cls()
        except Exception:  # noqa: BLE001
            continue
        params = probe.params() if callable(probe.params) else probe.params
        for key, default in dict(params).items():
            if not isinstance(default, float):
                continue
            try:
                tracker = cls(**{key: value})
            except Exception as exc:  # noqa: BLE001
                hostile.require(str(exc) != "", lambda: f"{name}({key}={value!r}): no message")
                continue
            text = repr(tracker)
            hostile.require(text.startswith(name), lambda: f"{name}: repr {text!r}")
            if not math.isnan(value):
                again = eval(text, {name: cls, "float": float})  # noqa: S307 - the module's own repr
                hostile.require(repr(again) == text, lambda: f"{name}: repr does not read back: {text!r}")


def _state_case(module, index):
    name = hostile.CLASSES[index % len(hostile.CLASSES)]
    other = hostile.CLASSES[(index + 1) % len(hostile.CLASSES)]
    t = _fresh(module, name)
    t.update_arrays(BOXES, SCORES, embeddings=np.eye(2, 3, dtype=np.float32) if name == "DEEPSORT" else None)
    state = _saved(t)
    foreign = _saved(_fresh(module, other))
    which = index // len(hostile.CLASSES)
    bad = [state[:-1], state + b"\0", state[:8], b"", state[:16] + foreign[16:], foreign[:len(foreign) // 2],
           bytes(len(state)), state[:4] + b"\xff" * 4 + state[8:], bytearray(state), memoryview(state), state.decode("latin-1"),
           None, 12][which % 13]
    try:
        module._restore(bad)
    except Exception as exc:  # noqa: BLE001
        hostile.require(str(exc) != "", lambda: f"_restore: no message on {type(exc).__name__}")
    try:
        t.__setstate__(bad) if hasattr(t, "__setstate__") else None
    except Exception as exc:  # noqa: BLE001
        hostile.require(str(exc) != "", lambda: f"__setstate__: no message on {type(exc).__name__}")


# Per class, parameters under which every track and detection of a frame is
# a candidate pair for the first association.
EVERY_PAIR = {"SORT": {"iou_threshold": 0.0}, "OCSORT": {"iou_threshold": 0.0},
              "DEEPOCSORT": {"iou_threshold": 0.0, "max_cosine_distance": 2.0},
              "BYTETRACK": {"match_thresh": 1.0}, "BOTSORT": {"match_thresh": 1.0, "appearance_thresh": 1.0},
              "DEEPSORT": {"max_iou_distance": 1.0, "max_cosine_distance": 2.0}, "TRACKTRACK": {"match_thresh": 1.0}}


def _huddle_case(module, index):
    """A crowd huddled in one spot under thresholds that take every pair:
    thousands of candidates per association, ties among them. The tracker
    answers as its twin stepped through `update` does."""
    name = hostile.CLASSES[index]
    params = {**hostile.REPORT_AT_ONCE[name], **EVERY_PAIR[name]}
    a, b = getattr(module, name)(**params), getattr(module, name)(**params)
    rng = np.random.default_rng(index)
    for step in range(3):
        n = 150 - 20 * step
        boxes = np.concatenate([rng.integers(0, 20, (n, 2)), rng.integers(40, 60, (n, 2))], axis=1).astype(np.float32)
        scores = rng.choice(np.array([0.3, 0.7, 0.9], np.float32), n)
        emb = rng.integers(0, 3, (n, 4)).astype(np.float32) if name in hostile.EMBEDDINGS else None
        motion = np.array([1, 0, 2, 0, 1, -1], np.float32) if name in hostile.CAMERA else None
        kwargs = {"embeddings": emb, "camera_motion": motion} if name in hostile.CAMERA else {"embeddings": emb}
        got = a.update_arrays(boxes, scores, **kwargs)
        dets = [(box.tolist(), float(score), 0) for box, score in zip(boxes, scores)]
        extra = [] if name not in hostile.EMBEDDINGS else [emb.tolist()]
        if name in hostile.CAMERA:
            extra.append(motion.tolist())
        rows = b.update(dets, *extra)
        hostile.require(got.track_ids.tolist() == [r[0] for r in rows] and
                        got.boxes.tobytes() == np.array([r[1] for r in rows], np.float32).reshape(-1, 4).tobytes(),
                        lambda: f"{name}: update_arrays answers otherwise than update in a huddle")


def count() -> int:
    return len(BATCH) + len(FLOATS) + 13 * len(hostile.CLASSES) + len(KINDS) + len(hostile.CLASSES)


def run(module, data: bytes) -> None:
    index = int.from_bytes(data[len(MAGIC):len(MAGIC) + 2].ljust(2, b"\0"), "little") % count()
    if index < len(BATCH):
        _batch_case(module, index)
    elif index < len(BATCH) + len(FLOATS):
        _repr_case(module, index - len(BATCH))
    elif index < len(BATCH) + len(FLOATS) + 13 * len(hostile.CLASSES):
        _state_case(module, index - len(BATCH) - len(FLOATS))
    elif index < len(BATCH) + len(FLOATS) + 13 * len(hostile.CLASSES) + len(KINDS):
        _kinds_case(module, index - len(BATCH) - len(FLOATS) - 13 * len(hostile.CLASSES))
    else:
        _huddle_case(module, index - len(BATCH) - len(FLOATS) - 13 * len(hostile.CLASSES) - len(KINDS))
