"""The real footage of the bundled sequence PETS09-S2L1: where it is, and its frames beside the sequence.

The sequence's det.txt and gt.txt were made on the frames of vtest.avi (Debian's opencv-doc
package, examples/data/vtest.avi): 795 frames of 768 x 576, the video's frame k is the sequence's
frame k (counted from 1). `scripts/fetch_footage.sh` puts it in the cache folder looked in here.
The footage is for non-commercial research use: it is never committed nor shipped.
"""

from __future__ import annotations

import os
from pathlib import Path

SEQUENCE = "PETS09-S2L1"
FRAMES = 795
SIZE = (768, 576)  # width, height
FETCH_HINT = (
    "bash scripts/fetch_footage.sh (in a source checkout) fetches it from Debian's opencv-doc package"
    " (examples/data/vtest.avi); or set KESTRIX_FOOTAGE to a copy of that file"
)


def cache_dir() -> Path:
    base = os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache"
    return Path(os.environ.get("KESTRIX_FOOTAGE_DIR") or Path(base) / "kestrix" / "footage")


def footage_path() -> Path | None:
    """vtest.avi: KESTRIX_FOOTAGE names it, else the cache folder holds it; None when absent."""
    named = os.environ.get("KESTRIX_FOOTAGE")
    candidates = [Path(named)] if named else [cache_dir() / "vtest.avi"]
    return next((p for p in candidates if p.is_file()), None)


def require_footage() -> Path:
    path = footage_path()
    if path is None:
        raise FileNotFoundError(f"the footage of {SEQUENCE} (vtest.avi) is not in {cache_dir()}: {FETCH_HINT}")
    return path
