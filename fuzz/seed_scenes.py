"""Writes seeds for the scene harness that start the fuzzer inside each
tracker rather than at its door: per class, inputs whose scene is long and
busy enough for tracks to be confirmed, lost behind an occlusion, found
again and deleted (appearance and a moving camera where the class takes
them), a crowd, and a hostile scene.

Bytes are drawn at random and kept when the scene they decode to (scene.py,
read as fuzz_scene.py reads it) is of the kind wanted, and for a busy or
tuned scene when `update` reports enough tracks over it; the frames' own
bytes follow as drawn. Deterministic for a given seed.

Usage: python3 fuzz/seed_scenes.py OUT_DIR [--seed N] [--kinds busy,tuned,crowd,hostile]
"""

from __future__ import annotations

import argparse
import random
from pathlib import Path

import atheris

import hostile
import scene

# The harness's first byte: 0 names no entry point, so every one is stepped (the batch on one thread).
EVERY_ENTRY_POINT = b"\x00"


def decode(data: bytes):
    fdp = atheris.FuzzedDataProvider(data)
    fdp.ConsumeIntInRange(0, 255)
    name = fdp.PickValueInList(hostile.CLASSES)
    import kestrix  # noqa: PLC0415 - the module is needed for the signatures only

    return name, scene.Scene(fdp, name, getattr(kestrix, name))


def tracked(data: bytes, least: int) -> bool:
    """Whether `update` reports at least `least` tracks over the scene."""
    name, s = decode(data)
    import kestrix  # noqa: PLC0415

    try:
        tracker = getattr(kestrix, name)(**s.params)
    except (ValueError, TypeError, OverflowError):
        return False
    ids = set()
    for frame in s.frames():
        ids.update(row[0] for row in tracker.update(*frame.update_args(name)))
    return len(ids) >= least


def busy(s) -> bool:
    if s.crowd_rng is not None:
        return False
    hidden = sum(t.hidden_to > t.hidden_from and t.hidden_from < t.leave for t in s.things)
    return (not s.hostile and s.frame_count >= 35 and len(s.things) >= 4 and hidden >= 2
            and (s.with_embeddings or s.name not in scene.EMBEDDINGS)
            and (s.moving_camera or s.name not in scene.CAMERA) and len(s.params) <= 3)


KINDS = {
    "busy": busy,
    "tuned": lambda s: s.crowd_rng is None and not s.hostile and s.frame_count >= 20 and len(s.things) >= 3 and len(s.params) >= 3,
    "crowd": lambda s: s.crowd_rng is not None and not s.hostile,
    "hostile": lambda s: s.crowd_rng is None and s.hostile and s.frame_count >= 10 and len(s.things) >= 2,
}


# Kinds whose scene must also give this many tracks (parameters can keep
# any track from being reported).
TRACKED = {"busy": 4, "tuned": 3}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("out", type=Path)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--kinds", default=",".join(KINDS))
    args = parser.parse_args()
    rng = random.Random(args.seed)
    args.out.mkdir(parents=True, exist_ok=True)
    wanted = {(name, kind) for name in hostile.CLASSES for kind in args.kinds.split(",")}
    tries = 0
    while wanted and tries < 200_000:
        tries += 1
        size = rng.choice([512, 1024, 2048, 4096])
        data = EVERY_ENTRY_POINT + rng.randbytes(size - 1)
        name, s = decode(data)
        for kind, test in KINDS.items():
            if (name, kind) in wanted and test(s) and (kind not in TRACKED or tracked(data, TRACKED[kind])):
                wanted.discard((name, kind))
                (args.out / f"{kind}-{name.lower()}").write_bytes(data)
    print(f"{tries} tries; not found: {sorted(wanted)}")


if __name__ == "__main__":
    main()
