"""MOTChallenge files: finding sequences, reading detections and ground truth, writing results.

Two layouts are understood, both with a `seqinfo.ini` in the sequence folder:
  <seq>/det/det.txt and <seq>/gt/gt.txt   (the layout of the official archives)
  <seq>/det.txt and <seq>/gt.txt          (a flat copy)
"""

from __future__ import annotations

import configparser
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from kestrix_tools.command import ToolError


@dataclass
class Sequence:
    name: str
    path: Path
    frames: int
    fps: float
    width: int
    height: int
    det: np.ndarray  # rows: frame, id, x, y, w, h, score, ...
    gt: np.ndarray | None  # rows: frame, id, x, y, w, h, flag, class, visibility (or world x, y, z)

    def detections(self, frame: int) -> np.ndarray:
        return self.det[self.det[:, 0] == frame]


def _find(folder: Path, name: str) -> Path | None:
    for candidate in (folder / name.split(".")[0] / name, folder / name):
        if candidate.is_file():
            return candidate
    return None


def _load_rows(path: Path) -> np.ndarray:
    rows = np.loadtxt(path, delimiter=",", ndmin=2)
    if rows.size == 0:
        return np.zeros((0, 10))
    return rows


def is_sequence(folder: Path) -> bool:
    return (folder / "seqinfo.ini").is_file() and _find(folder, "det.txt") is not None


def _folder(path: Path) -> Path:
    path = Path(path)
    if not path.exists():
        raise ToolError(f"{path}: no such folder")
    if not path.is_dir():
        raise ToolError(f"{path}: not a folder (give a MOTChallenge sequence folder, or a folder holding them)")
    return path


def find_sequences(root: Path) -> list[Path]:
    """The folder itself when it is a sequence, else its sequence subfolders (also one level down, e.g. train/)."""
    root = _folder(root)
    if is_sequence(root):
        return [root]
    found = sorted(p for p in root.iterdir() if p.is_dir() and is_sequence(p))
    if not found:
        found = sorted(p for sub in root.iterdir() if sub.is_dir() for p in sub.iterdir() if p.is_dir() and is_sequence(p))
    return found


def load_sequence(folder: Path) -> Sequence:
    folder = _folder(folder)
    if not is_sequence(folder):
        raise ToolError(f"{folder}: not a MOTChallenge sequence folder"
                        " (it needs seqinfo.ini and det/det.txt or det.txt)")
    info = configparser.ConfigParser()
    try:
        info.read(folder / "seqinfo.ini")
        s = info["Sequence"]
        frames = int(s["seqLength"])
    except (configparser.Error, KeyError, ValueError) as err:
        raise ToolError(f"{folder / 'seqinfo.ini'}: no [Sequence] section with a seqLength ({err})") from None
    det = _load_rows(_find(folder, "det.txt"))
    gt_path = _find(folder, "gt.txt")
    gt = _load_rows(gt_path) if gt_path else None
    return Sequence(
        name=s.get("name", folder.name),
        path=folder,
        frames=frames,
        fps=float(s.get("frameRate", 30)),
        width=int(s.get("imWidth", 0)),
        height=int(s.get("imHeight", 0)),
        det=det,
        gt=gt,
    )


def write_results(path: Path, rows: list[tuple]) -> None:
    """rows: (frame, track_id, x, y, w, h, score). Written as MOTChallenge result lines."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("w") as out:
        for frame, tid, x, y, w, h, score in rows:
            out.write(f"{int(frame)},{int(tid)},{x:.2f},{y:.2f},{w:.2f},{h:.2f},{score:.4f},-1,-1,-1\n")


def read_results(path: Path) -> np.ndarray:
    return _load_rows(Path(path))


def results_array(rows: list[tuple]) -> np.ndarray:
    """rows: (frame, track_id, x, y, w, h, score), as result rows (frame, id, x, y, w, h, score, -1, -1, -1)."""
    if not rows:
        return np.zeros((0, 10))
    out = np.full((len(rows), 10), -1.0)
    out[:, :7] = np.asarray(rows, float)
    return out
