"""Track a small generated scene with SORT and print the rows of a few frames."""

import math

import kestrix


def scene(frames=12, objects=4):
    """Boxes moving on straight lines, one of them missed every fifth frame."""
    for f in range(frames):
        detections = []
        for i in range(objects):
            if i == 0 and f % 5 == 4:
                continue  # a missed detection
            x = 20.0 + 60.0 * i + 4.0 * f
            y = 50.0 + 10.0 * math.sin(0.3 * f + i)
            detections.append(([x, y, 40.0, 80.0], 0.6 + 0.1 * (i % 4), i % 2))
        yield detections


def main():
    tracker = kestrix.SORT(max_age=1, min_hits=3, iou_threshold=0.3)
    for frame, detections in enumerate(scene(), start=1):
        rows = tracker.update(detections)
        print(f"frame {frame:2d}: {len(detections)} detections, {len(rows)} reported")
        for track_id, (x, y, w, h), score, class_id, det_index in rows:
            print(f"    id {track_id}  box ({x:6.1f}, {y:6.1f}, {w:4.1f}, {h:4.1f})"
                  f"  score {score:.2f}  class {class_id}  detection #{det_index}")


if __name__ == "__main__":
    main()
