"""Appearance embeddings from the frames: one unit vector per detection box.

    from kestrix_tools.embedders import HistogramEmbedder, OnnxEmbedder

    embed = HistogramEmbedder()                     # needs only OpenCV and numpy
    # embed = OnnxEmbedder("reid.onnx")             # your own re-identification model
    vectors = embed(frame, boxes)                   # frame: H x W x 3 uint8 BGR; boxes: N x 4 x, y, w, h
    tracker.update(detections, vectors, motion)     # N x D float32, each row of length 1

Every embedder clips each box to the frame. A box that keeps no pixel (empty, outside the frame,
not finite) gets the same fixed vector as every other such box, so it is finite, of unit length and
matches nothing in particular. Each row depends on its own box only: the order of the boxes does
not change the rows.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from kestrix_tools.frames import opencv


def _cv2():
    return opencv("appearance from frames")


def crop_bounds(boxes, width: int, height: int) -> tuple[np.ndarray, np.ndarray]:
    """Integer (x0, y0, x1, y1) of each box (N x 4 x, y, w, h) clipped to a frame of that size,
    covering every pixel the box touches, and whether any pixel is left."""
    boxes = np.asarray(boxes, float).reshape(-1, 4)
    finite = np.isfinite(boxes).all(axis=1)
    b = np.where(finite[:, None], boxes, 0.0)
    x0 = np.clip(np.floor(b[:, 0]), 0, width)
    y0 = np.clip(np.floor(b[:, 1]), 0, height)
    x1 = np.clip(np.ceil(b[:, 0] + b[:, 2]), 0, width)
    y1 = np.clip(np.ceil(b[:, 1] + b[:, 3]), 0, height)
    bounds = np.stack([x0, y0, x1, y1], axis=1).astype(np.int64)
    usable = finite & (b[:, 2] > 0) & (b[:, 3] > 0) & (x1 > x0) & (y1 > y0)
    return bounds, usable


def unit_rows(v: np.ndarray) -> np.ndarray:
    """Rows scaled to length 1; a row of zeros, or one that is not finite, becomes the fixed vector."""
    v = np.asarray(v, np.float64)
    norms = np.linalg.norm(v, axis=1, keepdims=True)
    good = np.isfinite(norms[:, 0]) & (norms[:, 0] > 0)
    out = np.empty_like(v)
    out[good] = v[good] / norms[good]
    out[~good] = fixed_vector(v.shape[1])
    return out.astype(np.float32)


def fixed_vector(dim: int) -> np.ndarray:
    """The row given to a box without pixels: all entries equal, length 1."""
    return np.full(dim, 1.0 / np.sqrt(dim), np.float32)


class Embedder:
    """embed(frame, boxes) -> N x D float32 unit rows. Subclasses give `_embed_crops` (the rows of
    the usable boxes, unnormalised) and `dim`."""

    dim: int

    def __call__(self, frame, boxes) -> np.ndarray:
        return self.embed(frame, boxes)

    def embed(self, frame, boxes) -> np.ndarray:
        frame = np.asarray(frame)
        if frame.dtype != np.uint8 or frame.ndim != 3 or frame.shape[2] != 3:
            raise ValueError(f"a frame is an H x W x 3 uint8 BGR array, not {frame.dtype} {frame.shape}")
        bounds, usable = crop_bounds(boxes, frame.shape[1], frame.shape[0])
        idx = np.flatnonzero(usable)
        crops = [frame[y0:y1, x0:x1] for x0, y0, x1, y1 in bounds[idx]]
        rows = self._embed_crops(crops) if crops else None
        out = np.empty((len(bounds), self.dim), np.float32)
        out[:] = fixed_vector(self.dim)
        if rows is not None:
            out[idx] = unit_rows(np.asarray(rows).reshape(len(crops), -1))
        return out

    def _embed_crops(self, crops: list[np.ndarray]) -> np.ndarray:
        raise NotImplementedError


class HistogramEmbedder(Embedder):
    """Colour of the upper and of the lower body, which tell people apart by their clothes.

    Each crop keeps its middle `keep_width` of columns (less background); its upper part (from
    `head` to `waist` of the height) and its lower part (from `waist` down) each give a joint
    hue x saturation histogram and a value histogram in HSV, normalised to sum 1 per part. The
    square roots of the histograms make the row, so that the dot product of two rows is the
    Bhattacharyya coefficient of their colour distributions (1 when equal, 0 when disjoint)."""

    def __init__(self, hue_bins: int = 12, saturation_bins: int = 4, value_bins: int = 4,
                 keep_width: float = 0.6, head: float = 0.1, waist: float = 0.5):
        self.hue_bins, self.saturation_bins, self.value_bins = hue_bins, saturation_bins, value_bins
        self.keep_width, self.head, self.waist = keep_width, head, waist
        self.dim = 2 * (hue_bins * saturation_bins + value_bins)
        self._cv2 = _cv2()

    def _part(self, hsv: np.ndarray) -> np.ndarray:
        cv2 = self._cv2
        hs = cv2.calcHist([hsv], [0, 1], None, [self.hue_bins, self.saturation_bins], [0, 180, 0, 256]).ravel()
        v = cv2.calcHist([hsv], [2], None, [self.value_bins], [0, 256]).ravel()
        n = max(1.0, float(hsv.shape[0] * hsv.shape[1]))
        return np.sqrt(np.concatenate([hs, v]) / n)

    def _embed_crops(self, crops):
        cv2 = self._cv2
        rows = np.zeros((len(crops), self.dim))
        half = self.dim // 2
        for i, crop in enumerate(crops):
            h, w = crop.shape[:2]
            margin = int(w * (1 - self.keep_width) / 2)
            crop = crop[:, margin : max(margin + 1, w - margin)]
            hsv = cv2.cvtColor(np.ascontiguousarray(crop), cv2.COLOR_BGR2HSV)
            top = min(int(h * self.head), h - 1)
            mid = min(max(top + 1, int(round(h * self.waist))), h)
            rows[i, :half] = self._part(hsv[top:mid])
            if mid < h:
                rows[i, half:] = self._part(hsv[mid:])
        return rows


class OnnxEmbedder(Embedder):
    """A re-identification model of your own, as an ONNX file, run by ONNX Runtime.

    Each crop is resized to input_size (width, height), put in channel_order ("RGB" or "BGR"),
    scaled by `scale`, less `mean`, over `std` (per channel, in that order), laid out N x C x H x W
    ("NCHW") or N x H x W x C ("NHWC"), and run in batches of `batch_size` (a model whose batch
    size is fixed runs in batches of that size). The first output, flattened per crop, is the row.
    No model is downloaded or shipped: bring the file."""

    def __init__(self, path, input_size=(128, 256), channel_order: str = "RGB",
                 mean=(0.485, 0.456, 0.406), std=(0.229, 0.224, 0.225), scale: float = 1 / 255,
                 layout: str = "NCHW", batch_size: int = 32, providers=("CPUExecutionProvider",)):
        try:
            import onnxruntime as ort
        except ModuleNotFoundError as err:
            raise ModuleNotFoundError("the ONNX embedder needs ONNX Runtime: pip install 'kestrix[vision]'",
                                      name="onnxruntime") from err
        if channel_order not in ("RGB", "BGR"):
            raise ValueError(f"channel_order must be RGB or BGR, not {channel_order!r}")
        if layout not in ("NCHW", "NHWC"):
            raise ValueError(f"layout must be NCHW or NHWC, not {layout!r}")
        path = Path(path)
        if not path.is_file():
            raise FileNotFoundError(f"no ONNX model file at {path}")
        self._cv2 = _cv2()
        self.session = ort.InferenceSession(str(path), providers=list(providers))
        inp = self.session.get_inputs()[0]
        self._input = inp.name
        fixed = inp.shape[0] if isinstance(inp.shape[0], int) and inp.shape[0] > 0 else None
        self.batch_size = fixed or int(batch_size)
        self._pad_batches = fixed is not None
        self.input_size = (int(input_size[0]), int(input_size[1]))
        self.channel_order, self.layout = channel_order, layout
        self.mean = np.asarray(mean, np.float32)
        self.std = np.asarray(std, np.float32)
        self.scale = np.float32(scale)
        self.dim = self._embed_crops([np.zeros((*self.input_size[::-1], 3), np.uint8)]).shape[1]

    def preprocess(self, crops: list[np.ndarray]) -> np.ndarray:
        """The model's input for these crops (float32)."""
        cv2 = self._cv2
        batch = np.empty((len(crops), self.input_size[1], self.input_size[0], 3), np.float32)
        for i, crop in enumerate(crops):
            img = cv2.resize(np.ascontiguousarray(crop), self.input_size, interpolation=cv2.INTER_LINEAR)
            if self.channel_order == "RGB":
                img = img[:, :, ::-1]
            batch[i] = (img.astype(np.float32) * self.scale - self.mean) / self.std
        return batch.transpose(0, 3, 1, 2) if self.layout == "NCHW" else batch

    def _embed_crops(self, crops):
        out = []
        for start in range(0, len(crops), self.batch_size):
            x = self.preprocess(crops[start : start + self.batch_size])
            n = len(x)
            if self._pad_batches and n < self.batch_size:
                x = np.concatenate([x, np.zeros((self.batch_size - n, *x.shape[1:]), np.float32)])
            y = self.session.run(None, {self._input: np.ascontiguousarray(x)})[0]
            out.append(np.asarray(y, np.float32).reshape(len(x), -1)[:n])
        return np.concatenate(out)


def embedder_from_spec(spec: str) -> Embedder:
    """'histogram', or 'onnx:PATH' (the model's defaults as OnnxEmbedder's)."""
    if spec == "histogram":
        return HistogramEmbedder()
    if spec.startswith("onnx:") and len(spec) > 5:
        return OnnxEmbedder(spec[5:])
    raise ValueError(f"appearance must be 'histogram' or 'onnx:PATH', not {spec!r}")
