"""A virtual camera over real frames: each frame is cropped and warped along a known, smooth path
that pans, zooms, rotates a little and shakes, so the true camera motion of every frame is known.

The view of frame t is the similarity map W_t from source pixels to view pixels,

    view = s_t R(theta_t) (p - c_t) + o,

with o the centre of the view, c_t the source point at the view's centre, s_t the zoom and theta_t
the roll. The camera motion of frame t (a point of view t-1 lies at M_t of it in view t) is
M_t = W_t W_{t-1}^-1. Boxes (ground truth and detections alike) are moved by W_t: the bounds of
their four warped corners, clipped to the view, kept while at least half of them is in view.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class CameraPath:
    """Sums of sines, so the path is smooth, repeats nothing soon, and is the same on every run."""

    source: tuple[int, int] = (768, 576)  # width, height of the real frames
    view: tuple[int, int] = (640, 480)  # width, height of the virtual camera's frames
    pan: tuple[float, float] = (55.0, 32.0)  # source pixels, x and y
    pan_period: tuple[float, float] = (150.0, 110.0)  # frames
    zoom: tuple[float, float] = (1.25, 0.12)  # mean, amplitude
    zoom_period: float = 180.0
    roll: float = 1.5  # degrees
    roll_period: float = 230.0
    shake: float = 5.0  # source pixels
    shake_roll: float = 0.3  # degrees

    def pose(self, t: int) -> tuple[float, float, float, float]:
        """(cx, cy, zoom, roll in radians) of frame t (from 0)."""
        sw, sh = self.source
        two_pi = 2 * math.pi
        shake_x = self.shake * (0.6 * math.sin(two_pi * t / 7.3) + 0.4 * math.sin(two_pi * t / 3.1 + 1.0))
        shake_y = self.shake * (0.6 * math.sin(two_pi * t / 5.9 + 2.0) + 0.4 * math.sin(two_pi * t / 2.7 + 0.5))
        cx = (sw - 1) / 2 + self.pan[0] * math.sin(two_pi * t / self.pan_period[0]) + shake_x
        cy = (sh - 1) / 2 + self.pan[1] * math.sin(two_pi * t / self.pan_period[1] + 0.7) + shake_y
        zoom = self.zoom[0] + self.zoom[1] * math.sin(two_pi * t / self.zoom_period + 1.3)
        roll = math.radians(
            self.roll * math.sin(two_pi * t / self.roll_period) + self.shake_roll * math.sin(two_pi * t / 4.3 + 0.2)
        )
        return cx, cy, zoom, roll

    def warp(self, t: int) -> np.ndarray:
        """W_t: the 2 x 3 map from source pixels to view pixels."""
        cx, cy, s, th = self.pose(t)
        a = s * np.array([[math.cos(th), -math.sin(th)], [math.sin(th), math.cos(th)]])
        o = np.array([(self.view[0] - 1) / 2, (self.view[1] - 1) / 2])
        return np.column_stack([a, o - a @ np.array([cx, cy])])

    def motion(self, t: int) -> list[float]:
        """[a, b, tx, c, d, ty] of frame t: the identity for the first, W_t W_{t-1}^-1 after."""
        if t == 0:
            return [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
        return compose(self.warp(t), invert(self.warp(t - 1))).reshape(-1).tolist()

    def stays_inside(self, t: int) -> bool:
        """Whether the view of frame t sees only source pixels (no border is made up)."""
        inv = invert(self.warp(t))
        w, h = self.view
        corners = np.array([[0, 0], [w - 1, 0], [0, h - 1], [w - 1, h - 1]], float)
        src = corners @ inv[:, :2].T + inv[:, 2]
        sw, sh = self.source
        return bool((src >= 0).all() and (src[:, 0] <= sw - 1).all() and (src[:, 1] <= sh - 1).all())


def compose(outer: np.ndarray, inner: np.ndarray) -> np.ndarray:
    """The 2 x 3 map p -> outer(inner(p))."""
    return np.column_stack([outer[:, :2] @ inner[:, :2], outer[:, :2] @ inner[:, 2] + outer[:, 2]])


def invert(m: np.ndarray) -> np.ndarray:
    a = np.linalg.inv(m[:, :2])
    return np.column_stack([a, -a @ m[:, 2]])


def warp_frame(frame: np.ndarray, path: CameraPath, t: int) -> np.ndarray:
    import cv2

    return cv2.warpAffine(frame, path.warp(t), path.view, flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT)


def warp_boxes(boxes: np.ndarray, m: np.ndarray, view: tuple[int, int], min_visible: float = 0.5):
    """Boxes (N x 4 x, y, w, h) moved by the 2 x 3 map m into a view of (width, height): their new
    boxes and which of them are kept (at least min_visible of the warped box inside the view)."""
    boxes = np.asarray(boxes, float).reshape(-1, 4)
    x0, y0 = boxes[:, 0], boxes[:, 1]
    x1, y1 = x0 + boxes[:, 2], y0 + boxes[:, 3]
    xs = np.stack([x0, x1, x0, x1], axis=1)
    ys = np.stack([y0, y0, y1, y1], axis=1)
    wx = m[0, 0] * xs + m[0, 1] * ys + m[0, 2]
    wy = m[1, 0] * xs + m[1, 1] * ys + m[1, 2]
    lo_x, hi_x, lo_y, hi_y = wx.min(1), wx.max(1), wy.min(1), wy.max(1)
    area = (hi_x - lo_x) * (hi_y - lo_y)
    cx0, cx1 = np.clip(lo_x, 0, view[0]), np.clip(hi_x, 0, view[0])
    cy0, cy1 = np.clip(lo_y, 0, view[1]), np.clip(hi_y, 0, view[1])
    seen = (cx1 - cx0) * (cy1 - cy0)
    keep = (area > 0) & (seen >= min_visible * area)
    return np.stack([cx0, cy0, cx1 - cx0, cy1 - cy0], axis=1), keep


def warp_rows(rows: np.ndarray, path: CameraPath, frames: int) -> np.ndarray:
    """MOTChallenge rows (frame from 1, id, x, y, w, h, ...) as the virtual camera sees them."""
    out = []
    for t in range(frames):
        r = rows[rows[:, 0] == t + 1].copy()
        if not len(r):
            continue
        r[:, 2:6], keep = warp_boxes(r[:, 2:6], path.warp(t), path.view)
        out.append(r[keep])
    return np.concatenate(out) if out else np.zeros((0, rows.shape[1]))


def endpoint_error(estimate, truth, size: tuple[int, int], grid: int = 5) -> float:
    """Mean distance, in pixels, between where the two maps put a grid x grid lattice of points
    spread over a frame of (width, height): the translation error of an estimate over the frame."""
    e = np.asarray(estimate, float).reshape(2, 3)
    g = np.asarray(truth, float).reshape(2, 3)
    xs, ys = np.meshgrid(np.linspace(0, size[0] - 1, grid), np.linspace(0, size[1] - 1, grid))
    p = np.stack([xs.ravel(), ys.ravel()], axis=1)
    d = p @ (e[:, :2] - g[:, :2]).T + (e[:, 2] - g[:, 2])
    return float(np.sqrt((d**2).sum(axis=1)).mean())
