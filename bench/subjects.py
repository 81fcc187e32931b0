"""What the benchmark times: each kestrix tracker, and peers from PyPI, behind one interface.

A Subject builds a fresh tracker (`make`), turns a generated frame into the
tracker's own input (`prepare`, not timed) and runs one frame (`step`, timed).
For kestrix, `prepare` builds the plain Python lists a user passes; converting
those lists inside `update` is part of the timed step, as the user pays it.
The arrays path ("kestrix SORT arrays") instead hands the detector's numpy
arrays to `update_arrays`; making them float32 and contiguous is `prepare`.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable

import numpy as np

from kestrix_tools.runner import TRACKERS, USES_APPEARANCE, extra_inputs, frame_input, make_update
from kestrix_tools.scene import Frame


@dataclass
class Subject:
    label: str  # shown in tables, e.g. "kestrix SORT" or "trackers SORTTracker"
    algorithm: str  # the kestrix class it is compared with
    package: str  # distribution name, for the version and the install check
    make: Callable[[], Callable[[Any], Any]]  # fresh tracker -> step(prepared frame)
    prepare: Callable[[Frame], Any]
    note: str = ""

    @property
    def is_kestrix(self) -> bool:
        return self.package == "kestrix"


def _kestrix_prepare(name: str, motion_only: bool = False):
    appearance = name in USES_APPEARANCE and not motion_only

    def prepare(f: Frame):
        return frame_input(
            f.det_boxes, f.det_scores, f.det_classes, f.embeddings if appearance else None, f.camera_motion
        )

    return prepare


def _kestrix_arrays_prepare(name: str, motion_only: bool = False):
    appearance = name in USES_APPEARANCE and not motion_only

    def prepare(f: Frame):
        embeddings = np.ascontiguousarray(f.embeddings, np.float32) if appearance else None
        motion = None if f.camera_motion is None else np.asarray(f.camera_motion, np.float64)
        kwargs = {"class_ids": np.ascontiguousarray(f.det_classes, np.int64),
                  **extra_inputs(name, len(f.det_boxes), embeddings, motion, arrays=True)}
        return np.ascontiguousarray(f.det_boxes, np.float32), np.ascontiguousarray(f.det_scores, np.float32), kwargs

    return prepare


def _kestrix_arrays_make(name: str):
    import kestrix

    tracker = getattr(kestrix, name)()
    return lambda inp: tracker.update_arrays(inp[0], inp[1], **inp[2])


def kestrix_subjects(names=TRACKERS, motion_only: bool = False, paths=("lists",)) -> list[Subject]:
    """kestrix trackers through `update` (path "lists", labelled "kestrix NAME") and/or
    `update_arrays` (path "arrays", "kestrix NAME arrays"); with motion_only, the
    appearance trackers get no embeddings."""
    note = lambda name: "with embeddings" if name in USES_APPEARANCE and not motion_only else ""  # noqa: E731
    subjects = []
    for name in names:
        if "lists" in paths:
            subjects.append(
                Subject(f"kestrix {name}", name, "kestrix", (lambda n=name: make_update(n)),
                        _kestrix_prepare(name, motion_only), note(name))
            )
        if "arrays" in paths:
            subjects.append(
                Subject(f"kestrix {name} arrays", name, "kestrix", (lambda n=name: _kestrix_arrays_make(n)),
                        _kestrix_arrays_prepare(name, motion_only), note(name))
            )
    return subjects
