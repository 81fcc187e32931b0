"""DEEPSORT: gated appearance cascade, overlap stage, track life cycle, gallery."""

import math

import pytest

import kestrix

A = [1.0, 0.0, 0.0]
B = [0.0, 1.0, 0.0]
C = [0.0, 0.0, 1.0]
BOX = [10.0, 10.0, 20.0, 40.0]


def det(box=BOX, score=0.9, cls=0):
    return (list(box), score, cls)


def step(tracker, *pairs):
    """One frame of (detection, embedding) pairs."""
    return tracker.update([d for d, _ in pairs], [e for _, e in pairs])


def confirmed(tracker, box=BOX, emb=A, frames=3):
    """Feeds one object for `frames` frames; with n_init 3 it is confirmed as id 1."""
    for _ in range(frames):
        rows = step(tracker, (det(box), emb))
    return rows


def ids(rows):
    return [r[0] for r in rows]


def det_indices(rows):
    return [r[4] for r in rows]


def test_new_tracks_take_ids_in_input_order_and_report_on_third_frame():
    tracker = kestrix.DEEPSORT()
    boxes = [[0, 0, 20, 40], [100, 0, 20, 40], [200, 0, 20, 40]]
    embs = [A, B, C]
    assert step(tracker, *[(det(b), e) for b, e in zip(boxes, embs)]) == []
    assert step(tracker, *[(det(b), e) for b, e in zip(boxes, embs)]) == []
    # Third frame, list reversed: each row carries its index in this list.
    reversed_frame = [(det(b, score=0.5, cls=7), e) for b, e in zip(boxes, embs)][::-1]
    rows = step(tracker, *reversed_frame)
    assert ids(rows) == [1, 2, 3]
    assert det_indices(rows) == [2, 1, 0]
    assert rows[0] == (1, [0.0, 0.0, 20.0, 40.0], 0.5, 7, 2)


def test_row_box_comes_from_the_corrected_kalman_state():
    tracker = kestrix.DEEPSORT()
    confirmed(tracker, frames=2)
    [(tid, box, score, cls, index)] = step(tracker, (det([12.0, 10.0, 20.0, 40.0], 0.25, 3), A))
    assert (tid, score, cls, index) == (1, 0.25, 3, 0)
    assert 10.0 < box[0] < 12.0  # between prediction and measurement
    assert box != [12.0, 10.0, 20.0, 40.0]


def test_tentative_track_dies_on_its_first_miss_and_its_id_is_not_reused():
    tracker = kestrix.DEEPSORT()
    step(tracker, (det(), A))
    step(tracker, (det(), A))
    assert tracker.update([], []) == []
    assert confirmed(tracker) == [(2, BOX, pytest.approx(0.9), 0, 0)]


def test_empty_frame_ages_confirmed_tracks_without_reporting():
    tracker = kestrix.DEEPSORT()
    confirmed(tracker)
    assert tracker.update([], []) == []
    assert ids(step(tracker, (det(), A))) == [1]


@pytest.mark.parametrize(
    "max_age,misses,same_track", [(2, 2, True), (2, 3, False), (0, 1, False), (1, 1, True)]
)
def test_confirmed_track_is_deleted_after_more_than_max_age_misses(max_age, misses, same_track):
    tracker = kestrix.DEEPSORT(max_age=max_age)
    confirmed(tracker)
    for _ in range(misses):
        assert tracker.update([], []) == []
    # A track back after more frames than the cascade serves is still matched
    # by overlap.
    rows = step(tracker, (det(), A))
    assert rows == ([(1, BOX, pytest.approx(0.9), 0, 0)] if same_track else [])


# Frame after confirmation with two detections: a decoy exactly on the track's
# box but of another appearance, and the track's appearance on a box nearby.
# The cascade picks by appearance (index 1); the overlap stage by IoU (index 0).
def decoy_and_target(tracker, target_box, target_emb=A):
    return step(tracker, (det(BOX), C), (det(target_box), target_emb))


NEAR = [8.0, 10.0, 24.0, 40.0]  # same centre, aspect 0.6: Mahalanobis about 1
WIDE = [2.0, 10.0, 36.0, 40.0]  # same centre, aspect 0.9: Mahalanobis about 15


@pytest.mark.parametrize("target_box,matched_index", [(NEAR, 1), (WIDE, 0)])
def test_gating_removes_appearance_evidence_from_the_cascade(target_box, matched_index):
    tracker = kestrix.DEEPSORT()
    confirmed(tracker)
    rows = decoy_and_target(tracker, target_box)
    assert [(r[0], r[4]) for r in rows] == [(1, matched_index)]


@pytest.mark.parametrize("max_iou_distance,rows", [(0.7, [(1, 0)]), (0.4, [])])
def test_gated_detection_can_still_match_by_overlap(max_iou_distance, rows):
    # WIDE has IoU cost 1 - 800/1440 = 0.444 to the track's box.
    tracker = kestrix.DEEPSORT(max_iou_distance=max_iou_distance)
    confirmed(tracker)
    assert [(r[0], r[4]) for r in step(tracker, (det(WIDE), A))] == rows


def test_nan_mahalanobis_distance_does_not_gate():
    tracker = kestrix.DEEPSORT()
    confirmed(tracker)
    [(tid, box, _, _, index)] = decoy_and_target(tracker, [math.nan, 10.0, 20.0, 40.0])
    assert (tid, index) == (1, 1)
    assert math.isnan(box[0])


