"""The camera's frame-to-frame motion, estimated from the frames themselves.

    from kestrix_tools.camera_motion import CameraMotion

    estimate = CameraMotion(method="sparse_flow", downscale=2)
    for frame, boxes in video:                      # frame: H x W x 3 uint8 BGR; boxes: N x 4 x, y, w, h
        motion = estimate(frame, boxes)             # [a, b, tx, c, d, ty]
        tracker.update(detections, [], motion)
    print(estimate.failures, "of", estimate.frames, "frames fell back to the identity")

The six coefficients are what the trackers' `camera_motion` takes: the map from the previous frame
to the current one, so a point (x, y) of the previous frame lies at (a*x + b*y + tx, c*x + d*y + ty)
in the current frame. The first frame gives the identity. So does every frame whose estimate fails
(a blank or constant frame, too few points, a degenerate fit); those are counted in `failures`.
No coefficient is ever NaN or infinite.

Methods, all built on OpenCV:
  sparse_flow  good features of the previous frame followed by pyramidal Lucas-Kanade optical flow,
               a RANSAC fit of rotation, uniform scale and translation (the default: fast and exact
               enough for a camera that pans, zooms and shakes)
  affine       the same points, a RANSAC fit of a full affine map
  ecc          dense intensity alignment (enhanced correlation coefficient), affine; slowest
  orb          ORB keypoints matched by descriptor, a RANSAC fit as sparse_flow

Boxes (people, cars: anything that moves by itself) are masked out, so that they do not pull the
estimate: no point is taken inside the previous frame's boxes, and no point that lands inside the
current frame's boxes is kept.
"""

from __future__ import annotations

import numpy as np

from kestrix_tools.frames import opencv

METHODS = ("sparse_flow", "affine", "ecc", "orb")
IDENTITY = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0)


def _cv2():
    return opencv("camera motion from frames")


def gray_of(frame) -> np.ndarray:
    """A frame (H x W x 3 BGR, H x W x 4 BGRA or H x W, uint8) as one grey channel."""
    cv2 = _cv2()
    frame = np.asarray(frame)
    if frame.dtype != np.uint8:
        raise TypeError(f"frames are uint8 arrays, not {frame.dtype}")
    if frame.ndim == 3 and frame.shape[2] == 1:
        frame = frame[:, :, 0]
    if frame.ndim == 2:
        return np.ascontiguousarray(frame)
    if frame.ndim == 3 and frame.shape[2] in (3, 4):
        return cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY if frame.shape[2] == 3 else cv2.COLOR_BGRA2GRAY)
    raise ValueError(f"a frame is H x W x 3 (BGR), H x W x 4 or H x W, not {frame.shape}")


