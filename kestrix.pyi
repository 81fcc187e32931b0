"""The Python module for Kestrix."""

from collections.abc import Callable, Sequence
from typing import Any, Final, Self, SupportsFloat, SupportsIndex, TypeAlias

import numpy as np
from numpy.typing import NDArray

_Number: TypeAlias = SupportsFloat | SupportsIndex
_Box: TypeAlias = Sequence[_Number]
_Detection: TypeAlias = tuple[_Box, _Number, SupportsIndex]
_Embedding: TypeAlias = Sequence[_Number]
_Row: TypeAlias = tuple[int, list[float], float, int, int | None]
# Any object with the buffer protocol: numpy arrays, memoryviews, array.array.
_Array: TypeAlias = Any

class TrackArrays(
    tuple[NDArray[np.int64], NDArray[np.float32], NDArray[np.float32], NDArray[np.int64], NDArray[np.int64]]
):
    """The tracks reported by update_arrays for one frame; unpacks like a tuple."""

    @property
    def track_ids(self) -> NDArray[np.int64]: ...
    @property
    def boxes(self) -> NDArray[np.float32]: ...
    @property
    def scores(self) -> NDArray[np.float32]: ...
    @property
    def class_ids(self) -> NDArray[np.int64]: ...
    @property
    def det_indices(self) -> NDArray[np.int64]: ...

class TrackSnapshot(
    tuple[
        NDArray[np.int64],
        NDArray[np.uint8],
        NDArray[np.float32],
        NDArray[np.float32],
        NDArray[np.float32],
        NDArray[np.int64],
        NDArray[np.uint64],
        NDArray[np.uint64],
        NDArray[np.uint64],
        NDArray[np.int64],
    ]
):
    """Every track a tracker holds after its last update, in its own order; unpacks like a tuple."""

    @property
    def track_ids(self) -> NDArray[np.int64]: ...
    @property
    def states(self) -> NDArray[np.uint8]:
        """TENTATIVE, CONFIRMED or LOST."""
    @property
    def boxes(self) -> NDArray[np.float32]:
        """The box the tracker would report for the track (M x 4, top-left x, y, width, height)."""
    @property
    def filter_boxes(self) -> NDArray[np.float32]:
        """The Kalman filter's estimate (M x 4); a prediction for a track unmatched in the last frame."""
    @property
    def scores(self) -> NDArray[np.float32]: ...
    @property
    def class_ids(self) -> NDArray[np.int64]: ...
    @property
    def hits(self) -> NDArray[np.uint64]: ...
    @property
    def age(self) -> NDArray[np.uint64]:
        """Frames since the track started, 0 in its first frame."""
    @property
    def frames_since_update(self) -> NDArray[np.uint64]: ...
    @property
    def det_indices(self) -> NDArray[np.int64]:
        """The track's detection in the last frame's list, -1 where it was not matched."""

__version__: str
TENTATIVE: Final = 0
CONFIRMED: Final = 1
LOST: Final = 2

