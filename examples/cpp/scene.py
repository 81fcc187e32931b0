"""The examples' generated scene (scene.h) drawn again in Python, and its rows from the module.

Run as a program, prints one line per row in the examples' format, so that
their output and this one compare byte for byte:

    python3 examples/cpp/scene.py BYTETRACK > rows.txt
"""

import struct
import sys


OBJECTS, FRAMES, DIM = 12, 60, 8
CAMERA_MOTION = [1.0, 0.0, 0.5, 0.0, 1.0, -0.25]
TAKES_MOTION = {"BOTSORT", "DEEPOCSORT", "TRACKTRACK"}
TAKES_EMBEDDINGS = TAKES_MOTION | {"DEEPSORT"}
MASK = (1 << 64) - 1


class Scene:
    def __init__(self):
        self.state = 1

    def draw(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & MASK
        return self.state >> 33

    def frame(self, f):
        detections, embeddings = [], []
        for i in range(OBJECTS):
            missed = self.draw() % 10
            jx, jy = self.draw() % 5, self.draw() % 5
            score = self.draw() % 1024
            embedding = [((i * 7 + k * 3) % 11 - 5) / 8.0 + (self.draw() % 3 - 1) / 64.0
                         for k in range(DIM)]
            if missed == 0:
                continue
            box = [40 * i + 3 * f + jx * 0.25, 20 * (i % 4) + 2 * f + jy * 0.25,
                   30 + (i % 3) * 4, 60 + (i % 2) * 8]
            detections.append(([float(v) for v in box], score / 1024.0, i % 3))
            embeddings.append(embedding)
        return detections, embeddings


def bits(v):
    return struct.unpack("<I", struct.pack("<f", v))[0]


def row_line(f, row):
    track_id, box, score, class_id, det = row
    floats = " ".join(f"{bits(v):08x}" for v in [*box, score])
    return f"{f} {track_id} {floats} {class_id} {-1 if det is None else det}"


def update(tracker, name, detections, embeddings):
    """One frame into a module tracker of class `name`, with what the class takes."""
    if name in TAKES_MOTION:
        return tracker.update(detections, embeddings, CAMERA_MOTION)
    if name in TAKES_EMBEDDINGS:
        return tracker.update(detections, embeddings)
    return tracker.update(detections)


def main(name):
    tracker = getattr(kestrix, name)()
    scene = Scene()
    for f in range(FRAMES):
        for row in update(tracker, name, *scene.frame(f)):
            print(row_line(f, row))


if __name__ == "__main__":
    import kestrix

    main(sys.argv[1])