@pytest.mark.parametrize("shift,matched_index", [(3.0, 1), (4.0, 0)])
def test_singular_innovation_covariance_gates_with_the_identity(shift, matched_index):
    # Zero-height boxes leave only the aspect with any variance, so S is
    # singular and the squared distance is the plain squared offset: 9 passes
    # the gate, 16 does not. Their IoU cost is 1, accepted by max_iou_distance 1.
    flat = [10.0, 10.0, 20.0, 0.0]
    tracker = kestrix.DEEPSORT(max_iou_distance=1.0)
    confirmed(tracker, box=flat)
    rows = step(tracker, (det(flat), C), (det([10.0 + shift, 10.0, 20.0, 0.0]), A))
    assert [(r[0], r[4]) for r in rows] == [(1, matched_index)]


@pytest.mark.parametrize("max_age,matched_index", [(0, 0), (1, 1)])
def test_max_age_zero_runs_no_cascade_level(max_age, matched_index):
    tracker = kestrix.DEEPSORT(max_age=max_age)
    confirmed(tracker)
    rows = decoy_and_target(tracker, NEAR)
    assert [(r[0], r[4]) for r in rows] == [(1, matched_index)]


def test_cascade_serves_the_most_recently_seen_track_first():
    # Two tracks on the same box, appearances A and B. Track 2 is seen in
    # frame 4, track 1 is not. In frame 5 a detection equally far from both
    # appearances goes to track 2, although track 1 comes first in the list.
    tracker = kestrix.DEEPSORT(max_cosine_distance=0.5)
    for _ in range(3):
        step(tracker, (det(), A), (det(), B))
    assert ids(step(tracker, (det(), B))) == [2]
    assert [(r[0], r[4]) for r in step(tracker, (det(), [1.0, 1.0, 0.0]))] == [(2, 0)]


def test_equal_cascade_costs_go_to_the_lowest_detection_index():
    tracker = kestrix.DEEPSORT()
    confirmed(tracker)
    # Both detections have distance 0 to the gallery; the first one wins even
    # though the second one overlaps the track better.
    rows = step(tracker, (det([12.0, 10.0, 20.0, 40.0]), A), (det(BOX), A))
    assert [(r[0], r[4]) for r in rows] == [(1, 0)]


def test_leftover_detections_start_tracks_in_ascending_index_order():
    tracker = kestrix.DEEPSORT()
    confirmed(tracker)
    far = [[300.0, 0.0, 20.0, 40.0], [500.0, 0.0, 20.0, 40.0], [700.0, 0.0, 20.0, 40.0]]
    frame = [(det(far[0]), B), (det(BOX), A), (det(far[1]), C), (det(far[2]), [0.0, 1.0, 1.0])]
    assert ids(step(tracker, *frame)) == [1]
    step(tracker, *frame)
    rows = step(tracker, *frame)
    assert ids(rows) == [1, 2, 3, 4]
    assert det_indices(rows) == [1, 0, 2, 3]


@pytest.mark.parametrize("nn_budget,matched_index", [(0, 0), (1, 0), (2, 1), (100, 1)])
def test_gallery_keeps_the_newest_nn_budget_samples(nn_budget, matched_index):
    # Appearance A for three frames, then B: the gallery ends with ...A, B.
    # A detection with A next to a decoy is found by the cascade only when A
    # is still among the kept samples.
    tracker = kestrix.DEEPSORT(nn_budget=nn_budget)
    confirmed(tracker)
    assert ids(step(tracker, (det(), B))) == [1]
    rows = decoy_and_target(tracker, NEAR)
    assert [(r[0], r[4]) for r in rows] == [(1, matched_index)]


@pytest.mark.parametrize(
    "emb,matched_index",
    [([], 0), ([0.0, 0.0, 0.0], 0), ([1.0, 0.0], 1), ([2.0, 0.0, 0.0, 0.0], 1)],
    ids=["empty", "zero", "shorter", "longer"],
)
def test_unusual_embeddings_are_compared_not_refused(emb, matched_index):
    # Empty and zero embeddings are at distance 1 from every sample; other
    # lengths compare on the common prefix.
    tracker = kestrix.DEEPSORT()
    confirmed(tracker)
    rows = decoy_and_target(tracker, NEAR, target_emb=emb)
    assert [(r[0], r[4]) for r in rows] == [(1, matched_index)]


def scenario(tracker):
    """Two objects, one of them missing for a few frames, and newcomers."""
    other = [200.0, 50.0, 30.0, 60.0]
    out = []
    for f in range(12):
        pairs = [(det([10.0 + f, 10.0, 20.0, 40.0]), A)]
        if not 4 <= f < 8:
            pairs.append((det([other[0] - f, 50.0, 30.0, 60.0], cls=2), B))
        if f in (5, 9):
            pairs.insert(0, (det([600.0, 600.0, 10.0, 10.0]), C))
        out.append(step(tracker, *pairs))
    return out


@pytest.mark.parametrize("max_age", [10**18, 2**64 - 1])
def test_huge_max_age_behaves_like_the_default(max_age):
    expected = scenario(kestrix.DEEPSORT())
    assert scenario(kestrix.DEEPSORT(max_age=max_age)) == expected
    assert ids(expected[-1]) == [1, 2]


def test_count_mismatch_is_refused_and_leaves_the_tracker_unchanged():
    reference = kestrix.DEEPSORT()
    tracker = kestrix.DEEPSORT()
    step(reference, (det(), A))
    step(tracker, (det(), A))
    for dets, embs in (([det()], []), ([], [A]), ([det(), det()], [A])):
        with pytest.raises(ValueError, match="^Number of detections and embeddings must match$"):
            tracker.update(dets, embs)
    for _ in range(2):
        assert step(tracker, (det(), A)) == step(reference, (det(), A))
    assert ids(step(tracker, (det(), A))) == [1]


def test_embeddings_argument_is_required():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'embeddings'"):
        kestrix.DEEPSORT().update([])
