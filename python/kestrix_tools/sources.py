"""What the evaluation runs on: real MOTChallenge sequences or generated scenes, as tracker inputs plus a scorer."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

import numpy as np

from kestrix_tools import scoring
from kestrix_tools.appearance import simulated_embeddings
from kestrix_tools.motio import Sequence
from kestrix_tools.runner import FrameInput, frame_input
from kestrix_tools.scene import Scene


@dataclass
class Source:
    name: str
    inputs: list[FrameInput]
    timesteps: Callable[[np.ndarray], list[scoring.Timestep]]  # result rows -> scorer input
    notes: list[str]


def sequence_source(seq: Sequence, appearance: str = "none", max_frames: int | None = None, seed: int = 0) -> Source:
    """appearance: 'none' (no embeddings) or 'simulated' (from ground truth, optimistic)."""
    frames = min(seq.frames, max_frames or seq.frames)
    notes = []
    scores = seq.det[:, 6]
    lo, hi = (float(scores.min()), float(scores.max())) if len(scores) else (0.0, 1.0)
    rescale = lo < 0.0 or hi > 1.0
    if rescale:
        notes.append(f"{seq.name}: detector scores in [{lo:.3g}, {hi:.3g}] rescaled to [0, 1]")
    if appearance == "simulated" and seq.gt is None:
        raise ValueError(f"{seq.name}: simulated appearance needs gt.txt")
    det = seq.det[np.argsort(seq.det[:, 0], kind="stable")]
    cuts = np.searchsorted(det[:, 0].astype(np.int64), np.arange(1, frames + 2))
    if appearance == "simulated":
        gt = seq.gt[np.argsort(seq.gt[:, 0], kind="stable")]
        gcuts = np.searchsorted(gt[:, 0].astype(np.int64), np.arange(1, frames + 2))
    inputs = []
    for i in range(frames):
        d = det[cuts[i] : cuts[i + 1]]
        s = (d[:, 6] - lo) / (hi - lo) if rescale else d[:, 6]
        emb = None
        if appearance == "simulated":
            g = gt[gcuts[i] : gcuts[i + 1]]
            emb = simulated_embeddings(d[:, 2:6], g[:, 1], g[:, 2:6], sequence=seq.name, frame=i + 1, seed=seed)
        inputs.append(frame_input(d[:, 2:6], s, np.zeros(len(d), int), emb))

    def timesteps(results: np.ndarray) -> list[scoring.Timestep]:
        return scoring.mot_timesteps(seq.gt[seq.gt[:, 0] <= frames], results, frames)

    return Source(seq.name, inputs, timesteps, notes)


def scene_source(scene: Scene) -> Source:
    inputs = [
        frame_input(f.det_boxes, f.det_scores, f.det_classes, f.embeddings, f.camera_motion) for f in scene.frames
    ]
    gt = scene_gt_rows(scene)

    def timesteps(results: np.ndarray) -> list[scoring.Timestep]:
        return scoring.mot_timesteps(gt, results, len(scene.frames))

    return Source(scene.name, inputs, timesteps, [])


def scene_gt_rows(scene: Scene) -> np.ndarray:
    """Ground truth of a generated scene as MOT15-style rows (frame, id, x, y, w, h, 1, -1, -1, -1)."""
    parts = []
    for f in scene.frames:
        n = len(f.gt_ids)
        parts.append(np.column_stack([np.full(n, f.index), f.gt_ids, f.gt_boxes, np.ones(n), -np.ones((n, 3))]))
    return np.concatenate(parts) if parts else np.zeros((0, 10))
