"""The Python module for Kestrix."""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, TypeAlias

_Number: TypeAlias = SupportsFloat | SupportsIndex
_Box: TypeAlias = Sequence[_Number]
_Detection: TypeAlias = tuple[_Box, _Number, SupportsIndex]
_Embedding: TypeAlias = Sequence[_Number]
_Row: TypeAlias = tuple[int, list[float], float, int, int | None]

class SORT:
    def __new__(
        cls, max_age: SupportsIndex = 1, min_hits: SupportsIndex = 3, iou_threshold: _Number = 0.3
    ) -> SORT: ...
    def update(self, detections: Sequence[_Detection]) -> list[_Row]:
        """Update the tracker with detections from the current frame."""

class BYTETRACK:
    def __new__(
        cls,
        track_thresh: _Number = 0.5,
        track_buffer: SupportsIndex = 30,
        match_thresh: _Number = 0.8,
        det_thresh: _Number = 0.6,
        second_match_thresh: _Number = 0.5,
    ) -> BYTETRACK: ...
    def update(self, output_results: Sequence[_Detection]) -> list[_Row]:
        """Update the tracker with detections from the current frame."""

class OCSORT:
    """Python-exposed OC-SORT tracker."""

    def __new__(
        cls,
        max_age: SupportsIndex = 30,
        min_hits: SupportsIndex = 3,
        iou_threshold: _Number = 0.3,
        delta_t: SupportsIndex = 3,
        inertia: _Number = 0.2,
    ) -> OCSORT: ...
    def update(self, detections: Sequence[_Detection]) -> list[_Row]:
        """Update the tracker with detections from the current frame."""

class BOTSORT:
    """Python-exposed BoT-SORT tracker."""

    def __new__(
        cls,
        track_thresh: _Number = 0.5,
        track_buffer: SupportsIndex = 30,
        match_thresh: _Number = 0.8,
        det_thresh: _Number = 0.6,
        second_match_thresh: _Number = 0.5,
        proximity_thresh: _Number = 0.5,
        appearance_thresh: _Number = 0.25,
    ) -> BOTSORT: ...
    def update(
        self,
        detections: Sequence[_Detection],
        embeddings: Sequence[_Embedding] = ...,
        camera_motion: Sequence[_Number] | None = None,
    ) -> list[_Row]:
        """Update the tracker with detections and optional appearance embeddings."""

class DEEPOCSORT:
    """Python-exposed Deep OC-SORT tracker."""

    def __new__(
        cls,
        max_age: SupportsIndex = 30,
        min_hits: SupportsIndex = 3,
        iou_threshold: _Number = 0.3,
        delta_t: SupportsIndex = 3,
        inertia: _Number = 0.2,
        appearance_weight: _Number = 0.5,
        max_cosine_distance: _Number = 0.2,
        nn_budget: SupportsIndex = 100,
    ) -> DEEPOCSORT: ...
    def update(
        self,
        detections: Sequence[_Detection],
        embeddings: Sequence[_Embedding] = ...,
        camera_motion: Sequence[_Number] | None = None,
    ) -> list[_Row]:
        """Update the tracker with detections and optional appearance embeddings."""

class DEEPSORT:
    def __new__(
        cls,
        max_age: SupportsIndex = 70,
        n_init: SupportsIndex = 3,
        max_iou_distance: _Number = 0.7,
        max_cosine_distance: _Number = 0.2,
        nn_budget: SupportsIndex = 100,
    ) -> DEEPSORT: ...
    def update(
        self, detections: Sequence[_Detection], embeddings: Sequence[_Embedding]
    ) -> list[_Row]:
        """Update the tracker with detections and embeddings."""

class TRACKTRACK:
    """Python-exposed TrackTrack tracker."""

    def __new__(
        cls,
        det_thresh: _Number = 0.6,
        match_thresh: _Number = 0.7,
        track_buffer: SupportsIndex = 30,
        min_hits: SupportsIndex = 3,
        init_thresh: _Number = 0.7,
        tai_thresh: _Number = 0.55,
        penalty_low: _Number = 0.2,
        reduce_step: _Number = 0.05,
    ) -> TRACKTRACK: ...
    def update(
        self,
        detections: Sequence[_Detection],
        embeddings: Sequence[_Embedding] = ...,
        camera_motion: Sequence[_Number] | None = None,
    ) -> list[_Row]:
        """Update the tracker with detections and optional appearance embeddings."""
