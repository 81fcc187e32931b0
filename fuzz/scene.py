"""A scene decoded from fuzzer bytes: objects that enter, move (turning,
reversing or stopping now and then), hide and leave under a moving camera,
seen by a detector that jitters, misses and invents boxes, and the tracker
parameters to follow them with.

Most bytes go to plausible motion, so that a short input carries tracks
through birth, confirmation, loss, re-identification and deletion; a scene
marked hostile also gets extreme parameters and values (NaN, infinities,
the largest floats and ints, signalling NaNs in embeddings). Bytes that run
out read as zeros, which still decode to a valid (quiet) scene.

`Frame` holds one frame as Python values; `update_args` and `array_kwargs`
give it to `update` and to `update_arrays` in every layout those take.
"""

from __future__ import annotations

import functools
import inspect
import math
from dataclasses import dataclass, field

import numpy as np

CAMERA = {"BOTSORT", "DEEPOCSORT", "TRACKTRACK"}
EMBEDDINGS = CAMERA | {"DEEPSORT"}

EXTREME_UINTS = [0, 1, 2, 3, 2**31, 2**32, 2**63 - 1, 2**64 - 1]
EXTREME_FLOATS = [0.0, -0.0, 1.0, -1.0, 1e-45, 1e-6, 0.999999, 3.4028235e38, math.inf, -math.inf, math.nan]
EXTREME_VALUES = [math.nan, -math.nan, math.inf, -math.inf, 3.4028235e38, -3.4028235e38, 1e-45, -0.0, 0.0, 1e30]
# float32 bit patterns: signalling NaNs of both signs, a quiet one, a subnormal, the largest float.
EXTREME_BITS = [0x7F800001, 0xFF800001, 0x7FBFFFFF, 0x7FC00000, 0x00000001, 0x7F7FFFFF, 0x80000000]
EXTREME_CLASSES = [2**63 - 1, -(2**63), -1]
# Embedding widths: the narrow ones most often, then those either side of the
# vector kernels' block sizes, and a model's.
WIDTHS = [1, 2, 3, 4, 5, 7, 8, 1, 2, 3, 4, 8, 9, 15, 16, 17, 31, 32, 33, 64, 128, 512]


@functools.cache
def signature(cls) -> list:
    return list(inspect.signature(cls).parameters.values())


def parameters(fdp, cls, hostile: bool) -> dict:
    """Keyword arguments for `cls`: each parameter kept at its default,
    drawn near it, drawn anywhere in a wide range around it (below zero and
    past one for the thresholds), or (mostly in a hostile scene) taken from
    the extremes."""
    out = {}
    for p in signature(cls):
        d = p.default
        r = fdp.ConsumeProbability()
        if r < 0.4:
            continue
        extreme = r > (0.8 if hostile else 0.97)
        wide = r > 0.85
        if type(d) is int:
            out[p.name] = (fdp.PickValueInList(EXTREME_UINTS) if extreme
                           else fdp.ConsumeIntInRange(0, 10 * d + 20) if wide
                           else fdp.ConsumeIntInRange(0, 2 * d + 3))
        else:
            out[p.name] = (fdp.PickValueInList(EXTREME_FLOATS) if extreme
                           else fdp.ConsumeFloatInRange(-1.0, 4 * d + 2.0) if wide
                           else fdp.ConsumeFloatInRange(0.0, max(2 * d, 1.0)))
    return out


@dataclass
class Thing:
    """One object: a box moving at constant velocity and growth between its
    entry and exit frames, hidden for one stretch, with its own look."""
    x: float
    y: float
    w: float
    h: float
    vx: float
    vy: float
    growth: float
    enter: int
    leave: int
    hidden_from: int
    hidden_to: int
    class_id: int
    score: float
    seen: float  # probability that the detector reports it in a frame
    look: list = field(default_factory=list)
    turn_at: int = -1  # the frame from which it moves at turn_velocity instead (none if -1)
    turn_velocity: tuple = (0.0, 0.0)


