"""Track an Ultralytics-style result (boxes.xyxy, boxes.conf, boxes.cls) with update_arrays.

    python examples/ultralytics_arrays.py

A detection model's result holds `boxes.xyxy` (N x 4 corners), `boxes.conf`
(N) and `boxes.cls` (N, class numbers as floats) as tensors; `.cpu().numpy()`
turns them into numpy arrays. So that this example runs without a model or a
GPU, `FakeResult` gives the same three arrays for two objects walking past
each other; replace `detect` by `model(frame)[0]` in a real program.
"""

from types import SimpleNamespace

import numpy as np

import kestrix


def as_numpy(values) -> np.ndarray:
    """A tensor (any device) or an array as a numpy array."""
    if hasattr(values, "cpu"):
        values = values.cpu().numpy()
    return np.asarray(values)


def detect(t: int):
    """Stands in for model(frame)[0]."""
    xyxy = np.array([[30.0 + 8 * t, 50, 90 + 8 * t, 200], [400.0 - 6 * t, 60, 455 - 6 * t, 210]], np.float32)
    boxes = SimpleNamespace(xyxy=xyxy, conf=np.array([0.88, 0.8], np.float32), cls=np.array([0.0, 2.0], np.float32))
    return SimpleNamespace(boxes=boxes)


def track(tracker, result) -> kestrix.TrackArrays:
    xyxy = as_numpy(result.boxes.xyxy)
    tlwh = np.hstack([xyxy[:, :2], xyxy[:, 2:] - xyxy[:, :2]])  # corners to top-left, width, height
    classes = as_numpy(result.boxes.cls)  # class numbers come as whole-valued floats
    return tracker.update_arrays(tlwh, as_numpy(result.boxes.conf), classes)


def main() -> None:
    tracker = kestrix.OCSORT(min_hits=2)
    for t in range(10):
        tracks = track(tracker, detect(t))
        for track_id, (x, y, w, h), cls in zip(tracks.track_ids, tracks.boxes, tracks.class_ids):
            print(f"frame {t}: track {track_id} class {cls} at x={x:.0f} y={y:.0f} ({w:.0f} x {h:.0f})")


if __name__ == "__main__":
    main()