class SORT:
    def __new__(
        cls, max_age: SupportsIndex = 1, min_hits: SupportsIndex = 3, iou_threshold: _Number = 0.3
    ) -> SORT: ...
    def update(self, detections: Sequence[_Detection]) -> list[_Row]:
        """Update the tracker with detections from the current frame."""
    def update_arrays(
        self,
        boxes: _Array,
        scores: _Array,
        class_ids: _Array | None = None,
        embeddings: None = None,
        camera_motion: None = None,
    ) -> TrackArrays:
        """Update the tracker with one frame of detections given as arrays."""
    def tracks(self) -> TrackSnapshot:
        """Every track the tracker holds after its last update, with its state and predicted box."""
    @property
    def params(self) -> dict[str, int | float]:
        """The constructor's parameters as a new dict; floats as the tracker's single-precision values."""
    def reset(self) -> None:
        """Forget every track: the tracker is as freshly constructed, with the same parameters."""
    def __reduce__(self) -> tuple[Callable[[bytes], Self], tuple[bytes]]: ...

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
    def update_arrays(
        self,
        boxes: _Array,
        scores: _Array,
        class_ids: _Array | None = None,
        embeddings: None = None,
        camera_motion: None = None,
    ) -> TrackArrays:
        """Update the tracker with one frame of detections given as arrays."""
    def tracks(self) -> TrackSnapshot:
        """Every track the tracker holds after its last update, with its state and predicted box."""
    @property
    def params(self) -> dict[str, int | float]:
        """The constructor's parameters as a new dict; floats as the tracker's single-precision values."""
    def reset(self) -> None:
        """Forget every track: the tracker is as freshly constructed, with the same parameters."""
    def __reduce__(self) -> tuple[Callable[[bytes], Self], tuple[bytes]]: ...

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
    def update_arrays(
        self,
        boxes: _Array,
        scores: _Array,
        class_ids: _Array | None = None,
        embeddings: None = None,
        camera_motion: None = None,
    ) -> TrackArrays:
        """Update the tracker with one frame of detections given as arrays."""
    def tracks(self) -> TrackSnapshot:
        """Every track the tracker holds after its last update, with its state and predicted box."""
    @property
    def params(self) -> dict[str, int | float]:
        """The constructor's parameters as a new dict; floats as the tracker's single-precision values."""
    def reset(self) -> None:
        """Forget every track: the tracker is as freshly constructed, with the same parameters."""
    def __reduce__(self) -> tuple[Callable[[bytes], Self], tuple[bytes]]: ...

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
    def update_arrays(
        self,
        boxes: _Array,
        scores: _Array,
        class_ids: _Array | None = None,
        embeddings: _Array | None = None,
        camera_motion: _Array | Sequence[_Number] | None = None,
    ) -> TrackArrays:
        """Update the tracker with one frame of detections given as arrays."""
    def tracks(self) -> TrackSnapshot:
        """Every track the tracker holds after its last update, with its state and predicted box."""
    @property
    def params(self) -> dict[str, int | float]:
        """The constructor's parameters as a new dict; floats as the tracker's single-precision values."""
    def reset(self) -> None:
        """Forget every track: the tracker is as freshly constructed, with the same parameters."""
    def __reduce__(self) -> tuple[Callable[[bytes], Self], tuple[bytes]]: ...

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
    def update_arrays(
        self,
        boxes: _Array,
        scores: _Array,
        class_ids: _Array | None = None,
        embeddings: _Array | None = None,
        camera_motion: _Array | Sequence[_Number] | None = None,
    ) -> TrackArrays:
        """Update the tracker with one frame of detections given as arrays."""
    def tracks(self) -> TrackSnapshot:
        """Every track the tracker holds after its last update, with its state and predicted box."""
    @property
    def params(self) -> dict[str, int | float]:
        """The constructor's parameters as a new dict; floats as the tracker's single-precision values."""
    def reset(self) -> None:
        """Forget every track: the tracker is as freshly constructed, with the same parameters."""
    def __reduce__(self) -> tuple[Callable[[bytes], Self], tuple[bytes]]: ...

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
    def update_arrays(
        self,
        boxes: _Array,
        scores: _Array,
        class_ids: _Array | None = None,
        embeddings: _Array | None = None,
        camera_motion: None = None,
    ) -> TrackArrays:
        """Update the tracker with one frame of detections given as arrays."""
    def tracks(self) -> TrackSnapshot:
        """Every track the tracker holds after its last update, with its state and predicted box."""
    @property
    def params(self) -> dict[str, int | float]:
        """The constructor's parameters as a new dict; floats as the tracker's single-precision values."""
    def reset(self) -> None:
        """Forget every track: the tracker is as freshly constructed, with the same parameters."""
    def __reduce__(self) -> tuple[Callable[[bytes], Self], tuple[bytes]]: ...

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
    def update_arrays(
        self,
        boxes: _Array,
        scores: _Array,
        class_ids: _Array | None = None,
        embeddings: _Array | None = None,
        camera_motion: _Array | Sequence[_Number] | None = None,
    ) -> TrackArrays:
        """Update the tracker with one frame of detections given as arrays."""
    def tracks(self) -> TrackSnapshot:
        """Every track the tracker holds after its last update, with its state and predicted box."""
    @property
    def params(self) -> dict[str, int | float]:
        """The constructor's parameters as a new dict; floats as the tracker's single-precision values."""
    def reset(self) -> None:
        """Forget every track: the tracker is as freshly constructed, with the same parameters."""
    def __reduce__(self) -> tuple[Callable[[bytes], Self], tuple[bytes]]: ...

_Tracker: TypeAlias = SORT | BYTETRACK | OCSORT | BOTSORT | DEEPOCSORT | DEEPSORT | TRACKTRACK

def update_batch(
    trackers: Sequence[_Tracker],
    boxes: Sequence[_Array],
    scores: Sequence[_Array],
    class_ids: Sequence[_Array | None] | None = None,
    embeddings: Sequence[_Array | None] | None = None,
    camera_motion: Sequence[_Array | Sequence[_Number] | None] | None = None,
    threads: SupportsIndex | None = None,
) -> list[TrackArrays]:
    """Step many trackers at once, each on its own frame given as arrays."""

# Rebuilds a tracker from the state bytes of its __reduce__ (pickle, copy).
def _restore(state: bytes | bytearray | memoryview, /) -> Any: ...
