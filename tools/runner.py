"""Feeding frames to the seven kestrix trackers, each through its own update signature."""

from __future__ import annotations

import time
from dataclasses import dataclass

import numpy as np

TRACKERS = ("SORT", "BYTETRACK", "OCSORT", "BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK")
USES_APPEARANCE = ("BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK")
USES_CAMERA_MOTION = ("BOTSORT", "DEEPOCSORT", "TRACKTRACK")


@dataclass
class FrameInput:
    """One frame as a user hands it to kestrix: plain Python lists."""

    detections: list  # [([x, y, w, h], score, class_id), ...]
    embeddings: list  # [[float, ...], ...] one per detection, or []
    camera_motion: list | None  # [a, b, tx, c, d, ty] or None


def frame_input(boxes, scores, classes, embeddings=None, camera_motion=None) -> FrameInput:
    """Converts numpy arrays into the lists and tuples that `update` takes."""
    dets = list(zip(np.asarray(boxes, float).tolist(), np.asarray(scores, float).tolist(), np.asarray(classes).astype(int).tolist()))
    embs = [] if embeddings is None else np.asarray(embeddings).tolist()
    motion = None if camera_motion is None else [float(v) for v in camera_motion]
    return FrameInput(dets, embs, motion)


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


class NotImplementedTracker(Exception):
    """The tracker exists in the module but its update is not built yet."""


@dataclass
class Run:
    rows: list  # (frame, track_id, x, y, w, h, score)
    seconds: float  # time spent inside update calls
    frames: int

    @property
    def fps(self) -> float:
        return self.frames / self.seconds if self.seconds > 0 else float("inf")


def run_tracker(name: str, frames: list[FrameInput], params: dict | None = None, progress=None) -> Run:
    """Runs one tracker over a sequence; frame numbers in the output start at 1.

    Raises NotImplementedTracker when the module reports the tracker as not built."""
    try:
        step = make_update(name, **(params or {}))
        rows, spent = [], 0.0
        for number, frame in enumerate(frames, start=1):
            t0 = time.perf_counter()
            out = step(frame)
            spent += time.perf_counter() - t0
            rows.extend((number, tid, *box, score) for tid, box, score, _cls, _det in out)
            if progress is not None:
                progress.update(1)
    except NotImplementedError as err:
        raise NotImplementedTracker(str(err) or name) from err
    return Run(rows, spent, len(frames))


def status_of(error: BaseException) -> str:
    if isinstance(error, NotImplementedTracker):
        return "not implemented"
    return f"error: {type(error).__name__}: {error}"