@dataclass
class Frame:
    boxes: list  # [x, y, w, h] per detection
    scores: list
    class_ids: list
    embeddings: np.ndarray | None  # float32, one row per detection, or none
    camera_motion: list | None  # six values, or none
    layout: int  # how update and update_arrays get the frame (see update_args, array_kwargs)

    def detections(self):
        return [(b, s, c) for b, s, c in zip(self.boxes, self.scores, self.class_ids)]

    def update_args(self, name: str) -> tuple:
        dets = self.detections()
        if name not in EMBEDDINGS:
            return (dets,)
        # Python floats, or (layout bit 64) a numpy row per detection.
        emb = [] if self.embeddings is None else list(self.embeddings) if self.layout & 64 \
            else self.embeddings.tolist()
        if name == "DEEPSORT":
            return (dets, emb)
        return (dets, emb, self.camera_motion)

    def array_kwargs(self, name: str) -> dict:
        """The frame as arrays; `layout` picks float32 or float64 items and a
        contiguous, strided or Fortran-ordered embedding block."""
        wide = self.layout & 1
        dtype = np.float64 if wide else np.float32
        n = len(self.boxes)
        out = {"boxes": np.array(self.boxes, dtype).reshape(n, 4), "scores": np.array(self.scores, dtype)}
        if self.layout & 2:
            out["class_ids"] = np.array(self.class_ids, np.int64)
        elif any(self.class_ids):
            out["class_ids"] = np.array(self.class_ids, "<i8" if self.layout & 4 else ">i8")
        if name in EMBEDDINGS and (self.embeddings is not None or name == "DEEPSORT"):
            block = self.embeddings if self.embeddings is not None else np.zeros((0, 1), np.float32)
            how = (self.layout >> 3) % 4
            if how == 1:
                block = block.astype(np.float64)
            elif how == 2:
                block = np.repeat(block, 2, axis=1)[:, ::2]
            elif how == 3:
                block = np.asfortranarray(block)
            out["embeddings"] = block
        if name in CAMERA and self.camera_motion is not None:
            motion = np.array(self.camera_motion, dtype)
            out["camera_motion"] = motion.reshape(2, 3) if self.layout & 32 else motion
        return out

    def c_arrays(self, name: str) -> dict:
        """The frame as the C API takes it: float32 and int64 in C order, the
        embeddings as they were drawn (signalling NaNs kept), class ids and
        embeddings left out where they may be."""
        n = len(self.boxes)
        out = {"boxes": np.array(self.boxes, np.float32).reshape(n, 4), "scores": np.array(self.scores, np.float32)}
        if any(self.class_ids) or self.layout & 2:
            out["class_ids"] = np.array(self.class_ids, np.int64)
        if name in EMBEDDINGS and self.embeddings is not None:
            out["embeddings"] = np.ascontiguousarray(self.embeddings)
        if name in CAMERA and self.camera_motion is not None:
            out["camera_motion"] = np.array(self.camera_motion, np.float32)
        return out


