"""Scores tracker output against ground truth with the TrackEval metrics (HOTA, CLEAR, Identity).

The metric arithmetic is TrackEval's own (package `trackeval`). This module only
lays the frames out the way TrackEval's metric classes take them, with the
MOTChallenge ground-truth rules:
  * MOT16/17/20 files (a class column): tracker boxes that match (IoU >= 0.5,
    Hungarian) a person-on-vehicle, static-person, distractor or reflection box
    are dropped; then only pedestrian boxes with flag 1 are scored.
  * MOT15 files (no class column): only boxes with flag 1 are scored.
  * Generated scenes: every ground-truth box is scored.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from scipy.optimize import linear_sum_assignment

DISTRACTOR_CLASSES = (2, 7, 8, 12)
PEDESTRIAN = 1
EPS = np.finfo("float").eps


@dataclass
class Timestep:
    gt_ids: np.ndarray
    gt_boxes: np.ndarray  # tlwh
    tr_ids: np.ndarray
    tr_boxes: np.ndarray  # tlwh
    gt_scored: np.ndarray | None = None  # bool per gt box; None means all
    gt_distractor: np.ndarray | None = None  # bool per gt box; tracker boxes on these are dropped


def box_iou(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """IoU matrix of tlwh boxes, computed by TrackEval's own routine."""
    from trackeval.datasets._base_dataset import _BaseDataset

    return _BaseDataset._calculate_box_ious(np.asarray(a, float).reshape(-1, 4), np.asarray(b, float).reshape(-1, 4))


def _by_frame(rows: np.ndarray, frames: int) -> list[np.ndarray]:
    rows = rows[np.argsort(rows[:, 0], kind="stable")] if len(rows) else rows.reshape(0, 10)
    frame_no = rows[:, 0].astype(np.int64)
    cuts = np.searchsorted(frame_no, np.arange(1, frames + 2))
    return [rows[cuts[i] : cuts[i + 1]] for i in range(frames)]


def mot_timesteps(gt: np.ndarray, results: np.ndarray, frames: int) -> list[Timestep]:
    """Timesteps from MOTChallenge gt.txt rows and result rows (frame, id, x, y, w, h, ...)."""
    has_classes = gt.shape[1] == 9 and np.all(np.isin(gt[:, 7], np.arange(1, 13)))
    out = []
    for g, r in zip(_by_frame(gt, frames), _by_frame(results, frames)):
        flag = g[:, 6] != 0
        if has_classes:
            cls = g[:, 7].astype(np.int64)
            scored, distractor = flag & (cls == PEDESTRIAN), np.isin(cls, DISTRACTOR_CLASSES)
        else:
            scored, distractor = flag, np.zeros(len(g), bool)
        out.append(Timestep(g[:, 1].astype(np.int64), g[:, 2:6], r[:, 1].astype(np.int64), r[:, 2:6], scored, distractor))
    return out


def _preprocess(steps: list[Timestep]) -> dict:
    data = {k: [] for k in ("gt_ids", "tracker_ids", "similarity_scores")}
    for s in steps:
        sim = box_iou(s.gt_boxes, s.tr_boxes)
        tr_keep = np.ones(len(s.tr_ids), bool)
        if s.gt_distractor is not None and s.gt_distractor.any() and len(s.tr_ids):
            m = sim.copy()
            m[m < 0.5 - EPS] = 0
            rows, cols = linear_sum_assignment(-m)
            ok = m[rows, cols] > EPS
            rows, cols = rows[ok], cols[ok]
            tr_keep[cols[s.gt_distractor[rows]]] = False
        gt_keep = s.gt_scored if s.gt_scored is not None else np.ones(len(s.gt_ids), bool)
        data["gt_ids"].append(s.gt_ids[gt_keep])
        data["tracker_ids"].append(s.tr_ids[tr_keep])
        data["similarity_scores"].append(sim[gt_keep][:, tr_keep])
    for key, count in (("gt_ids", "num_gt"), ("tracker_ids", "num_tracker")):
        every = np.concatenate(data[key]) if data[key] else np.zeros(0, np.int64)
        unique = np.unique(every)
        data[key] = [np.searchsorted(unique, ids).astype(int) for ids in data[key]]
        data[f"{count}_ids"] = len(unique)
        data[f"{count}_dets"] = len(every)
    data["num_timesteps"] = len(steps)
    return data


def _metrics():
    from trackeval.metrics import CLEAR, HOTA, Identity

    quiet = {"PRINT_CONFIG": False}
    return HOTA(), CLEAR(quiet), Identity(quiet)


def evaluate(steps: list[Timestep]) -> dict:
    """TrackEval results of one sequence: {'HOTA': {...}, 'CLEAR': {...}, 'Identity': {...}}."""
    data = _preprocess(steps)
    return {m.get_name(): m.eval_sequence(data) for m in _metrics()}


def combine(per_sequence: dict[str, dict]) -> dict:
    """TrackEval's own combination of several sequences' results."""
    out = {}
    for m in _metrics():
        name = m.get_name()
        out[name] = m.combine_sequences({seq: res[name] for seq, res in per_sequence.items()})
    return out


def summary(result: dict) -> dict:
    """The headline numbers, HOTA, MOTA and IDF1 as percentages."""
    hota = result["HOTA"]
    return {
        "HOTA": 100 * float(np.mean(hota["HOTA"])),
        "DetA": 100 * float(np.mean(hota["DetA"])),
        "AssA": 100 * float(np.mean(hota["AssA"])),
        "MOTA": 100 * float(result["CLEAR"]["MOTA"]),
        "IDF1": 100 * float(result["Identity"]["IDF1"]),
        "IDSW": int(result["CLEAR"]["IDSW"]),
        "FP": int(result["CLEAR"]["CLR_FP"]),
        "FN": int(result["CLEAR"]["CLR_FN"]),
    }
