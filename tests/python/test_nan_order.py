"""A NaN cost sorts after every number, whatever its sign, and NaNs leave in
rows as the one quiet NaN: the same frames give the same rows from every
build, even once a track's state has gone to NaN."""

import math
import struct

import pytest

import kestrix

A = ([0.0, 0.0, 10.0, 10.0], 0.9, 0)
B = ([100.0, 100.0, 10.0, 10.0], 0.9, 0)
OVERFLOW = ([0.0, 0.0, 10.0, -3.4028235e38], 0.9, 0)
SCORE = 0.8999999761581421  # 0.9 narrowed to single precision


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


# Frame 2's box overflows track 1's state to infinities and then NaN; in
# frame 4 track 1's cost against the one detection is NaN and track 2's is 0.
# Track 2 gets it.
@pytest.mark.parametrize(
    "make, with_embeddings",
    [
        (lambda: kestrix.SORT(iou_threshold=0.0), False),
        (lambda: kestrix.BYTETRACK(match_thresh=1.0), False),
        (lambda: kestrix.BOTSORT(match_thresh=1.0), True),
        (lambda: kestrix.OCSORT(iou_threshold=0.0), False),
        (lambda: kestrix.DEEPOCSORT(iou_threshold=0.0, min_hits=1), True),
    ],
    ids=["SORT", "BYTETRACK", "BOTSORT", "OCSORT", "DEEPOCSORT"],
)
def test_nan_state_does_not_take_the_detection(make, with_embeddings):
    tracker = make()
    frames = [[A, B], [OVERFLOW, B], [A, B], [B]]
    rows = []
    for dets in frames:
        rows = tracker.update(dets, []) if with_embeddings else tracker.update(dets)
    assert rows == [(2, [100.0, 100.0, 10.0, 10.0], SCORE, 0, 0)]


def test_nan_appearance_blend_does_not_take_the_detection():
    # Track 1's cost is a NaN whose sign depends on the order the two halves
    # of the blend are added in; track 2's is 0.
    tracker = kestrix.DEEPOCSORT(appearance_weight=float("nan"), min_hits=1)
    tracker.update([([float("inf"), 0.0, 10.0, 10.0], 0.9, 0), B], [[1.0, 0.0], [0.0, 1.0]])
    assert tracker.update([B], [[1.0, 0.0]]) == [(2, [100.0, 100.0, 10.0, 10.0], SCORE, 0, 0)]


@pytest.mark.parametrize(
    "bad",
    [OVERFLOW, ([math.inf, 0.0, 10.0, 10.0], 0.9, 0), ([-math.nan, 0.0, 10.0, 10.0], 0.9, 0)],
    ids=["overflow", "infinite", "negative_nan"],
)
def test_nan_in_rows_is_the_one_quiet_nan(bad):
    # DeepSORT reports its filter's box, so a state gone to NaN reaches the
    # rows, with a sign left by arithmetic (inf - inf gives a negative NaN
    # on x86) or by the caller; every NaN there has the same bits.
    tracker = kestrix.DEEPSORT(n_init=1, max_iou_distance=1.0)
    emb = [[1.0, 0.0]]
    tracker.update([A], emb)
    rows = tracker.update([bad], emb) + tracker.update([A], emb) + tracker.update([A], emb)
    values = [v for row in rows for v in (*row[1], row[2])]
    nans = [v for v in values if math.isnan(v)]
    assert nans, rows
    assert {bits(v) for v in nans} == {0x7FC00000}


def test_nan_in_arrays_is_the_one_quiet_nan():
    np = pytest.importorskip("numpy")
    tracker = kestrix.DEEPSORT(n_init=1, max_iou_distance=1.0)
    emb = np.array([[1.0, 0.0]], np.float32)
    for box in ([0, 0, 10, 10], [math.inf, 0, 10, 10], [0, 0, 10, 10]):
        out = tracker.update_arrays(np.array([box], np.float32), np.array([0.9], np.float32), None, emb)
    values = np.concatenate([out.boxes.ravel(), out.scores])
    nans = values[np.isnan(values)]
    assert nans.size, out
    assert set(nans.view(np.uint32).tolist()) == {0x7FC00000}
