import math

import pytest

import kestrix


def det(x, y=0.0, w=100.0, h=100.0, score=0.9, cls=0):
    return ([x, y, w, h], score, cls)


def f32(x):
    import struct

    return struct.unpack("f", struct.pack("f", x))[0]


def ids(rows):
    return [r[0] for r in rows]


def run(tracker, frames):
    return [tracker.update(f) for f in frames]


def fast_then_stop(tracker, last_box_shift=0.0, miss=3):
    """An object moving right 45 px a frame for 8 frames, unseen for `miss`
    frames, then seen again where it was last seen (shifted by
    `last_box_shift`). The track's prediction has run well past it by then."""
    frames = [[det(45.0 * f)] for f in range(8)]
    frames += [[] for _ in range(miss)]
    frames.append([det(45.0 * 7 + last_box_shift)])
    return run(tracker, frames)


def test_first_frame_starts_tracks_in_detection_order():
    dets = [det(0, cls=3), det(300, score=0.5, cls=-1), det(600, w=20.5, cls=7)]
    assert kestrix.OCSORT().update(dets) == []
    rows = kestrix.OCSORT(min_hits=1).update(dets)
    assert rows == [
        (1, [0.0, 0.0, 100.0, 100.0], f32(0.9), 3, 0),
        (2, [300.0, 0.0, 100.0, 100.0], 0.5, -1, 1),
        (3, [600.0, 0.0, 20.5, 100.0], f32(0.9), 7, 2),
    ]


@pytest.mark.parametrize("min_hits, first_reported", [(0, 0), (1, 0), (2, 1), (3, 2), (5, 4)])
def test_confirmation_needs_a_streak_of_min_hits(min_hits, first_reported):
    out = run(kestrix.OCSORT(min_hits=min_hits), [[det(2.0 * f)] for f in range(6)])
    assert [ids(rows) for rows in out] == [[]] * first_reported + [[1]] * (6 - first_reported)


def test_tentative_track_dies_on_its_first_miss_and_its_id_is_spent():
    out = run(kestrix.OCSORT(), [[det(0)], [det(0)], [], [det(0)], [det(0)], [det(0)]])
    assert [ids(rows) for rows in out] == [[], [], [], [], [], [2]]


def test_empty_frame_deletes_tentative_and_ages_confirmed():
    tracker = kestrix.OCSORT(min_hits=2)
    run(tracker, [[det(0)], [det(0), det(500)]])  # track 1 confirmed, track 2 tentative
    assert tracker.update([]) == []
    assert ids(tracker.update([det(0), det(500)])) == [1]  # 500 starts track 3
    assert ids(tracker.update([det(0), det(500)])) == [1, 3]


def test_object_found_again_after_a_gap_keeps_its_id():
    frames = [[det(4.0 * f)] for f in range(3)] + [[], []] + [[det(20.0, score=0.7, cls=2)]]
    out = run(kestrix.OCSORT(), frames)
    assert out[:5] == [[], [], [(1, [8.0, 0.0, 100.0, 100.0], f32(0.9), 0, 0)], [], []]
    assert out[5] == [(1, [20.0, 0.0, 100.0, 100.0], f32(0.7), 2, 0)]


def test_second_pass_matches_on_the_last_observation():
    # The prediction has drifted ~160 px past the object (boxes 100 wide), so
    # only the box where the object was last seen can claim it.
    assert ids(fast_then_stop(kestrix.OCSORT())[-1]) == [1]
    # Not overlapping the last observation by more than iou_threshold: new track.
    assert ids(fast_then_stop(kestrix.OCSORT(min_hits=1), last_box_shift=-60.0)[-1]) == [2]


def test_re_update_after_a_gap_takes_the_velocity_of_the_virtual_path():
    # Standing still, missed once, then found 10 px on and speeding away at
    # 60 px a frame (too far for the second pass). Only a filter rebuilt along
    # the path from the last observation keeps up with it.
    frames = [[det(0)] for _ in range(6)] + [[]] + [[det(10)], [det(70)], [det(130)]]
    out = run(kestrix.OCSORT(min_hits=1), frames)
    assert [ids(rows) for rows in out] == [[1]] * 6 + [[]] + [[1]] * 3
    assert out[-1] == [(1, [130.0, 0.0, 100.0, 100.0], f32(0.9), 0, 0)]


