"""Saved states rewritten field by field, for the state harness and the tests.

A saved state is the tracker's fields in a fixed order (docs/state-format.md)
closed by a CRC-32. These helpers rewrite fields they find by a run of
unique values and recompute the checksum, so that the rewritten state reaches
the reader's field checks instead of stopping at the checksum.
"""

import struct
import zlib

import numpy as np


def with_checksum(body: bytes) -> bytes:
    return body + struct.pack("<I", zlib.crc32(body))


def replace_once(data: bytes, old: bytes, new: bytes) -> bytes:
    """`data` with the one run `old` replaced by `new` (same length)."""
    assert len(old) == len(new) and data.count(old) == 1, "the run to rewrite must be unique"
    return data.replace(old, new)


LOST_AFTER = 3  # empty frames after which lost_track_state saves


def lost_track_state(name: str, max_age: int) -> bytes:
    """The saved state of an OCSORT or DEEPOCSORT tracker (of module
    `kestrix`) whose one track was seen in frame 1 and missed in the
    LOST_AFTER frames since: hits 1, hit streak 0, time since update
    LOST_AFTER, age and frame count LOST_AFTER + 1, next id 2."""
    import kestrix

    tracker = getattr(kestrix, name)(max_age=max_age, min_hits=1)
    step(tracker, True)
    for _ in range(LOST_AFTER):
        step(tracker, False)
    return tracker.__reduce__()[1][0]


def step(tracker, seen: bool):
    """One frame of lost_track_state's scene: its one box, or nothing."""
    boxes = np.array([[10.0, 20.0, 30.0, 60.0]] if seen else np.zeros((0, 4)), np.float32)
    scores = np.array([0.9] if seen else [], np.float32)
    if type(tracker).__name__ == "DEEPOCSORT":
        return tracker.update_arrays(boxes, scores, embeddings=np.ones((len(boxes), 2), np.float32))
    return tracker.update_arrays(boxes, scores)


def forge_gap(state: bytes, gap: int) -> bytes:
    """A lost_track_state whose track has gone `gap` frames without a match
    (its age and the frame count raised with it), the checksum recomputed.
    Within the saved max_age, every field agrees with every other."""
    n = LOST_AFTER
    body = replace_once(state[:-4], struct.pack("<4Q", 1, 0, n, n + 1), struct.pack("<4Q", 1, 0, gap, gap + 1))
    body = replace_once(body, struct.pack("<2Q", 2, n + 1), struct.pack("<2Q", 2, gap + 1))
    return with_checksum(body)


HEADER = 8  # magic and version, before the class name


def renamed(state: bytes, name: bytes) -> bytes:
    """`state` saved under the class name `name` (its length rewritten with
    it), the checksum recomputed: the fields after the name are untouched."""
    (length,) = struct.unpack_from("<Q", state, HEADER)
    start = HEADER + 8
    return with_checksum(state[:HEADER] + struct.pack("<Q", len(name)) + name + state[start + length:-4])
