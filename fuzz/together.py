#!/usr/bin/env python3
"""Every harness in one process, to count the module's edges the harnesses
reach together exactly (scripts/fuzz_coverage.sh): an input is one of a
harness's inputs behind a byte naming the harness (its place in HARNESSES).

Replayed with -runs=0 over a directory of such inputs, libFuzzer's coverage
listing is then the union of what each harness's corpus reaches, edge by
edge, where separate listings can only be combined line by line.

Usage: python3 fuzz/together.py tag DIR HARNESS CORPUS [CORPUS ...]   (writes DIR)
       python3 fuzz/together.py DIR [libFuzzer flags]                  (replays)
"""

import gc
import importlib
import sys
from pathlib import Path

HARNESSES = sorted(path.stem.removeprefix("fuzz_") for path in Path(__file__).parent.glob("fuzz_*.py"))


def tag(out: str, harness: str, *corpora: str) -> None:
    """Copies each input of the corpora into `out`, behind the harness's byte."""
    Path(out).mkdir(parents=True, exist_ok=True)
    marker = bytes([HARNESSES.index(harness)])
    for corpus in corpora:
        for path in sorted(Path(corpus).iterdir()):
            if path.is_file():
                Path(out, f"{harness}-{path.name}").write_bytes(marker + path.read_bytes())


if __name__ == "__main__" and sys.argv[1:2] == ["tag"]:
    tag(*sys.argv[2:])
    sys.exit(0)

import atheris  # noqa: E402 - replaying only

TARGETS = [importlib.import_module(f"fuzz_{name}").TestOneInput for name in HARNESSES]


def TestOneInput(data):
    if data and data[0] < len(TARGETS):
        TARGETS[data[0]](data[1:])


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    gc.freeze()
    atheris.Fuzz()
