#!/usr/bin/env python3
"""Starved variants of a harness's seed inputs (starve.py): each of a sample
of the tree's inputs behind headers that fail the interpreter's or the
module's allocations from the first of the call onwards, one at a time or
every one from there. A merge keeps those that reach new code:

    python3 fuzz/seed_starved.py update out/corpus/update
    bash scripts/fuzz_long.sh update merge
"""

import random
import sys
from pathlib import Path

import starve

FIRSTS = list(range(16)) + [20, 24, 32, 40, 48, 64, 96, 128, 192, 256, 384, 512]


def main(harness: str, out: str, sample: int = 40) -> None:
    tree = sorted(p for p in Path(__file__).parent.joinpath("corpus", harness).iterdir()
                  if not p.read_bytes().startswith((starve.MAGIC, b"KXC")))
    random.Random(harness).shuffle(tree)
    Path(out).mkdir(parents=True, exist_ok=True)
    for source in tree[:sample]:
        data = source.read_bytes()
        for kind in (0, 1):
            for first in FIRSTS:
                for count in ((1,) if kind == 0 else (1, -1)):
                    name = f"starved-{source.name[:16]}-{kind}-{first}-{count}"
                    Path(out, name).write_bytes(starve.header(kind, first, count) + data)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], *map(int, sys.argv[3:]))