class CameraMotion:
    """Fed the frames of one video in order; returns each frame's motion since the previous one.

    method: one of METHODS. downscale: the frames are shrunk by this factor before estimating (2
    halves the width and height; 1 keeps them); the result is for the full-size frames.
    max_points: at most this many points per frame (sparse_flow, affine, orb).
    ransac_threshold: a point farther than this from the fit, in full-size pixels, is an outlier.
    min_points: a fit on fewer inlying points counts as failed.
    """

    def __init__(
        self,
        method: str = "sparse_flow",
        downscale: float = 2,
        max_points: int = 200,
        ransac_threshold: float = 1.5,
        min_points: int = 12,
    ):
        if method not in METHODS:
            raise ValueError(f"method must be one of {', '.join(METHODS)}, not {method!r}")
        if not downscale >= 1:
            raise ValueError(f"downscale must be 1 or more, not {downscale!r}")
        self.method = method
        self.downscale = float(downscale)
        self.max_points = int(max_points)
        self.ransac_threshold = float(ransac_threshold)
        self.min_points = int(min_points)
        self._cv2 = _cv2()
        self.reset()

    def reset(self) -> None:
        """Forget the previous frame: the next frame is a first frame again."""
        self.frames = 0  # frames seen
        self.failures = 0  # frames after the first whose estimate fell back to the identity
        self._prev = None  # the previous frame, grey and shrunk
        self._prev_mask = None  # where points may be taken in it
        self._prev_orb = None  # its ORB keypoints and descriptors

    def __call__(self, frame, boxes=None) -> list[float]:
        """[a, b, tx, c, d, ty] mapping the previous frame onto this one (the identity for the first)."""
        small = self._shrink(gray_of(frame))
        mask = self._mask(small.shape, boxes)
        prev, prev_mask = self._prev, self._prev_mask
        same_size = prev is not None and prev.shape == small.shape
        self.frames += 1
        motion = None
        if same_size:
            try:
                motion = self._estimate(prev, prev_mask, small, mask)
            except self._cv2.error:
                motion = None
            if motion is not None:
                motion = self._full_size(motion)
        elif self.method == "orb":
            self._prev_orb = None
            self._orb_matches(small, mask)  # keeps this frame's keypoints for the next
        if self.frames > 1 and motion is None:
            self.failures += 1
        self._prev, self._prev_mask = small, mask
        return list(IDENTITY) if motion is None else [float(v) for v in motion.reshape(-1)]

    # --- the steps -------------------------------------------------------------------------------

    def _shrink(self, gray: np.ndarray) -> np.ndarray:
        """The frame shrunk; self._scale holds the exact factors (x, y) of the sizes after rounding."""
        h, w = gray.shape
        if self.downscale == 1:
            self._scale = np.ones(2)
            return gray
        size = (max(1, round(w / self.downscale)), max(1, round(h / self.downscale)))
        self._scale = np.array([w / size[0], h / size[1]])
        return self._cv2.resize(gray, size, interpolation=self._cv2.INTER_AREA)

    def _mask(self, shape, boxes) -> np.ndarray | None:
        """255 where points may be taken, 0 inside the boxes (in shrunk pixels); None without boxes."""
        if boxes is None:
            return None
        boxes = np.asarray(boxes, float).reshape(-1, 4)
        if not len(boxes):
            return None
        h, w = shape
        mask = np.full(shape, 255, np.uint8)
        x0, y0 = boxes[:, 0], boxes[:, 1]
        corners = np.stack([x0, y0, x0 + boxes[:, 2], y0 + boxes[:, 3]], axis=1) / self.downscale
        for bx0, by0, bx1, by1 in corners[np.isfinite(corners).all(axis=1)]:
            c0, c1 = int(np.clip(np.floor(bx0), 0, w)), int(np.clip(np.ceil(bx1), 0, w))
            r0, r1 = int(np.clip(np.floor(by0), 0, h)), int(np.clip(np.ceil(by1), 0, h))
            mask[r0:r1, c0:c1] = 0
        return mask

    def _estimate(self, prev, prev_mask, cur, mask) -> np.ndarray | None:
        """The 2 x 3 map from prev onto cur in shrunk pixels, or None when it cannot be had."""
        if self.method == "ecc":
            return self._ecc(prev, prev_mask, cur)
        if self.method == "orb":
            p0, p1 = self._orb_matches(cur, mask)
        else:
            p0, p1 = self._flow(prev, prev_mask, cur, mask)
        return self._fit(p0, p1)

    def _flow(self, prev, prev_mask, cur, mask):
        """Pairs of points: corners of the previous frame (found at half its size, which is several
        times cheaper and finds the same textured places) and where the optical flow puts them."""
        cv2 = self._cv2
        h, w = prev.shape
        if h < 16 or w < 16:
            return None, None
        half = cv2.pyrDown(prev)
        half_mask = None if prev_mask is None else cv2.resize(
            prev_mask, (half.shape[1], half.shape[0]), interpolation=cv2.INTER_NEAREST
        )
        p0 = cv2.goodFeaturesToTrack(
            half, maxCorners=self.max_points, qualityLevel=0.01, minDistance=max(2, min(h, w) // 60),
            mask=half_mask, blockSize=3,
        )
        if p0 is None or len(p0) < self.min_points:
            return None, None
        p0 = p0 * np.float32(2)  # a pixel of pyrDown's output sits at twice its coordinates
        p1, status, _ = cv2.calcOpticalFlowPyrLK(
            prev, cur, p0, None, winSize=(15, 15), maxLevel=2,
            criteria=(cv2.TERM_CRITERIA_EPS | cv2.TERM_CRITERIA_COUNT, 20, 0.03),
        )
        keep = status.reshape(-1) == 1
        p0, p1 = p0.reshape(-1, 2)[keep], p1.reshape(-1, 2)[keep]
        return self._outside(p0, p1, mask)

    def _outside(self, p0, p1, mask):
        """The pairs whose point in the current frame is finite, in the frame and outside its boxes."""
        good = np.isfinite(p1).all(axis=1)
        p0, p1 = p0[good], p1[good]
        if mask is not None and len(p1):
            h, w = mask.shape
            c = np.clip(np.rint(p1[:, 0]), 0, w - 1).astype(int)
            r = np.clip(np.rint(p1[:, 1]), 0, h - 1).astype(int)
            free = mask[r, c] > 0
            p0, p1 = p0[free], p1[free]
        return p0, p1

    def _orb_matches(self, cur, mask):
        """Pairs of matched keypoints of the previous frame and this one; this frame's are kept."""
        cv2 = self._cv2
        try:
            kp1, d1 = cv2.ORB_create(nfeatures=self.max_points * 2).detectAndCompute(cur, mask)
        except cv2.error:
            kp1, d1 = (), None
        prev_orb, self._prev_orb = self._prev_orb, (kp1, d1)
        if prev_orb is None or d1 is None or prev_orb[1] is None:
            return None, None
        kp0, d0 = prev_orb
        matches = cv2.BFMatcher(cv2.NORM_HAMMING, crossCheck=True).match(d0, d1)
        if len(matches) < self.min_points:
            return None, None
        p0 = np.float32([kp0[m.queryIdx].pt for m in matches])
        p1 = np.float32([kp1[m.trainIdx].pt for m in matches])
        return p0, p1

    def _fit(self, p0, p1) -> np.ndarray | None:
        cv2 = self._cv2
        if p0 is None or len(p0) < self.min_points:
            return None
        fit = cv2.estimateAffine2D if self.method == "affine" else cv2.estimateAffinePartial2D
        m, inliers = fit(
            p0, p1, method=cv2.RANSAC, ransacReprojThreshold=self.ransac_threshold / self.downscale,
            maxIters=2000, confidence=0.995, refineIters=10,
        )
        if m is None or inliers is None or int(inliers.sum()) < self.min_points:
            return None
        return m

    def _ecc(self, prev, prev_mask, cur) -> np.ndarray | None:
        """Coarse to fine over an image pyramid, so that a shake of several pixels is within reach."""
        cv2 = self._cv2
        h, w = prev.shape
        if h < 16 or w < 16 or float(prev.std()) < 1.0 or float(cur.std()) < 1.0:
            return None
        levels = [(prev, prev_mask, cur)]
        while len(levels) < 3 and min(levels[-1][0].shape) >= 64:
            p, m, c = levels[-1]
            levels.append((cv2.pyrDown(p), None if m is None else cv2.pyrDown(m), cv2.pyrDown(c)))
        # start from the shift that phase correlation finds at the coarsest level: ECC alone only
        # converges from within a few pixels
        coarse_prev, _, coarse_cur = levels[-1]
        (dx, dy), _ = cv2.phaseCorrelate(np.float32(coarse_prev), np.float32(coarse_cur))
        warp = np.eye(2, 3, dtype=np.float32)
        if np.isfinite(dx) and np.isfinite(dy):
            warp[:, 2] = (dx, dy)
        criteria = (cv2.TERM_CRITERIA_EPS | cv2.TERM_CRITERIA_COUNT, 50, 1e-4)
        for i, (p, m, c) in enumerate(reversed(levels)):
            if i:
                warp[:, 2] *= 2  # the same motion in pixels of the next finer level
            if m is not None:
                m = np.where(m == 255, 255, 0).astype(np.uint8)
            _, warp = cv2.findTransformECC(p, c, warp, cv2.MOTION_AFFINE, criteria, m, 3)
        return warp

    def _full_size(self, m: np.ndarray) -> np.ndarray | None:
        """The map in full-size pixels, or None when it is not a plausible camera motion.

        Shrinking by S = diag(sx, sy) maps a full-size pixel centre p to S^-1 (p + h) - h, with
        h = (1/2, 1/2); so a map A p + t between shrunk frames is, between full-size ones,
        S A S^-1 p + S t + (S A S^-1 - S A + S - 1) h (with uniform S = s: A p + s t + (s - 1)/2 (1 - A 1))."""
        m = np.asarray(m, np.float64).reshape(2, 3)
        if not np.isfinite(m).all():
            return None
        sx, sy = self._scale
        scale, inverse = np.diag([sx, sy]), np.diag([1 / sx, 1 / sy])
        a = scale @ m[:, :2] @ inverse
        half = np.full(2, 0.5)
        full = np.empty((2, 3))
        full[:, :2] = a
        full[:, 2] = scale @ m[:, 2] + (a - scale @ m[:, :2] + scale - np.eye(2)) @ half
        s = max(sx, sy)
        det = a[0, 0] * a[1, 1] - a[0, 1] * a[1, 0]
        h, w = self._prev.shape
        if not (0.5 < det < 2.0) or np.abs(a - np.eye(2)).max() > 0.5 or np.abs(full[:, 2]).max() > s * max(h, w):
            return None
        if not np.isfinite(full).all():
            return None
        return full
