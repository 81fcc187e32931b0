"""Trackers from PyPI that implement the same algorithms as kestrix, run on exactly kestrix's detections.

Each peer runs twice: at its own defaults, and with the parameters that
correspond to a kestrix tracker's (`matched`), mapped knob by knob where the
peer has one. Peers are only called, never modified. A peer whose package is
missing is reported as "not installed". `behaviour` probes what a tracker
does on a small clear scene: whether it can report a track in its first frame
at all (with its confirmation set as low as it goes), and whether its rows
carry the detection's box or its filter's estimate.
"""

from __future__ import annotations

import importlib.metadata
from dataclasses import dataclass, field
from typing import Callable

import numpy as np

from kestrix_tools.runner import (
    FrameArrays, FrameInput, NotInstalled, Run, array_rows, frame_input, make_array_update, run_steps,
)


def _xyxy(f: FrameArrays) -> np.ndarray:
    return np.concatenate([f.boxes[:, :2], f.boxes[:, :2] + f.boxes[:, 2:]], axis=1)


def _tlwh(xyxy: np.ndarray) -> np.ndarray:
    return np.concatenate([xyxy[:, :2], xyxy[:, 2:4] - xyxy[:, :2]], axis=1)


# ---- trackers: SORT, ByteTrack, OC-SORT, BoT-SORT on supervision Detections ------------
def _sv_detections(a: FrameArrays):
    import supervision as sv

    return sv.Detections(xyxy=_xyxy(a).astype(np.float32), confidence=a.scores.astype(np.float32),
                         class_id=a.class_ids.astype(int))


def _sv_rows(out):
    keep = out.tracker_id >= 0  # detections that no confirmed track took carry -1
    boxes = _tlwh(out.xyxy[keep].astype(float))
    # its ids start at 0; result files count from 1
    return zip((out.tracker_id[keep] + 1).tolist(), boxes.tolist(), out.confidence[keep].tolist())


def _trackers(cls_name: str) -> dict:
    def build(kwargs: dict):
        import trackers

        return getattr(trackers, cls_name)(**kwargs).update

    return dict(build=build, prepare=_sv_detections, rows=_sv_rows)


# ---- ioutrack: compiled SORT and ByteTrack on [x1, y1, x2, y2, score] rows ---------------
def _iou_rows_in(a: FrameArrays) -> np.ndarray:
    return np.concatenate([_xyxy(a), a.scores[:, None]], axis=1).astype(np.float64).reshape(-1, 5)


def _iou_rows(out):
    out = np.asarray(out).reshape(-1, 5)
    # rows carry no score: -1 in the result file
    return zip(out[:, 4].astype(np.int64).tolist(), _tlwh(out[:, :4]).tolist(), [-1.0] * len(out))


def _ioutrack(cls_name: str) -> dict:
    def build(kwargs: dict):
        import ioutrack

        return getattr(ioutrack, cls_name)(**kwargs).update

    return dict(build=build, prepare=_iou_rows_in, rows=_iou_rows)


@dataclass
class Peer:
    label: str  # e.g. "trackers SORTTracker"
    algorithm: str  # the kestrix class it is compared with
    package: str  # distribution name
    build: Callable[[dict], Callable]  # kwargs -> a fresh tracker's step(prepared frame)
    prepare: Callable[[FrameArrays], object]  # a frame in the peer's own input format
    rows: Callable[[object], object]  # a step's result -> rows (track_id, [x, y, w, h], score)
    matched: Callable[[dict], dict]  # kestrix parameters -> the peer's corresponding keyword arguments
    fixed: dict = field(default_factory=dict)  # passed in both runs
    eager: dict = field(default_factory=dict)  # confirms tracks as early as the peer allows (for the probe)
    note: str = ""

    def kwargs(self, variant: str, kestrix_params: dict) -> dict:
        return {**self.fixed, **(self.matched(kestrix_params) if variant == "matched" else {})}

    def version(self) -> str:
        try:
            return importlib.metadata.version(self.package)
        except importlib.metadata.PackageNotFoundError:
            raise NotInstalled(self.package) from None

    def run(self, frames: list[FrameInput], kwargs: dict, progress=None) -> Run:
        self.version()
        return run_steps(self.build(kwargs), frames, progress, self.rows, lambda f: self.prepare(f.arrays))


