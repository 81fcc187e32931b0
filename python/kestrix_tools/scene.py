"""Deterministic synthetic tracking scenes.

A scene is a list of frames. Every frame holds the ground truth (identities,
boxes, visibility) and what a detector would have produced from it: boxes with
jitter, misses, false positives, scores over the whole [0, 1] range and one
appearance embedding per detection. With camera motion on, the whole picture
moves by a small affine map every frame and the frame reports the map's six
coefficients [a, b, tx, c, d, ty] (previous frame point -> current frame point).

All work per frame is vectorised with numpy, so frames of 10,000 objects take
milliseconds. The same seed and parameters always give the same scene.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

IDENTITY_MOTION = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0)


@dataclass
class SceneConfig:
    objects: int = 50  # objects alive in every frame (ground truth rows per frame)
    frames: int = 100
    seed: int = 0
    fps: int = 30
    embedding_dim: int = 64
    camera_motion: bool = False
    box_height: float = 90.0  # median height in pixels; width is about 0.4 of it
    speed: float = 2.0  # median speed in pixels per frame
    mean_lifetime: float = 150.0  # frames; objects also leave through the image border
    recall: float = 0.9  # chance that a fully visible object is detected
    false_positives: float = 0.05  # false detections per object per frame
    jitter: float = 0.04  # box noise, as a fraction of box size
    appearance_noise: float = 0.25  # noise on embeddings of fully visible objects
    classes: int = 1


@dataclass
class Frame:
    index: int  # 1-based frame number
    gt_ids: np.ndarray  # (n,) int64, identities from 1
    gt_boxes: np.ndarray  # (n, 4) float64 tlwh
    gt_visibility: np.ndarray  # (n,) float64 in [0, 1]
    gt_classes: np.ndarray  # (n,) int64
    det_boxes: np.ndarray  # (m, 4) float64 tlwh
    det_scores: np.ndarray  # (m,) float64 in [0, 1]
    det_classes: np.ndarray  # (m,) int64
    det_gt_ids: np.ndarray  # (m,) int64, identity the detection came from, 0 for false positives
    embeddings: np.ndarray  # (m, embedding_dim) float32, unit length
    camera_motion: tuple[float, ...] | None  # six coefficients, None when the camera is still


@dataclass
class Scene:
    name: str
    width: int
    height: int
    fps: int
    frames: list[Frame] = field(default_factory=list)


def image_size(objects: int, box_height: float) -> tuple[int, int]:
    """Image that keeps the density of a busy street scene at any object count."""
    area_per_object = 8.0 * box_height * box_height * 0.4
    area = max(objects, 10) * area_per_object
    height = int(np.sqrt(area * 9.0 / 16.0))
    return int(height * 16 / 9), height


class _Objects:
    """Alive objects in image coordinates: centres, velocities, sizes."""

    def __init__(self):
        self.ids = np.zeros(0, np.int64)
        self.centre = np.zeros((0, 2))
        self.velocity = np.zeros((0, 2))
        self.size = np.zeros((0, 2))  # width, height
        self.prototype_row = np.zeros(0, np.int64)
        self.classes = np.zeros(0, np.int64)
        self.death_frame = np.zeros(0, np.int64)

    def keep(self, mask: np.ndarray) -> None:
        for name in ("ids", "centre", "velocity", "size", "prototype_row", "classes", "death_frame"):
            setattr(self, name, getattr(self, name)[mask])

    def append(self, other: dict) -> None:
        for name, value in other.items():
            setattr(self, name, np.concatenate([getattr(self, name), value]))


class SceneGenerator:
    def __init__(self, config: SceneConfig):
        self.cfg = config
        self.rng = np.random.default_rng(config.seed)
        self.width, self.height = image_size(config.objects, config.box_height)
        self.objects = _Objects()
        self.next_id = 1
        self.prototypes = np.zeros((0, config.embedding_dim), np.float32)
        self.cell = max(4.0, config.box_height / 6.0)  # raster cell for occlusion, pixels

    # ---- objects ---------------------------------------------------------
    def _spawn(self, count: int, frame: int, at_border: bool) -> None:
        cfg, rng = self.cfg, self.rng
        heights = cfg.box_height * np.exp(rng.normal(0.0, 0.25, count))
        sizes = np.stack([heights * rng.uniform(0.33, 0.5, count), heights], axis=1)
        speed = cfg.speed * np.exp(rng.normal(0.0, 0.5, count))
        angle = rng.uniform(0.0, 2 * np.pi, count)
        velocity = np.stack([np.cos(angle), np.sin(angle) * 0.4], axis=1) * speed[:, None]
        centre = rng.uniform([0.0, 0.0], [self.width, self.height], (count, 2))
        if at_border:
            # start just inside the side the object walks in from
            left = velocity[:, 0] > 0
            centre[:, 0] = np.where(left, sizes[:, 0] * 0.1, self.width - sizes[:, 0] * 0.1)
        ids = np.arange(self.next_id, self.next_id + count, dtype=np.int64)
        self.next_id += count
        protos = rng.standard_normal((count, cfg.embedding_dim), dtype=np.float32)
        protos /= np.linalg.norm(protos, axis=1, keepdims=True)
        rows = np.arange(len(self.prototypes), len(self.prototypes) + count)
        self.prototypes = np.concatenate([self.prototypes, protos])
        life = rng.geometric(1.0 / cfg.mean_lifetime, count)
        self.objects.append(
            dict(
                ids=ids,
                centre=centre,
                velocity=velocity,
                size=sizes,
                prototype_row=rows,
                classes=rng.integers(0, cfg.classes, count),
                death_frame=frame + life,
            )
        )

    def _camera_step(self) -> tuple[float, ...] | None:
        if not self.cfg.camera_motion:
            return None
        rng = self.rng
        zoom = 1.0 + rng.normal(0.0, 0.003)
        angle = rng.normal(0.0, 0.002)
        shift = rng.normal(0.0, 3.0, 2) + np.array([1.5, 0.0])  # slow pan with shake
        cx, cy = self.width / 2.0, self.height / 2.0
        a, b = zoom * np.cos(angle), -zoom * np.sin(angle)
        c, d = zoom * np.sin(angle), zoom * np.cos(angle)
        # rotate and zoom about the image centre, then shift
        tx = cx - a * cx - b * cy + shift[0]
        ty = cy - c * cx - d * cy + shift[1]
        return (float(a), float(b), float(tx), float(c), float(d), float(ty))

    def _move(self, motion: tuple[float, ...] | None) -> None:
        obj = self.objects
        obj.centre = obj.centre + obj.velocity
        obj.velocity = obj.velocity + self.rng.normal(0.0, 0.05 * self.cfg.speed, obj.velocity.shape)
        if motion is not None:
            # seen by a moving camera, the whole picture follows the affine map
            a, b, tx, c, d, ty = motion
            lin = np.array([[a, b], [c, d]])
            obj.centre = obj.centre @ lin.T + np.array([tx, ty])
            obj.velocity = obj.velocity @ lin.T
            obj.size = obj.size * np.sqrt(abs(a * d - b * c))

    def _inside(self) -> np.ndarray:
        half = self.objects.size / 2.0
        lo = self.objects.centre - half
        hi = self.objects.centre + half
        return (hi[:, 0] > 0) & (hi[:, 1] > 0) & (lo[:, 0] < self.width) & (lo[:, 1] < self.height)

    # ---- occlusion -------------------------------------------------------
    def _visibility(self, boxes: np.ndarray) -> np.ndarray:
        """Visible fraction of each box; boxes with a lower bottom edge are nearer."""
        n = len(boxes)
        if n == 0:
            return np.zeros(0)
        cell = self.cell
        gw, gh = int(np.ceil(self.width / cell)), int(np.ceil(self.height / cell))
        x0 = np.clip(np.floor(boxes[:, 0] / cell), 0, gw).astype(np.int64)
        y0 = np.clip(np.floor(boxes[:, 1] / cell), 0, gh).astype(np.int64)
        x1 = np.clip(np.ceil((boxes[:, 0] + boxes[:, 2]) / cell), 0, gw).astype(np.int64)
        y1 = np.clip(np.ceil((boxes[:, 1] + boxes[:, 3]) / cell), 0, gh).astype(np.int64)
        nx, ny = np.maximum(x1 - x0, 0), np.maximum(y1 - y0, 0)
        counts = nx * ny
        total = int(counts.sum())
        if total == 0:
            return np.zeros(n)
        owner = np.repeat(np.arange(n), counts)
        k = np.arange(total) - np.repeat(np.cumsum(counts) - counts, counts)
        cx = x0[owner] + k % nx[owner]
        cy = y0[owner] + k // nx[owner]
        depth = np.empty(n, np.int64)  # rank by bottom edge: nearest gets the largest rank
        depth[np.argsort(boxes[:, 1] + boxes[:, 3], kind="stable")] = np.arange(n)
        top = np.full(gw * gh, -1, np.int64)
        np.maximum.at(top, cy * gw + cx, depth[owner])
        winner = top[cy * gw + cx] == depth[owner]
        seen = np.bincount(owner[winner], minlength=n)
        # a box partly outside the image is only judged on its part inside
        full = (boxes[:, 2] * boxes[:, 3]) / (cell * cell)
        inside = np.maximum(counts, 1)
        return np.clip(seen / inside, 0.0, 1.0) * np.minimum(1.0, counts / np.maximum(full, 1e-9))

    # ---- detector --------------------------------------------------------
    def _detect(self, boxes, visibility, ids, classes, proto_rows):
        cfg, rng = self.cfg, self.rng
        n = len(boxes)
        p_detect = cfg.recall * np.clip((visibility - 0.15) / 0.55, 0.0, 1.0)
        hit = rng.random(n) < p_detect
        tb = boxes[hit]
        noise = rng.normal(0.0, cfg.jitter, tb.shape) * np.concatenate([tb[:, 2:], tb[:, 2:]], axis=1)
        tb = tb + noise
        tb[:, 2:] = np.maximum(tb[:, 2:], 2.0)
        vis = visibility[hit]
        # occluded objects give low scores, clear ones high, with a wide spread
        true_scores = np.clip(rng.beta(5.0, 1.5, len(tb)) * (0.35 + 0.65 * vis), 0.01, 1.0)
        appearance_noise = cfg.appearance_noise * (1.0 + 2.0 * (1.0 - vis))
        emb_true = self.prototypes[proto_rows[hit]] + (
            rng.standard_normal((len(tb), cfg.embedding_dim), dtype=np.float32)
            * (appearance_noise[:, None] / np.sqrt(cfg.embedding_dim)).astype(np.float32)
        )

        n_fp = rng.poisson(cfg.false_positives * max(n, 1))
        heights = cfg.box_height * np.exp(rng.normal(0.0, 0.35, n_fp))
        widths = heights * rng.uniform(0.3, 0.6, n_fp)
        fb = np.stack(
            [
                rng.uniform(0, self.width, n_fp) - widths / 2,
                rng.uniform(0, self.height, n_fp) - heights / 2,
                widths,
                heights,
            ],
            axis=1,
        )
        fp_scores = np.clip(rng.beta(1.5, 4.0, n_fp), 0.01, 1.0)
        emb_fp = rng.standard_normal((n_fp, cfg.embedding_dim), dtype=np.float32)

        det_boxes = np.concatenate([tb, fb])
        order = rng.permutation(len(det_boxes))  # a detector lists its boxes in no identity order
        emb = np.concatenate([emb_true, emb_fp])[order]
        emb /= np.maximum(np.linalg.norm(emb, axis=1, keepdims=True), 1e-12)
        return (
            det_boxes[order],
            np.concatenate([true_scores, fp_scores])[order],
            np.concatenate([classes[hit], rng.integers(0, cfg.classes, n_fp)])[order],
            np.concatenate([ids[hit], np.zeros(n_fp, np.int64)])[order],
            emb.astype(np.float32),
        )

    # ---- frames ----------------------------------------------------------
    def frame(self, index: int) -> Frame:
        cfg = self.cfg
        motion = None
        if index == 1:
            self._spawn(cfg.objects, index, at_border=False)
        else:
            motion = self._camera_step()
            self._move(motion)
            alive = self._inside() & (self.objects.death_frame > index)
            self.objects.keep(alive)
            missing = cfg.objects - len(self.objects.ids)
            if missing > 0:
                border = self.rng.random(missing) < 0.6
                self._spawn(int(border.sum()), index, at_border=True)
                self._spawn(int((~border).sum()), index, at_border=False)
        obj = self.objects
        boxes = np.concatenate([obj.centre - obj.size / 2.0, obj.size], axis=1)
        vis = self._visibility(boxes)
        det = self._detect(boxes, vis, obj.ids, obj.classes, obj.prototype_row)
        return Frame(index, obj.ids.copy(), boxes, vis, obj.classes.copy(), *det, motion)


def generate(config: SceneConfig | None = None, name: str | None = None, **overrides) -> Scene:
    """Build a whole scene. Keyword overrides change single SceneConfig fields."""
    cfg = SceneConfig(**{**(config.__dict__ if config else {}), **overrides})
    gen = SceneGenerator(cfg)
    scene = Scene(name or f"synthetic-n{cfg.objects}-s{cfg.seed}", gen.width, gen.height, cfg.fps)
    scene.frames = [gen.frame(i) for i in range(1, cfg.frames + 1)]
    return scene
