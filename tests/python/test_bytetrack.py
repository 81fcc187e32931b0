import math
import struct

import pytest

import kestrix


def f32(x):
    """x narrowed to single precision, as the tracker reports it."""
    return struct.unpack("f", struct.pack("f", x))[0]


def box(x, y=0.0, w=50.0, h=100.0):
    return [float(x), float(y), float(w), float(h)]


def det(x, score=0.9, cls=0):
    return (box(x), score, cls)


def ids(rows):
    return [r[0] for r in rows]


def run(tracker, frames):
    return [tracker.update(f) for f in frames]


def test_first_detection_starts_track_one_with_its_own_values():
    rows = kestrix.BYTETRACK().update([([10, 20, 50, 100], 0.9, 3)])
    assert rows == [(1, [10.0, 20.0, 50.0, 100.0], f32(0.9), 3, 0)]
    assert isinstance(rows[0][1], list)


@pytest.mark.parametrize(
    "score, kwargs, started",
    [
        (0.55, {}, False),  # high, but below det_thresh
        (0.6, {}, True),
        (0.5, {"det_thresh": 0.5}, True),  # equal to track_thresh: high
        (0.49, {"det_thresh": 0.0}, False),  # low: never starts
        (math.nan, {"det_thresh": 0.0}, False),  # NaN is low
    ],
)
def test_which_scores_start_a_track(score, kwargs, started):
    rows = kestrix.BYTETRACK(**kwargs).update([det(0, score)])
    assert ids(rows) == ([1] if started else [])


def test_ids_follow_the_detection_list_and_skip_unstarted_ones():
    rows = kestrix.BYTETRACK().update(
        [det(0, 0.9), det(100, 0.55), det(200, 0.3), det(300, 0.7)]
    )
    assert [(r[0], r[4]) for r in rows] == [(1, 0), (2, 3)]


def test_low_detection_rescues_a_tracked_track_in_stage_two():
    t = kestrix.BYTETRACK()
    t.update([det(0)])
    rows = t.update([det(500, 0.3), (box(2), 0.3, 0)])
    # The far low detection is dropped; the near one continues track 1 with
    # its own box, score and index.
    assert rows == [(1, box(2), f32(0.3), 0, 1)]
    assert t.update([det(4)])[0][0] == 1


def test_stage_two_needs_the_second_match_overlap():
    # Shifted by 20 on a 50-wide box: 1 - IoU = 1 - 30/70 = 0.571 > 0.5.
    t = kestrix.BYTETRACK()
    t.update([det(0)])
    assert t.update([det(20, 0.3)]) == []
    # A high detection at the same place would be taken in stage 1 (<= 0.8).
    t = kestrix.BYTETRACK()
    t.update([det(0)])
    assert ids(t.update([det(20, 0.9)])) == [1]


def test_low_detection_never_refinds_a_lost_track():
    t = kestrix.BYTETRACK()
    t.update([det(0)])
    assert t.update([]) == []  # track 1 is lost
    assert t.update([det(0, 0.3)]) == []
    assert ids(t.update([det(0, 0.9)])) == [1]


def test_gap_score_continues_and_refinds_but_never_starts():
    t = kestrix.BYTETRACK()
    t.update([det(0), det(300)])
    t.update([det(300)])  # track 1 lost
    rows = t.update([det(0, 0.55), det(300, 0.55), det(600, 0.55)])
    assert [(r[0], r[4]) for r in rows] == [(2, 1), (1, 0)]


def test_tracked_list_order_stage1_stage2_new_refound():
    t = kestrix.BYTETRACK()
    assert ids(t.update([det(0), det(300), det(600)])) == [1, 2, 3]
    assert ids(t.update([det(300), det(600)])) == [2, 3]  # 1 is lost
    rows = t.update([det(900), det(0), det(600, 0.3), det(300)])
    assert [(r[0], r[2], r[4]) for r in rows] == [
        (2, f32(0.9), 3),  # continued in stage 1
        (3, f32(0.3), 2),  # continued in stage 2
        (4, f32(0.9), 0),  # started
        (1, f32(0.9), 1),  # re-found, listed last
    ]


def test_rows_follow_stage_one_acceptance_order_not_detection_order():
    t = kestrix.BYTETRACK()
    t.update([det(0), det(300)])
    # Track 2's detection fits exactly (cost 0), track 1's is shifted.
    rows = t.update([det(5), det(300)])
    assert [(r[0], r[4]) for r in rows] == [(2, 1), (1, 0)]
    t = kestrix.BYTETRACK()
    t.update([det(0), det(300)])
    rows = t.update([det(305), det(0)])
    assert [(r[0], r[4]) for r in rows] == [(1, 1), (2, 0)]


@pytest.mark.parametrize("track_buffer", [0, 1, 3, 30])
def test_lost_track_is_offered_up_to_track_buffer_plus_one_frames_after_it_was_lost(
    track_buffer,
):
    # Seen in frame 1, lost in frame 2. It can be re-found in frames 3 ..
    # track_buffer + 2, and always in frame 3; it is dropped after that.
    def reappear_at(frame):
        t = kestrix.BYTETRACK(track_buffer=track_buffer)
        t.update([det(0)])
        for _ in range(frame - 2):
            assert t.update([]) == []
        return ids(t.update([det(0)]))

    last = max(track_buffer + 2, 3)
    assert reappear_at(3) == [1]
    assert reappear_at(last) == [1]
    assert reappear_at(last + 1) == [2]


def test_class_id_stays_that_of_the_starting_detection():
    t = kestrix.BYTETRACK()
    assert t.update([det(0, cls=3)])[0][3] == 3
    assert t.update([det(1, cls=7)])[0][3] == 3  # stage 1
    assert t.update([det(2, 0.3, cls=8)])[0][3] == 3  # stage 2
    t.update([])
    row = t.update([det(2, cls=9)])[0]  # re-found
    assert (row[0], row[3]) == (1, 3)


def test_nan_score_detection_is_low_and_still_rescues():
    t = kestrix.BYTETRACK()
    t.update([det(0)])
    rows = t.update([det(0, math.nan)])
    assert ids(rows) == [1]
    assert math.isnan(rows[0][2])


def test_zero_height_box_is_tracked():
    t = kestrix.BYTETRACK()
    assert t.update([([0, 0, 10, 0], 0.9, 0)]) == [(1, [0.0, 0.0, 10.0, 0.0], f32(0.9), 0, 0)]
    assert ids(t.update([([0, 0, 10, 0], 0.9, 0)])) == [2]  # IoU 0 with itself


def test_same_frames_give_same_rows_on_independent_trackers():
    frames = [
        [det(0), det(60, 0.4), det(300, 0.7)],
        [det(3), det(62, 0.8), det(305, 0.2)],
        [det(6, 0.3), det(400, 0.95)],
        [],
        [det(9), det(64), det(310)],
    ]
    a, b = kestrix.BYTETRACK(), kestrix.BYTETRACK()
    assert run(a, frames) == run(b, frames)


def test_parameters_are_keywords_and_update_takes_output_results():
    t = kestrix.BYTETRACK(track_thresh=0.2, track_buffer=1, match_thresh=0.1,
                          det_thresh=0.2, second_match_thresh=0.1)
    assert ids(t.update(output_results=[det(0, 0.25)])) == [1]
    # match_thresh 0.1: a shift of 10 (cost 1 - 40/60) no longer matches.
    assert ids(t.update([det(10, 0.9)])) == [2]
