"""SORT: prediction, greedy IoU matching, confirmation and deletion."""

import pytest

import kestrix


def det(x, y, w=10.0, h=10.0, score=0.9, cls=0):
    return ([x, y, w, h], score, cls)


def ids(rows):
    return [r[0] for r in rows]


def test_confirmation_after_min_hits_frames():
    tracker = kestrix.SORT()
    assert tracker.update([det(0, 0)]) == []
    assert tracker.update([det(0, 0)]) == []
    assert tracker.update([det(0, 0, score=0.5, cls=4)]) == [(1, [0.0, 0.0, 10.0, 10.0], 0.5, 4, 0)]


def test_min_hits_one_reports_in_creation_frame():
    rows = kestrix.SORT(min_hits=1).update([det(0, 0), det(50, 50), det(100, 0)])
    assert ids(rows) == [1, 2, 3]
    assert [r[4] for r in rows] == [0, 1, 2]


def test_row_carries_detection_box_not_filtered_estimate():
    tracker = kestrix.SORT(min_hits=1)
    tracker.update([det(0, 0)])
    rows = tracker.update([det(1.5, 0.5, 11, 9)])
    assert rows == [(1, [1.5, 0.5, 11.0, 9.0], pytest.approx(0.9), 0, 0)]


@pytest.mark.parametrize(
    "max_age,missed,same_id",
    [(1, 1, True), (1, 2, False), (0, 1, False), (3, 3, True), (3, 4, False)],
)
def test_deletion_after_max_age_missed_frames(max_age, missed, same_id):
    tracker = kestrix.SORT(max_age=max_age, min_hits=1)
    tracker.update([det(0, 0)])
    for _ in range(missed):
        assert tracker.update([]) == []
    assert ids(tracker.update([det(0, 0)])) == ([1] if same_id else [2])


def test_hits_count_across_gaps_and_confirmation_is_permanent():
    tracker = kestrix.SORT(max_age=2, min_hits=3)
    assert tracker.update([det(0, 0)]) == []
    assert tracker.update([det(0, 0)]) == []
    assert tracker.update([]) == []
    assert ids(tracker.update([det(0, 0)])) == [1]  # third hit, not consecutive
    assert tracker.update([]) == []
    assert ids(tracker.update([det(0, 0)])) == [1]  # reported again at once


def test_ids_are_consumed_by_tracks_that_die_tentative():
    tracker = kestrix.SORT(max_age=0, min_hits=2)
    tracker.update([det(0, 0)])
    tracker.update([])
    tracker.update([det(0, 0)])
    assert tracker.update([det(0, 0)]) == [(2, [0.0, 0.0, 10.0, 10.0], pytest.approx(0.9), 0, 0)]


def test_higher_iou_wins_a_contested_detection():
    tracker = kestrix.SORT(min_hits=1)
    tracker.update([det(0, 0), det(6, 0)])
    rows = tracker.update([det(5, 0)])
    assert ids(rows) == [2]


def test_exact_tie_goes_to_the_older_track():
    tracker = kestrix.SORT(min_hits=1, iou_threshold=0.1)
    tracker.update([det(0, 0), det(10, 0)])
    rows = tracker.update([det(5, 0)])
    assert ids(rows) == [1]


def test_threshold_zero_pairs_disjoint_boxes():
    tracker = kestrix.SORT(min_hits=1, iou_threshold=0.0)
    tracker.update([det(0, 0)])
    assert ids(tracker.update([det(500, 500)])) == [1]
    strict = kestrix.SORT(min_hits=1)
    strict.update([det(0, 0)])
    assert ids(strict.update([det(500, 500)])) == [2]


def test_det_index_follows_this_frames_order_and_rows_follow_creation_order():
    tracker = kestrix.SORT(min_hits=1)
    tracker.update([det(0, 0), det(100, 0), det(200, 0)])
    rows = tracker.update([det(200, 0), det(0, 0), det(100, 0)])
    assert [(r[0], r[4]) for r in rows] == [(1, 1), (2, 2), (3, 0)]


def test_moving_object_keeps_its_id():
    tracker = kestrix.SORT(min_hits=1)
    for f in range(30):
        rows = tracker.update([det(3.0 * f, 2.0 * f), det(300 - 3.0 * f, 100)])
        assert ids(rows) == [1, 2]


def test_same_frames_same_output():
    frames = [[det(f * 2.0 + i * 15, i * 7.0, score=0.5 + i / 10) for i in range(4) if (f + i) % 5] for f in range(20)]
    runs = []
    for _ in range(2):
        tracker = kestrix.SORT()
        runs.append([tracker.update(frame) for frame in frames])
    assert runs[0] == runs[1]
