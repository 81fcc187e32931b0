"""What real frames give the trackers: appearance embeddings of the detections and the camera's motion.

The evaluation's sequences hold detections and ground truth; their frames come from a video file or
a folder of images beside them (`frames_of`). `pixel_extras` turns those frames into what
`sources.sequence_source` adds to each frame's input: embeddings from an embedder (or a file the
user gives, `file_extras`) and the camera's motion from an estimator or a known path.
"""

from __future__ import annotations

from dataclasses import replace
from pathlib import Path
from typing import Callable, Iterator

import numpy as np

from kestrix_tools.motio import Sequence

APPEARANCE_HELP = (
    "embeddings on real sequences: none (motion only), simulated (from the ground truth: optimistic),"
    " histogram (colour of the frames' crops), onnx:MODEL (your re-identification model on the crops), or"
    " file:EMBEDDINGS.npy (one row per line of det.txt, in its order)"
)
FROM_FRAMES = ("histogram", "onnx:")


def check_appearance(value: str) -> str:
    """An argparse type for --appearance."""
    import argparse

    if value in ("none", "simulated", "histogram") or (value.startswith(("onnx:", "file:")) and len(value) > 5):
        return value
    raise argparse.ArgumentTypeError(f"{value!r}: expected none, simulated, histogram, onnx:MODEL or file:PATH")


def needs_frames(appearance: str) -> bool:
    return appearance.startswith(FROM_FRAMES)


def frames_of(seq: Sequence, given: Path | None = None) -> Path:
    """Where the sequence's frames are: the path given, its img1/ folder, or (PETS09-S2L1) the fetched
    footage; FileNotFoundError saying how to get them otherwise."""
    from kestrix_tools import footage

    if given is not None:
        if not Path(given).exists():
            raise FileNotFoundError(f"no video file or folder of frames at {given}")
        return Path(given)
    if (seq.path / "img1").is_dir():
        return seq.path / "img1"
    if seq.name == footage.SEQUENCE:
        return footage.require_footage()
    raise FileNotFoundError(
        f"{seq.name}: no img1/ folder of frames; give its video file or folder of frames with --video"
    )


def pixel_extras(
    frames: Iterator[np.ndarray] | None,
    embedder: Callable | None = None,
    estimator: Callable | None = None,
    motions: Callable[[int], list] | None = None,
    mask_boxes: bool = True,
    record: list | None = None,
):
    """extras(frame_index, det_boxes) for sequence_source, reading the next frame (if any) on each call.

    embedder(frame, boxes) gives the embeddings; estimator(frame, boxes or None) the camera motion
    (the detection boxes masked out when mask_boxes); or motions(frame_index) a known motion.
    record, when given, collects each frame's motion."""

    def extras(index: int, boxes: np.ndarray):
        frame = None if frames is None else next(frames, None)
        if frame is None and frames is not None:
            raise ValueError(f"the frames end before the detections (frame {index + 1})")
        emb = embedder(frame, boxes) if embedder is not None else None
        motion = None
        if estimator is not None:
            motion = estimator(frame, boxes if mask_boxes else None)
        elif motions is not None:
            motion = motions(index)
        if record is not None and motion is not None:
            record.append(motion)
        return emb, motion

    return extras


def file_extras(seq: Sequence, path: Path):
    """extras giving the embeddings of a .npy file with one row per line of the sequence's det.txt."""
    rows = np.load(path)
    if rows.ndim != 2 or len(rows) != len(seq.det):
        raise ValueError(
            f"{path}: expected one embedding row per line of {seq.name}'s det.txt ({len(seq.det)}),"
            f" got shape {rows.shape}"
        )
    order = np.argsort(seq.det[:, 0], kind="stable")
    sorted_rows = rows[order].astype(np.float32)
    cut = [int(np.searchsorted(seq.det[order, 0].astype(np.int64), 1))]

    def extras(index: int, boxes: np.ndarray):
        start = cut[0]
        cut[0] += len(boxes)
        return sorted_rows[start : cut[0]], None

    return extras


def warped_sequence(seq: Sequence, path, frames: int) -> Sequence:
    """The sequence's detections and ground truth as the virtual camera on `path` sees them."""
    from kestrix_tools.virtual_camera import warp_rows

    return replace(
        seq,
        name=f"{seq.name}-moving",
        frames=frames,
        width=path.view[0],
        height=path.view[1],
        det=warp_rows(seq.det, path, frames),
        gt=None if seq.gt is None else warp_rows(seq.gt, path, frames),
    )


def warped_frames(frames: Iterator[np.ndarray], path) -> Iterator[np.ndarray]:
    from kestrix_tools.virtual_camera import warp_frame

    for t, frame in enumerate(frames):
        yield warp_frame(frame, path, t)


def appearance_extras(seq: Sequence, appearance: str, frames: Path | None = None, max_frames: int | None = None):
    """The extras that give a sequence the embeddings `appearance` names (None for none and simulated,
    which sequence_source makes itself)."""
    if appearance.startswith("file:"):
        return file_extras(seq, Path(appearance[5:]))
    if needs_frames(appearance):
        from kestrix_tools.embedders import embedder_from_spec
        from kestrix_tools.frames import read_frames

        return pixel_extras(read_frames(frames_of(seq, frames), max_frames), embedder_from_spec(appearance))
    return None
