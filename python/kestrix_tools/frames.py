"""Reading frames in order from a video file or a folder of images, as H x W x 3 uint8 BGR arrays."""

from __future__ import annotations

from pathlib import Path
from typing import Iterator

import numpy as np

IMAGE_SUFFIXES = (".jpg", ".jpeg", ".png", ".bmp", ".tif", ".tiff", ".webp")


def opencv(purpose: str = "reading frames"):
    """The cv2 module; when OpenCV is missing, an error (named after cv2, so the commands can name the
    extra to install) that says what needed it."""
    try:
        import cv2
    except ModuleNotFoundError as err:
        raise ModuleNotFoundError(f"{purpose} needs OpenCV: pip install 'kestrix[vision]'", name="cv2") from err
    return cv2


def image_files(folder: Path) -> list[Path]:
    """The images of a folder, in the order of their names (MOTChallenge's img1/000001.jpg, ...)."""
    return sorted(p for p in Path(folder).iterdir() if p.suffix.lower() in IMAGE_SUFFIXES)


def frame_count(path: Path) -> int:
    """How many frames read_frames yields (a video's own count, which its container may misstate)."""
    path = Path(path)
    if path.is_dir():
        return len(image_files(path))
    cv2 = opencv()
    cap = cv2.VideoCapture(str(path))
    try:
        return int(cap.get(cv2.CAP_PROP_FRAME_COUNT))
    finally:
        cap.release()


def frame_rate(path: Path, default: float = 25.0) -> float:
    path = Path(path)
    if path.is_dir():
        return default
    cv2 = opencv()
    cap = cv2.VideoCapture(str(path))
    try:
        fps = cap.get(cv2.CAP_PROP_FPS)
    finally:
        cap.release()
    return fps if fps and np.isfinite(fps) and fps > 0 else default


def read_frames(path: Path, max_frames: int | None = None) -> Iterator[np.ndarray]:
    """The frames of a video file or of a folder of images; FileNotFoundError when there is neither,
    ValueError when the file cannot be decoded."""
    cv2 = opencv()
    path = Path(path)
    if not path.exists():
        raise FileNotFoundError(f"no video file or folder of frames at {path}")
    limit = max_frames if max_frames is not None else float("inf")
    if path.is_dir():
        files = image_files(path)
        if not files:
            raise ValueError(f"no images ({', '.join(IMAGE_SUFFIXES)}) in {path}")
        for i, file in enumerate(files):
            if i >= limit:
                return
            frame = cv2.imread(str(file), cv2.IMREAD_COLOR)
            if frame is None:
                raise ValueError(f"cannot read the image {file}")
            yield frame
        return
    cap = cv2.VideoCapture(str(path))
    try:
        if not cap.isOpened():
            raise ValueError(f"cannot decode the video {path}")
        n = 0
        while n < limit:
            ok, frame = cap.read()
            if not ok:
                break
            n += 1
            yield frame
        if n == 0:
            raise ValueError(f"no frames could be read from {path}")
    finally:
        cap.release()
