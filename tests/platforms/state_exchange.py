"""Saved states carried between machines: one machine writes, another restores.

    python state_exchange.py write DIR   # each tracker runs the first half of a
                                         # scene; its state and the rows of the
                                         # second half go to DIR
    python state_exchange.py check DIR   # restores every state in DIR, runs the
                                         # second half, and compares the rows and
                                         # the final state with those written

Run `write` on one architecture and `check` on another (and the other way
round): the rows must be the same bits and the final states the same bytes
(a state stores every NaN as the one quiet NaN, whatever sign the processor
gave it). The scenes are made from integers with exact float conversions only, so every
interpreter feeds the trackers the same values; they include NaN boxes and
scores, infinite boxes and camera motion.
"""

import math
import pickle
import struct
import sys
from pathlib import Path

import kestrix

CLASSES = ["SORT", "BYTETRACK", "OCSORT", "DEEPOCSORT", "BOTSORT", "DEEPSORT", "TRACKTRACK"]
PARAMS = {
    "SORT": {"min_hits": 1},
    "OCSORT": {"min_hits": 1},
    "DEEPOCSORT": {"min_hits": 1, "nn_budget": 3},
    "DEEPSORT": {"n_init": 1, "nn_budget": 4},
    "TRACKTRACK": {"min_hits": 1},
}
FRAMES, HALF, OBJECTS, DIM = 40, 20, 25, 6


class Lcg:
    """64-bit linear congruential generator; unit() is exact (24 bits)."""

    def __init__(self, seed):
        self.s = seed

    def next(self):
        self.s = (self.s * 6364136223846793005 + 1442695040888963407) % 2**64
        return self.s >> 33

    def unit(self):
        return (self.next() >> 7) / 2**24


def scene(seed, adversarial):
    rng = Lcg(seed)
    objects = [[rng.unit() * 600, rng.unit() * 400, rng.unit() * 6 - 3, rng.unit() * 4 - 2,
                15 + rng.unit() * 30, 30 + rng.unit() * 60, [rng.unit() - 0.5 for _ in range(DIM)]]
               for _ in range(OBJECTS)]
    frames = []
    for f in range(FRAMES):
        detections, embeddings = [], []
        for x, y, _, _, w, h, proto in objects:
            if rng.unit() < 0.1:
                continue
            box = [x + rng.unit() * 2 - 1, y + rng.unit() * 2 - 1, w, h]
            score = 0.1 + 0.4 * rng.unit() if rng.unit() < 0.3 else 0.5 + 0.5 * rng.unit()
            detections.append((box, score, int(rng.next() % 3)))
            embeddings.append([p + 0.2 * (rng.unit() - 0.5) for p in proto])
        if adversarial and detections:
            for _ in range(2):
                box, score, cls = detections[rng.next() % len(detections)]
                kind = rng.next() % 4
                if kind == 0:
                    box[rng.next() % 4] = math.nan
                elif kind == 1:
                    box[rng.next() % 4] = math.inf
                elif kind == 2:
                    embeddings[rng.next() % len(embeddings)][0] = math.nan
                else:
                    box[2] = -box[2]
        motion = None
        if f % 3 == 1:
            s = 0.01 * (rng.unit() - 0.5)
            motion = [1 + s, -s, 4 * (rng.unit() - 0.5), s, 1 + s, 4 * (rng.unit() - 0.5)]
            if adversarial and f % 9 == 4:
                motion[2] = math.nan
        frames.append((detections, embeddings, motion))
        for o in objects:
            o[0] += o[2]
            o[1] += o[3]
    return frames


SCENES = {"plain": scene(7, False), "adversarial": scene(8, True)}


def step(tracker, frame):
    detections, embeddings, motion = frame
    name = type(tracker).__name__
    if name in ("SORT", "OCSORT", "BYTETRACK"):
        return tracker.update(detections)
    if name == "DEEPSORT":
        return tracker.update(detections, embeddings)
    return tracker.update(detections, embeddings, motion)


def bits(x):
    return struct.pack("<f", x).hex()


def rows_text(tracker, frames, first):
    lines = []
    for f, frame in enumerate(frames, first):
        for track_id, box, score, cls, det in step(tracker, frame):
            lines.append(f"{f} {track_id} {','.join(map(bits, box))} {bits(score)} {cls} {det}")
    return "\n".join(lines) + "\n"


def state_of(tracker):
    return tracker.__reduce__()[1][0]


def cases():
    for name in CLASSES:
        for label, frames in SCENES.items():
            yield f"{name}-{label}", getattr(kestrix, name), PARAMS.get(name, {}), frames


def write(out):
    out.mkdir(parents=True, exist_ok=True)
    for case, cls, params, frames in cases():
        tracker = cls(**params)
        for frame in frames[:HALF]:
            step(tracker, frame)
        (out / f"{case}.state").write_bytes(pickle.dumps(tracker))
        (out / f"{case}.rows").write_text(rows_text(tracker, frames[HALF:], HALF))
        (out / f"{case}.end").write_bytes(state_of(tracker))


def check(src):
    failed, rows = [], 0
    for case, cls, _, frames in cases():
        tracker = pickle.loads((src / f"{case}.state").read_bytes())
        assert type(tracker) is cls, case
        got = rows_text(tracker, frames[HALF:], HALF)
        rows += got.count("\n")
        if got != (src / f"{case}.rows").read_text():
            failed.append(f"{case}: rows differ")
        if state_of(tracker) != (src / f"{case}.end").read_bytes():
            failed.append(f"{case}: final state differs")
    print(f"state exchange: {len(CLASSES) * len(SCENES)} restored states, {rows} rows continued,"
          f" {len(failed)} differences")
    for line in failed:
        print("  " + line)
    return 1 if failed else 0


if __name__ == "__main__":
    mode, where = sys.argv[1], Path(sys.argv[2])
    if mode == "write":
        write(where)
    elif mode == "check":
        sys.exit(check(where))
    else:
        sys.exit(f"unknown mode {mode!r}: write or check")
