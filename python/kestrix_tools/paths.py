"""Where the tools read sequences from and write results to, when the command line does not say.

Results go under `out/` in the current directory. MOTChallenge sequences are read from the folder
named by the environment variable KESTRIX_MOT_DATA, else from `../shared/data/mot` (the layout of a
source checkout run from its root).
"""

from __future__ import annotations

import os
from pathlib import Path

OUT = Path("out")


def default_data() -> Path:
    return Path(os.environ.get("KESTRIX_MOT_DATA") or Path("..") / "shared" / "data" / "mot")
