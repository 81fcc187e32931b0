"""What the benchmark times: each kestrix tracker, and peers from PyPI, behind one interface.

A Subject builds a fresh tracker (`make`), turns a generated frame into the
tracker's own input (`prepare`, not timed) and runs one frame (`step`, timed).
For kestrix, `prepare` builds the plain Python lists a user passes; converting
those lists inside `update` is part of the timed step, as the user pays it.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable

from tools.runner import TRACKERS, USES_APPEARANCE, frame_input, make_update
from tools.scene import Frame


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


def kestrix_subjects(names=TRACKERS, motion_only: bool = False) -> list[Subject]:
    """kestrix trackers; with motion_only, the appearance trackers get no embeddings."""
    return [
        Subject(
            f"kestrix {name}",
            name,
            "kestrix",
            (lambda n=name: make_update(n)),
            _kestrix_prepare(name, motion_only),
            "with embeddings" if name in USES_APPEARANCE and not motion_only else "",
        )
        for name in names
    ]