@pytest.mark.parametrize("delta_t, expected", [(0, [2]), (1, [1]), (3, [1])])
def test_delta_t_zero_turns_the_direction_bonus_off(delta_t, expected):
    # The object jumps 70 px ahead: IoU 0.25 with the prediction, 0.18 with
    # its last box; only the bonus for moving on in its direction lifts the
    # pair over iou_threshold.
    frames = [[det(10.0 * f)] for f in range(6)] + [[det(50.0 + 70.0)]]
    out = run(kestrix.OCSORT(min_hits=1, delta_t=delta_t, inertia=1.0), frames)
    assert ids(out[-1]) == expected


def moving_then_off_track(inertia, iou_threshold, ahead):
    """A track moving right; then its only detection lies far ahead of or
    behind it, overlapping neither its prediction nor its last box."""
    frames = [[det(10.0 * f)] for f in range(6)]
    frames.append([det(50.0 + 400.0 if ahead else 50.0 - 400.0)])
    out = run(kestrix.OCSORT(min_hits=1, iou_threshold=iou_threshold, inertia=inertia), frames)
    return ids(out[-1])


@pytest.mark.parametrize(
    "inertia, iou_threshold, ahead",
    [
        # Score 0.9: clamped to 1 the bonus is ~0.45, cost ~0.55 > 0.5 allowed;
        # 5 unclamped would give a negative cost.
        (5.0, 0.5, True),
        (1.0, 0.5, True),
        # Clamped to 0 there is no bonus; -1 unclamped would reward the
        # detection behind the track with ~0.45, cost ~0.55 <= 0.6 allowed.
        (-1.0, 0.4, False),
        (0.0, 0.4, False),
        (math.nan, 0.4, False),
    ],
)
def test_inertia_is_clamped_into_unit_interval(inertia, iou_threshold, ahead):
    assert moving_then_off_track(inertia, iou_threshold, ahead) == [2]


def test_inertia_one_lifts_a_detection_straight_ahead():
    # The scene above is sensitive to the bonus: with a laxer threshold the
    # full bonus is enough.
    assert moving_then_off_track(1.0, 0.4, True) == [1]


@pytest.mark.parametrize("max_age, expected", [(0, [2]), (1, [1]), (10**18, [1]), (2**64 - 1, [1])])
def test_max_age_bounds_the_frames_without_a_match(max_age, expected):
    out = run(kestrix.OCSORT(max_age=max_age, min_hits=1), [[det(0)], [], [det(0)]])
    assert [ids(rows) for rows in out] == [[1], [], expected]


def test_max_age_is_counted_in_missed_frames():
    frames = [[det(0)], [det(0)], [det(0)], [], [], [det(0)], [], [], [], [det(0)]]
    out = run(kestrix.OCSORT(max_age=2), frames)
    assert [ids(rows) for rows in out][-5:] == [[1], [], [], [], []]


def test_huge_delta_t_and_max_age_track_normally():
    big = 2**64 - 1
    frames = [[det(5.0 * f)] for f in range(10)] + [[]] * 3 + [[det(50.0 + 20.0)]]
    plain = run(kestrix.OCSORT(max_age=30, delta_t=10), frames)
    huge = run(kestrix.OCSORT(max_age=big, delta_t=big), frames)
    assert huge == plain
    assert ids(huge[-1]) == [1]


def test_rows_come_in_ascending_id_order_with_their_detection_index():
    frames = [[det(0, cls=1), det(500, cls=2)]] * 3 + [[det(505, cls=5), det(2, cls=6)]]
    out = run(kestrix.OCSORT(), frames)
    assert [(r[0], r[1][0], r[3], r[4]) for r in out[-1]] == [(1, 2.0, 6, 1), (2, 505.0, 5, 0)]


def test_competing_tracks_lower_cost_wins():
    # Two stationary tracks; the single detection overlaps track 2 more.
    frames = [[det(0), det(150)]] * 3 + [[det(90)]]
    out = run(kestrix.OCSORT(iou_threshold=0.1), frames)
    assert ids(out[-1]) == [2]


def test_refused_detections_change_nothing():
    frames = [[det(3.0 * f)] for f in range(4)]
    reference = run(kestrix.OCSORT(), frames)
    tracker = kestrix.OCSORT()
    out = []
    for f in frames:
        with pytest.raises(TypeError):
            tracker.update("abc")
        with pytest.raises(ValueError):
            tracker.update([([0, 0, 1, 1], 0.5)])
        out.append(tracker.update(f))
    assert out == reference


def test_same_frames_give_the_same_rows():
    frames = [[det(3.0 * f), det(400 - 7.0 * f, cls=2)] for f in range(20)]
    assert run(kestrix.OCSORT(), frames) == run(kestrix.OCSORT(), frames)
