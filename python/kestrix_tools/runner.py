"""Feeding frames to the seven kestrix trackers, each through its own update signature."""

from __future__ import annotations

import time
from dataclasses import dataclass

import numpy as np

TRACKERS = ("SORT", "BYTETRACK", "OCSORT", "BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK")
# What each class takes besides the detections (extra_inputs turns a frame into it).
USES_APPEARANCE = ("BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK")
USES_CAMERA_MOTION = ("BOTSORT", "DEEPOCSORT", "TRACKTRACK")
REQUIRES_EMBEDDINGS = ("DEEPSORT",)  # one per detection, in every frame


def extra_inputs(name: str, count: int, embeddings=None, camera_motion=None, arrays: bool = False) -> dict:
    """The keyword arguments besides the detections that class `name` takes in `update` (or, with
    arrays, `update_arrays`), from a frame's `count` detections, embeddings and camera motion (None:
    the frame has none). A class that requires embeddings gets the same one for every detection when
    the frame has none, so that it tracks on motion alone."""
    kwargs = {}
    if name in USES_APPEARANCE and embeddings is None and name in REQUIRES_EMBEDDINGS:
        embeddings = np.ones((count, 1), np.float32) if arrays else [[1.0]] * count
    if name in USES_APPEARANCE and embeddings is not None:
        kwargs["embeddings"] = embeddings
    if name in USES_CAMERA_MOTION and camera_motion is not None:
        kwargs["camera_motion"] = camera_motion
    return kwargs


@dataclass
class FrameArrays:
    """One frame as numpy arrays, the form that array-based trackers (and peers) take."""

    boxes: np.ndarray  # (n, 4) float64, tlwh
    scores: np.ndarray  # (n,) float64
    class_ids: np.ndarray  # (n,) int64
    embeddings: np.ndarray | None  # (n, d) float32, or None
    camera_motion: np.ndarray | None  # (6,) float64, or None


@dataclass
class FrameInput:
    """One frame as a user hands it to kestrix: plain Python lists, and the same values as arrays."""

    detections: list  # [([x, y, w, h], score, class_id), ...]
    embeddings: list  # [[float, ...], ...] one per detection, or []
    camera_motion: list | None  # [a, b, tx, c, d, ty] or None
    arrays: FrameArrays | None = None


def frame_input(boxes, scores, classes, embeddings=None, camera_motion=None) -> FrameInput:
    """Converts numpy arrays into the lists and tuples that `update` takes (and keeps the arrays)."""
    boxes = np.asarray(boxes, float).reshape(-1, 4)
    scores = np.asarray(scores, float).reshape(-1)
    classes = np.asarray(classes).astype(np.int64).reshape(-1)
    dets = list(zip(boxes.tolist(), scores.tolist(), classes.tolist()))
    embs = [] if embeddings is None else np.asarray(embeddings).tolist()
    motion = None if camera_motion is None else [float(v) for v in camera_motion]
    arrays = FrameArrays(
        boxes,
        scores,
        classes,
        None if embeddings is None else np.asarray(embeddings, np.float32),
        None if camera_motion is None else np.asarray(motion, float),
    )
    return FrameInput(dets, embs, motion, arrays)


def constructor_defaults(name: str) -> dict:
    """The keyword defaults of a kestrix class's constructor, read from its signature."""
    import inspect

    import kestrix

    sig = inspect.signature(getattr(kestrix, name))
    return {p.name: p.default for p in sig.parameters.values() if p.default is not inspect.Parameter.empty}


def make_update(name: str, **params):
    """A fresh tracker of that class, wrapped as step(FrameInput) -> rows."""
    import kestrix

    update = getattr(kestrix, name)(**params).update
    return lambda f: update(f.detections, **extra_inputs(name, len(f.detections), f.embeddings or None,
                                                         f.camera_motion))


def _update_from_arrays(update, name: str, f: FrameArrays):
    """One frame through the tracker's array entry point; array_rows turns the result into rows."""
    return update(f.boxes, f.scores, f.class_ids,
                  **extra_inputs(name, len(f.boxes), f.embeddings, f.camera_motion, arrays=True))


def array_rows(out):
    """Rows (track_id, box, score) of an update_arrays result."""
    return zip(out.track_ids.tolist(), out.boxes.tolist(), out.scores.tolist())


def make_array_update(name: str, **params):
    """A fresh tracker of that class, wrapped as step(FrameInput) -> result, fed numpy arrays."""
    import kestrix

    update = getattr(kestrix, name)(**params).update_arrays
    return lambda f: _update_from_arrays(update, name, f.arrays)


class NotInstalled(Exception):
    """The package of a tracker (a peer from PyPI) is not installed."""


@dataclass
class Run:
    rows: list  # (frame, track_id, x, y, w, h, score)
    seconds: float  # time spent inside update calls
    frames: int

    @property
    def fps(self) -> float:
        return self.frames / self.seconds if self.seconds > 0 else float("inf")


def run_tracker(
    name: str, frames: list[FrameInput], params: dict | None = None, progress=None, arrays: bool = False
) -> Run:
    """Runs one kestrix tracker over a sequence; frame numbers in the output start at 1.

    arrays: feed the frames as numpy arrays instead of Python lists."""
    make = make_array_update if arrays else make_update
    return run_steps(make(name, **(params or {})), frames, progress, array_rows if arrays else None)


def run_steps(step, frames: list[FrameInput], progress=None, rows_of=None, prepare=None) -> Run:
    """Runs step(frame) over a sequence, timing only the steps. prepare(frame), not timed, turns
    the frame into what step takes; rows_of(result) gives the frame's rows (track_id,
    [x, y, w, h], score, ...). By default step takes the frame and returns those rows."""
    rows, spent = [], 0.0
    for number, frame in enumerate(frames, start=1):
        arg = prepare(frame) if prepare else frame
        t0 = time.perf_counter()
        out = step(arg)
        spent += time.perf_counter() - t0
        rows.extend((number, tid, *box, score) for tid, box, score, *_ in (rows_of(out) if rows_of else out))
        if progress is not None:
            progress.update(1)
    return Run(rows, spent, len(frames))


def status_of(error: BaseException) -> str:
    if isinstance(error, NotInstalled):
        return "not installed"
    return f"error: {type(error).__name__}: {error}"
