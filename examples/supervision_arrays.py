"""Track supervision.Detections with kestrix.update_arrays and fill their tracker_id.

    pip install supervision && python examples/supervision_arrays.py

The detections here are made up (two people walking towards each other); in a
real program they come from `sv.Detections.from_ultralytics(...)` or any other
detector adapter of supervision.
"""

import sys

import numpy as np

import kestrix

try:
    import supervision as sv
except ImportError:
    print("supervision is not installed (pip install supervision); nothing to do")
    sys.exit(0)


def detect(t: int) -> sv.Detections:
    """A stand-in detector: corner boxes, confidences and classes for frame t."""
    xyxy = np.array([[40.0 + 6 * t, 60, 100 + 6 * t, 220], [520.0 - 5 * t, 70, 575 - 5 * t, 230]], np.float32)
    keep = [0] if t == 7 else [0, 1]  # the second person is missed once
    return sv.Detections(xyxy=xyxy[keep], confidence=np.array([0.9, 0.85], np.float32)[keep],
                         class_id=np.array([0, 0])[keep])


def track(tracker, detections: sv.Detections) -> sv.Detections:
    """The tracked detections of this frame, with tracker_id set."""
    xyxy = detections.xyxy
    tlwh = np.hstack([xyxy[:, :2], xyxy[:, 2:] - xyxy[:, :2]])
    tracks = tracker.update_arrays(tlwh, detections.confidence, detections.class_id)
    tracked = detections[tracks.det_indices]  # one detection per reported track, in track order
    tracked.tracker_id = tracks.track_ids
    return tracked


def main() -> None:
    tracker = kestrix.BYTETRACK()
    for t in range(12):
        tracked = track(tracker, detect(t))
        print(f"frame {t:2d}: ids {tracked.tracker_id.tolist()}  boxes {tracked.xyxy.round().astype(int).tolist()}")


if __name__ == "__main__":
    main()