class Scene:
    def __init__(self, fdp, name: str, cls):
        self.fdp = fdp
        self.hostile = fdp.ConsumeProbability() > 0.8
        self.params = parameters(fdp, cls, self.hostile)
        self.name = name
        # Long enough, now and then, for tracks to outlive the largest default max_age.
        self.frame_count = fdp.ConsumeIntInRange(1, 150 if fdp.ConsumeProbability() > 0.8 else 60)
        self.dim = fdp.PickValueInList(WIDTHS)
        # Appearance comes from a seed, not a byte per value: wide embeddings cost no more bytes.
        self.look_rng = np.random.default_rng(fdp.ConsumeIntInRange(0, 255))
        self.with_embeddings = name == "DEEPSORT" or (name in EMBEDDINGS and fdp.ConsumeProbability() < 0.8)
        self.crowd_rng = None
        if fdp.ConsumeProbability() > 0.95:
            self.crowd(fdp.ConsumeIntInRange(150, 400), fdp.ConsumeIntInRange(0, 2**32 - 1))
        else:
            self.things = [self.thing() for _ in range(fdp.ConsumeIntInRange(0, 10))]
        self.false_rate = fdp.ConsumeProbability() * 0.5
        self.moving_camera = name in CAMERA and fdp.ConsumeBool()

    def real(self, lo, hi):
        return self.fdp.ConsumeFloatInRange(lo, hi)

    def small(self, lo, hi):
        """One byte's worth, for the many per-frame draws: lo when bytes run out."""
        return lo + (hi - lo) * self.fdp.ConsumeIntInRange(0, 255) / 255.0

    def thing(self) -> Thing:
        fdp, n = self.fdp, self.frame_count
        # Zero bytes give a thing present from the first frame to the last.
        enter = fdp.ConsumeIntInRange(0, n - 1)
        leave = n - fdp.ConsumeIntInRange(0, n - 1 - enter)
        hidden_from = leave - fdp.ConsumeIntInRange(0, leave - enter)
        thing = Thing(x=self.real(0, 600), y=self.real(0, 440), w=self.real(4, 120), h=self.real(8, 200),
                     vx=self.real(-8, 8), vy=self.real(-8, 8), growth=self.real(-0.02, 0.02),
                     enter=enter, leave=leave, hidden_from=hidden_from,
                     hidden_to=hidden_from + fdp.ConsumeIntInRange(0, 20),
                     class_id=fdp.ConsumeIntInRange(0, 2), score=self.real(0.05, 1.0),
                     seen=1.0 - fdp.ConsumeProbability() * 0.3,
                     look=self.look_rng.uniform(-1, 1, self.dim))
        # A third of the things turn, reverse or stop once, which a motion
        # model cannot foresee (drawn from the seed: no bytes of their own).
        rng = self.look_rng
        if rng.random() < 0.35:
            thing.turn_at = int(rng.integers(enter, leave + 1))
            thing.turn_velocity = tuple(rng.uniform(-12, 12, 2) * (rng.random() < 0.8))
        return thing

    def crowd(self, count: int, seed: int):
        """Enough things at once for matching to index the boxes in a grid,
        moving straight, drawn from a seed rather than
        from a few bytes each (crowd_frame)."""
        self.frame_count = min(self.frame_count, 8)
        rng = np.random.default_rng(seed)
        self.crowd_rng = rng
        self.crowd_things = {
            "start": rng.uniform([0, 0, 4, 8], [1800, 1000, 60, 120], (count, 4)),
            "velocity": rng.uniform(-4, 4, (count, 2)),
            "enter": rng.integers(0, self.frame_count, count),
            "class_id": rng.integers(0, 3, count),
            "score": rng.uniform(0.05, 1.0, count),
            "look": rng.uniform(-1, 1, (count, self.dim)),
        }

    def crowd_frame(self, t: int) -> Frame:
        rng, c = self.crowd_rng, self.crowd_things
        boxes = c["start"].copy()
        boxes[:, :2] += c["velocity"] * (t + 1)
        shown = (c["enter"] <= t) & (rng.random(len(boxes)) < 0.9)
        order = rng.permutation(np.flatnonzero(shown))
        boxes = boxes[order] + rng.uniform(-2, 2, (len(order), 4))
        scores = np.clip(c["score"][order] + rng.uniform(-0.15, 0.15, len(order)), 0.0, 1.0)
        looks = (c["look"][order] + rng.uniform(-0.1, 0.1, (len(order), self.dim))).astype(np.float32)
        embeddings = looks if self.with_embeddings else None
        return Frame(boxes.tolist(), scores.tolist(), c["class_id"][order].tolist(), embeddings, None,
                     self.fdp.ConsumeIntInRange(0, 127))

    def frames(self):
        """The frames, one at a time (decoding them takes the fuzzer's bytes
        as the run goes)."""
        for t in range(self.frame_count):
            yield self.crowd_frame(t) if self.crowd_rng is not None else self.frame(t)

    def camera(self):
        if not self.moving_camera or self.fdp.ConsumeProbability() < 0.2:
            return None
        s, r = self.small(-0.02, 0.02), self.small(-0.02, 0.02)
        motion = [1.0 + s, r, self.small(-15, 15), -r, 1.0 + s, self.small(-15, 15)]
        if self.hostile and self.fdp.ConsumeProbability() < 0.1:
            motion[self.fdp.ConsumeIntInRange(0, 5)] = self.fdp.PickValueInList(EXTREME_VALUES)
        return motion

    def frame(self, t: int) -> Frame:
        fdp = self.fdp
        motion = self.camera()
        boxes, scores, classes, looks = [], [], [], []
        for thing in self.things:
            if t == thing.turn_at:
                thing.vx, thing.vy = thing.turn_velocity
            if motion is not None and all(math.isfinite(v) for v in motion):
                a, b, tx, c, d, ty = motion
                cx, cy = thing.x + thing.w / 2, thing.y + thing.h / 2
                thing.x = a * cx + b * cy + tx - thing.w / 2
                thing.y = c * cx + d * cy + ty - thing.h / 2
            thing.x += thing.vx
            thing.y += thing.vy
            thing.w *= 1.0 + thing.growth
            thing.h *= 1.0 + thing.growth
            visible = thing.enter <= t < thing.leave and not thing.hidden_from <= t < thing.hidden_to
            if not visible or self.small(0, 1) > thing.seen:
                continue
            jitter = [self.small(-2, 2) for _ in range(4)]
            boxes.append([thing.x + jitter[0], thing.y + jitter[1], thing.w + jitter[2], thing.h + jitter[3]])
            scores.append(min(1.0, max(0.0, thing.score + self.small(-0.15, 0.15))))
            classes.append(thing.class_id)
            looks.append(thing.look + self.look_rng.uniform(-0.1, 0.1, self.dim))
        for _ in range(fdp.ConsumeIntInRange(0, 2) if fdp.ConsumeProbability() < self.false_rate else 0):
            boxes.append([self.small(0, 600), self.small(0, 440), self.small(4, 100), self.small(8, 150)])
            scores.append(self.small(0.0, 0.7))
            classes.append(fdp.ConsumeIntInRange(0, 2))
            looks.append(self.look_rng.uniform(-1, 1, self.dim))
        order = sorted(range(len(boxes)), key=lambda i: (fdp.ConsumeIntInRange(0, 255), i))
        boxes, scores = [boxes[i] for i in order], [scores[i] for i in order]
        classes, looks = [classes[i] for i in order], [looks[i] for i in order]
        looks = np.array(looks, np.float32).reshape(len(boxes), self.dim)
        if self.hostile:
            self.spoil(boxes, scores, classes, looks)
        embeddings = looks if self.with_embeddings and (boxes or self.name == "DEEPSORT") else None
        if embeddings is not None and self.name != "DEEPSORT" and fdp.ConsumeProbability() > 0.95:
            embeddings = None  # a frame without appearance
        return Frame(boxes, scores, classes, embeddings, motion, fdp.ConsumeIntInRange(0, 127))

    def spoil(self, boxes, scores, classes, looks):
        """A few extreme values in a hostile scene's frame."""
        fdp = self.fdp
        for _ in range(fdp.ConsumeIntInRange(0, 2) if boxes else 0):
            i = fdp.ConsumeIntInRange(0, len(boxes) - 1)
            what = fdp.ConsumeIntInRange(0, 3)
            if what == 0:
                boxes[i][fdp.ConsumeIntInRange(0, 3)] = fdp.PickValueInList(EXTREME_VALUES)
            elif what == 1:
                scores[i] = fdp.PickValueInList(EXTREME_VALUES)
            elif what == 2:
                classes[i] = fdp.PickValueInList(EXTREME_CLASSES)
            else:
                looks.view(np.uint32)[i, fdp.ConsumeIntInRange(0, self.dim - 1)] = fdp.PickValueInList(EXTREME_BITS)
