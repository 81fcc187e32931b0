"""Simulated appearance for real sequences, which come without embeddings.

Each detection takes the prototype vector of the ground-truth identity it
overlaps best (IoU at least `min_iou`), plus noise; a detection on no identity
gets a random vector. This borrows knowledge from the ground truth, so scores
of appearance trackers in this mode are optimistic and always labelled as such.
"""

from __future__ import annotations

import zlib

import numpy as np

from kestrix_tools.scoring import box_iou


def _prototype(seed: int, identity: int, dim: int) -> np.ndarray:
    v = np.random.default_rng([seed, identity]).standard_normal(dim)
    return v / np.linalg.norm(v)


def simulated_embeddings(
    det_boxes: np.ndarray,
    gt_ids: np.ndarray,
    gt_boxes: np.ndarray,
    *,
    sequence: str,
    frame: int,
    dim: int = 64,
    noise: float = 0.3,
    min_iou: float = 0.3,
    seed: int = 0,
) -> np.ndarray:
    """(len(det_boxes), dim) unit vectors, deterministic for (seed, sequence, frame)."""
    seq_seed = zlib.crc32(sequence.encode()) ^ seed
    rng = np.random.default_rng([seq_seed, frame])
    n = len(det_boxes)
    out = rng.standard_normal((n, dim)) * (noise / np.sqrt(dim))
    if n and len(gt_ids):
        iou = box_iou(det_boxes, gt_boxes)
        best = iou.argmax(axis=1)
        owned = iou[np.arange(n), best] >= min_iou
        for i in np.flatnonzero(owned):
            out[i] += _prototype(seq_seed, int(gt_ids[best[i]]), dim)
        out[~owned] = rng.standard_normal((int((~owned).sum()), dim))
    elif n:
        out = rng.standard_normal((n, dim))
    return (out / np.linalg.norm(out, axis=1, keepdims=True)).astype(np.float32)
