"""Feeding frames to the seven kestrix trackers, each through its own update signature."""

from __future__ import annotations

import time
from dataclasses import dataclass

import numpy as np

TRACKERS = ("SORT", "BYTETRACK", "OCSORT", "BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK")
USES_APPEARANCE = ("BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK")
USES_CAMERA_MOTION = ("BOTSORT", "DEEPOCSORT", "TRACKTRACK")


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

    tracker = getattr(kestrix, name)(**params)
    if name in ("SORT", "OCSORT", "BYTETRACK"):
        return lambda f: tracker.update(f.detections)
    if name == "DEEPSORT":
        # it needs one embedding per detection: without appearance, every detection gets the same one
        return lambda f: tracker.update(f.detections, f.embeddings or [[1.0]] * len(f.detections))
    return lambda f: tracker.update(f.detections, f.embeddings, f.camera_motion)


def _update_from_arrays(tracker, name: str, f: FrameArrays):
    """One frame through the tracker's array entry point; array_rows turns the result into rows."""
    if name in ("SORT", "OCSORT", "BYTETRACK"):
        return tracker.update_arrays(f.boxes, f.scores, f.class_ids)
    if name == "DEEPSORT":
        # it needs one embedding per detection: without appearance, every detection gets the same one
        embeddings = f.embeddings if f.embeddings is not None else np.ones((len(f.boxes), 1), np.float32)
        return tracker.update_arrays(f.boxes, f.scores, f.class_ids, embeddings)
    return tracker.update_arrays(f.boxes, f.scores, f.class_ids, f.embeddings, f.camera_motion)


def array_rows(out):
    """Rows (track_id, box, score) of an update_arrays result."""
    return zip(out.track_ids.tolist(), out.boxes.tolist(), out.scores.tolist())


def make_array_update(name: str, **params):
    """A fresh tracker of that class, wrapped as step(FrameInput) -> result, fed numpy arrays."""
    import kestrix

    tracker = getattr(kestrix, name)(**params)
    return lambda f: _update_from_arrays(tracker, name, f.arrays)


class NotImplementedTracker(Exception):
    """The tracker exists in the module but its update is not built yet."""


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

    arrays: feed the frames as numpy arrays instead of Python lists.
    Raises NotImplementedTracker when the module reports the tracker as not built."""
    make = make_array_update if arrays else make_update
    try:
        return run_steps(make(name, **(params or {})), frames, progress, array_rows if arrays else None)
    except NotImplementedError as err:
        raise NotImplementedTracker(str(err) or name) from err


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
    if isinstance(error, NotImplementedTracker):
        return "not implemented"
    if isinstance(error, NotInstalled):
        return "not installed"
    return f"error: {type(error).__name__}: {error}"
