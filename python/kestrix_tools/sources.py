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


def unit_scores(scores: np.ndarray) -> tuple[np.ndarray, str | None]:
    """Detector scores as the trackers take them: unchanged when all lie in [0, 1], else rescaled
    from [lowest, highest] to [0, 1] (and a note saying so)."""
    scores = np.asarray(scores, float)
    lo, hi = (float(scores.min()), float(scores.max())) if len(scores) else (0.0, 1.0)
    if lo >= 0.0 and hi <= 1.0:
        return scores, None
    return (scores - lo) / (hi - lo), f"detector scores in [{lo:.3g}, {hi:.3g}] rescaled to [0, 1]"


FrameExtras = Callable[[int, np.ndarray], tuple]


def sequence_source(
    seq: Sequence, appearance: str = "none", max_frames: int | None = None, seed: int = 0,
    extras: FrameExtras | None = None,
) -> Source:
    """appearance: 'none' (no embeddings) or 'simulated' (from ground truth, optimistic).
    extras(frame_index, det_boxes) -> (embeddings or None, camera_motion or None), called once per
    frame in order (frame_index from 0; det_boxes in det.txt's order), gives what the frames show:
    embeddings from the pixels and the camera's motion."""
    frames = min(seq.frames, max_frames or seq.frames)
    scaled, note = unit_scores(seq.det[:, 6])
    notes = [f"{seq.name}: {note}"] if note else []
    if appearance == "simulated" and seq.gt is None:
        raise ValueError(f"{seq.name}: simulated appearance needs gt.txt")
    order = np.argsort(seq.det[:, 0], kind="stable")
    det = seq.det[order]
    cuts = np.searchsorted(det[:, 0].astype(np.int64), np.arange(1, frames + 2))
    if appearance == "simulated":
        gt = seq.gt[np.argsort(seq.gt[:, 0], kind="stable")]
        gcuts = np.searchsorted(gt[:, 0].astype(np.int64), np.arange(1, frames + 2))
    inputs = []
    for i in range(frames):
        d = det[cuts[i] : cuts[i + 1]]
        s = scaled[order[cuts[i] : cuts[i + 1]]]
        emb = None
        if appearance == "simulated":
            g = gt[gcuts[i] : gcuts[i + 1]]
            emb = simulated_embeddings(d[:, 2:6], g[:, 1], g[:, 2:6], sequence=seq.name, frame=i + 1, seed=seed)
        motion = None
        if extras is not None:
            given, motion = extras(i, d[:, 2:6])
            emb = given if given is not None else emb
        inputs.append(frame_input(d[:, 2:6], s, np.zeros(len(d), int), emb, motion))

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