PEERS = [
    Peer("trackers SORTTracker", "SORT", "trackers", **_trackers("SORTTracker"),
         matched=lambda p: dict(lost_track_buffer=p["max_age"], minimum_consecutive_frames=p["min_hits"],
                                minimum_iou_threshold=p["iou_threshold"], track_activation_threshold=0.0),
         eager=dict(minimum_consecutive_frames=1, track_activation_threshold=0.0)),
    Peer("ioutrack Sort", "SORT", "ioutrack", **_ioutrack("Sort"),
         matched=lambda p: dict(max_age=p["max_age"], min_hits=p["min_hits"], iou_threshold=p["iou_threshold"],
                                init_tracker_min_score=0.0),
         eager=dict(min_hits=1),
         note="reports unconfirmed tracks during its first min_hits frames"),
    Peer("trackers ByteTrackTracker", "BYTETRACK", "trackers", **_trackers("ByteTrackTracker"),
         matched=lambda p: dict(lost_track_buffer=p["track_buffer"], high_conf_det_threshold=p["track_thresh"],
                                track_activation_threshold=p["det_thresh"],
                                minimum_iou_threshold=1.0 - p["match_thresh"], minimum_consecutive_frames=1),
         eager=dict(minimum_consecutive_frames=1, track_activation_threshold=0.0),
         note="one IoU threshold for both stages (second_match_thresh has no counterpart)"),
    Peer("ioutrack ByteTrack", "BYTETRACK", "ioutrack", **_ioutrack("ByteTrack"),
         matched=lambda p: dict(max_age=p["track_buffer"], min_hits=1, iou_threshold=1.0 - p["match_thresh"],
                                init_tracker_min_score=p["det_thresh"], high_score_threshold=p["track_thresh"],
                                low_score_threshold=0.0),
         eager=dict(min_hits=1, init_tracker_min_score=0.0),
         note="one IoU threshold for both stages (second_match_thresh has no counterpart)"),
    Peer("trackers OCSORTTracker", "OCSORT", "trackers", **_trackers("OCSORTTracker"),
         matched=lambda p: dict(lost_track_buffer=p["max_age"], minimum_consecutive_frames=p["min_hits"],
                                minimum_iou_threshold=p["iou_threshold"], delta_t=p["delta_t"],
                                direction_consistency_weight=p["inertia"], high_conf_det_threshold=0.0),
         eager=dict(minimum_consecutive_frames=1, high_conf_det_threshold=0.0)),
    Peer("trackers BoTSORTTracker", "BOTSORT", "trackers", **_trackers("BoTSORTTracker"),
         matched=lambda p: dict(lost_track_buffer=p["track_buffer"], high_conf_det_threshold=p["track_thresh"],
                                track_activation_threshold=p["det_thresh"],
                                minimum_iou_threshold_first_assoc=1.0 - p["match_thresh"],
                                minimum_iou_threshold_second_assoc=1.0 - p["second_match_thresh"]),
         fixed=dict(enable_cmc=False),
         eager=dict(minimum_consecutive_frames=1, track_activation_threshold=0.0, enable_cmc=False),
         note="no appearance and no camera-motion input (it estimates camera motion from images only; off here)"),
]


def peers_of(algorithms) -> list[Peer]:
    return [p for p in PEERS if p.algorithm in algorithms]


# ---- behaviour probe ------------------------------------------------------------------
def probe_frames() -> list[FrameInput]:
    """Three well separated, confidently detected people walking right for five frames; the
    boxes move on a zig-zag, so a filter's estimate never lands exactly on a detection."""
    frames = []
    for t in range(5):
        x = np.array([10.0, 200.0, 400.0]) + 4.0 * t + (1.5 if t % 2 else 0.0)
        boxes = np.stack([x, np.full(3, 20.0), np.full(3, 40.0), np.full(3, 90.0)], axis=1)
        frames.append(frame_input(boxes, np.array([0.95, 0.9, 0.92]), np.zeros(3, int)))
    return frames


def behaviour(run: Run, frames: list[FrameInput]) -> dict:
    """{'first_frame': reports a track in frame 1, 'box': 'detection' or 'filter'} of a probe run."""
    first = any(r[0] == 1 for r in run.rows)
    later = [r for r in run.rows if r[0] > 1]
    on_detection = all(
        np.abs(frames[r[0] - 1].arrays.boxes - np.asarray(r[2:6])).max(axis=1).min() < 1e-3 for r in later
    )
    return {"first_frame": first, "box": ("detection" if on_detection else "filter") if later else "-"}


def probe_peer(peer: Peer) -> dict:
    frames = probe_frames()
    return behaviour(peer.run(frames, {**peer.fixed, **peer.eager}), frames)


# kestrix's settings that confirm tracks soonest
KESTRIX_EAGER = {"SORT": dict(min_hits=1), "OCSORT": dict(min_hits=1), "DEEPOCSORT": dict(min_hits=1),
                 "DEEPSORT": dict(n_init=1), "TRACKTRACK": dict(min_hits=1)}


def probe_kestrix(name: str) -> dict:
    frames = probe_frames()
    run = run_steps(make_array_update(name, **KESTRIX_EAGER.get(name, {})), frames, rows_of=array_rows)
    return behaviour(run, frames)
