"""TRACKTRACK: two track pools, low-score penalty, track-aware initialisation."""

import pytest

import kestrix

X = [0.0, 0.0, 100.0, 100.0]


def det(box, score=0.9, cls=0):
    return (list(box), score, cls)


def ids(rows):
    return [r[0] for r in rows]


def run(tracker, frames, **kwargs):
    """Feeds each frame's detection list; returns the rows of every frame."""
    return [tracker.update(frame, **kwargs) for frame in frames]


def test_first_frame_only_confident_high_score_detection_starts_a_track():
    tracker = kestrix.TRACKTRACK()
    frame = [det(X, 0.9, 1), det([300, 0, 50, 50], 0.65, 2), det([600, 0, 50, 50], 0.3, 3)]
    # Created in the first frame, first reported in the third (min_hits 3).
    assert run(tracker, [frame] * 3) == [[], [], [(1, X, pytest.approx(0.9), 1, 0)]]
    # Neither the 0.65 nor the 0.3 detection took an id: the next track is 2.
    other = det([900, 0, 50, 50])
    rows = run(tracker, [frame + [other]] * 3)
    assert [ids(r) for r in rows] == [[1], [1], [1, 2]]
    assert rows[-1][1][4] == 3


def test_min_hits_timing():
    for min_hits, first in [(0, 2), (1, 2), (2, 2), (3, 3), (4, 4)]:
        tracker = kestrix.TRACKTRACK(min_hits=min_hits)
        rows = run(tracker, [[det(X)]] * 5)
        reported = [i + 1 for i, r in enumerate(rows) if r]
        assert reported == list(range(first, 6)), min_hits


# C overlaps X with IoU 0.8 but costs 0.36 against it (height ratio 0.8),
# which a match threshold of 0.3 refuses: C is left unmatched next to X.
C = [0.0, 0.0, 100.0, 80.0]


@pytest.mark.parametrize(
    "frames,last_ids",
    [
        # Track 1 is still new (2 hits) when C first appears: C is blocked.
        pytest.param([[det(X)]] + [[det(X), det(C)]] * 3, [1], id="new-blocks"),
        # Track 1 is tracked: C is blocked.
        pytest.param([[det(X)]] * 3 + [[det(X), det(C)]] * 3, [1], id="tracked-blocks"),
        # Track 1 is lost: C starts track 2, reported in its third frame.
        pytest.param([[det(X)]] * 3 + [[]] + [[det(C)]] * 3, [2], id="lost-does-not-block"),
    ],
)
def test_track_aware_initialisation_blocking(frames, last_ids):
    rows = run(kestrix.TRACKTRACK(match_thresh=0.3), frames)
    assert ids(rows[-1]) == last_ids


# A, B, D in a row, each 20 px apart: IoU(A, B) = IoU(B, D) = 2/3, IoU(A, D) = 3/7.
A = [0.0, 0.0, 100.0, 100.0]
B = [20.0, 0.0, 100.0, 100.0]
D = [40.0, 0.0, 100.0, 100.0]


@pytest.mark.parametrize(
    "frame,started",
    [
        # The stronger of two overlapping candidates wins, wherever it is.
        pytest.param([det(A, 0.9), det(B, 0.8)], [0], id="stronger-first"),
        pytest.param([det(B, 0.8), det(A, 0.9)], [1], id="stronger-later"),
        # Equal scores suppress nothing.
        pytest.param([det(A, 0.9), det(B, 0.9)], [0, 1], id="equal-scores"),
        # A removes B before B is visited, so B cannot remove D.
        pytest.param([det(A, 0.9), det(B, 0.8), det(D, 0.75)], [0, 2], id="chain-broken"),
        # Visited first, D stays eligible until B (which A later removes)
        # removes it.
        pytest.param([det(D, 0.75), det(B, 0.8), det(A, 0.9)], [2], id="chain-kept"),
        # Not above init_thresh: nothing starts, and nothing is suppressed by it.
        pytest.param([det(A, 0.7), det(B, 0.65)], [], id="below-init-thresh"),
    ],
)
def test_candidates_suppress_weaker_overlapping_candidates(frame, started):
    tracker = kestrix.TRACKTRACK(min_hits=1)
    assert tracker.update(frame) == []
    rows = tracker.update(frame)
    assert [r[4] for r in rows] == started
    assert ids(rows) == list(range(1, len(started) + 1))


def test_low_score_detection_keeps_tracked_and_revives_lost_track():
    tracker = kestrix.TRACKTRACK()
    run(tracker, [[det(X)]] * 3)
    # Tracked: a low-score detection keeps it, with its score reported.
    assert tracker.update([det(X, 0.5, 7)]) == [(1, X, 0.5, 7, 0)]
    # Lost after an empty frame, revived by a low-score detection.
    assert tracker.update([]) == []
    assert tracker.update([det([50, 50, 10, 10], 0.95), det(X, 0.3)]) == [
        (1, X, pytest.approx(0.3), 0, 1)
    ]


def test_low_score_detection_never_feeds_or_starts_a_new_track():
    tracker = kestrix.TRACKTRACK(min_hits=2)
    assert tracker.update([det(X, 0.9)]) == []
    # Track 1 is new: the 0.5 detection cannot keep it, so it is removed,
    # and the 0.5 detection does not start a track either.
    assert tracker.update([det(X, 0.5)]) == []
    assert tracker.update([det(X, 0.5)]) == []
    assert tracker.update([det(X, 0.9)]) == []
    assert ids(tracker.update([det(X, 0.9)])) == [2]


@pytest.mark.parametrize(
    "track_buffer,empty_frames,same_id",
    [(30, 30, True), (30, 31, False), (0, 0, True), (0, 1, False), (2, 2, True), (2, 3, False)],
)
def test_track_buffer_boundary(track_buffer, empty_frames, same_id):
    tracker = kestrix.TRACKTRACK(track_buffer=track_buffer)
    run(tracker, [[det(X)]] * 3)
    run(tracker, [[]] * empty_frames)
    rows = tracker.update([det(X)])
    if same_id:
        assert ids(rows) == [1]
    else:
        assert rows == []
        assert ids(run(tracker, [[det(X)]] * 2)[-1]) == [2]


def test_empty_frame_loses_tracked_and_removes_new_tracks():
    tracker = kestrix.TRACKTRACK()
    far = [500.0, 0.0, 100.0, 100.0]
    run(tracker, [[det(X)]] * 3 + [[det(X), det(far)]])
    assert tracker.update([]) == []
    # The tracked track comes back; the new one was removed and restarts as 3.
    rows = run(tracker, [[det(X), det(far)]] * 3)
    assert [ids(r) for r in rows] == [[1], [1], [1, 3]]


def test_lost_track_stops_growing():
    # A box growing about a fixed centre, then 20 frames unseen: a lost
    # track's predicted height no longer follows its growth, so the object
    # reappearing at its last size is recognised.
    def grown(h):
        return [500 - h / 4, 500 - h / 2, h / 2, h]

    tracker = kestrix.TRACKTRACK()
    run(tracker, [[det(grown(100 + 10 * i))] for i in range(6)] + [[]] * 20)
    assert tracker.update([det(grown(150))]) == [(1, grown(150), pytest.approx(0.9), 0, 0)]


def test_reported_box_is_the_detection_not_the_estimate():
    tracker = kestrix.TRACKTRACK(min_hits=1)
    rows = run(tracker, [[det([0, 0, 100, 100])], [det([3.5, 1.25, 101, 99])]])
    assert rows[-1] == [(1, [3.5, 1.25, 101.0, 99.0], pytest.approx(0.9), 0, 0)]


def moving_frames(steps=6):
    # Two objects moving towards each other, plus a third far away.
    return [
        [det([10.0 * i, 0, 60, 120], 0.9, 1), det([400 - 10.0 * i, 10, 60, 120], 0.8, 2),
         det([800, 400, 40, 40], 0.5 + 0.05 * i, 3)]
        for i in range(steps)
    ]


@pytest.mark.parametrize(
    "motion",
    [[1, 0, 0, 0, 1, 0], [1.0, -0.0, 0.0, -0.0, 1.0, 0.0], None],
    ids=["ones", "signed-zeros", "none"],
)
def test_identity_camera_motion_equals_none(motion):
    frames = moving_frames()
    reference = run(kestrix.TRACKTRACK(min_hits=1), frames)
    assert reference[-1] != []
    assert run(kestrix.TRACKTRACK(min_hits=1), frames, camera_motion=motion) == reference


def test_camera_motion_follows_a_panning_camera():
    # The camera pans so the object moves 90 px per frame in the image:
    # without compensation the predicted box barely overlaps the detection.
    frames = [[det([90.0 * i, 0, 100, 100])] for i in range(4)]
    pan = [1, 0, 90, 0, 1, 0]
    compensated = run(kestrix.TRACKTRACK(min_hits=1), frames, camera_motion=pan)
    assert [ids(r) for r in compensated] == [[], [1], [1], [1]]
    plain = run(kestrix.TRACKTRACK(min_hits=1), frames)
    assert [ids(r) for r in plain] == [[], [], [], []]


def emb(*values):
    return list(values)


def test_appearance_steers_the_match():
    tracker_e = kestrix.TRACKTRACK()
    tracker_m = kestrix.TRACKTRACK()
    setup = [[det(X)]] * 3
    run(tracker_e, setup, embeddings=[emb(1.0, 0.0)])
    run(tracker_m, setup)
    # P sits exactly on the track but looks different; Q is 10 px off and
    # looks the same.
    frame = [det(X), det([10, 0, 100, 100])]
    assert tracker_e.update(frame, embeddings=[emb(0.0, 1.0), emb(2.0, 0.0)])[0][4] == 1
    assert tracker_m.update(frame)[0][4] == 0


def test_frame_without_embeddings_keeps_the_appearance():
    # After a motion-only frame, the smoothed appearance still decides.
    tracker = kestrix.TRACKTRACK()
    run(tracker, [[det(X)]] * 3, embeddings=[emb(1.0, 0.0)])
    run(tracker, [[det(X)]] * 2)
    frame = [det(X), det([10, 0, 100, 100])]
    assert tracker.update(frame, embeddings=[emb(0.0, 1.0), emb(1.0, 0.0)])[0][4] == 1


def test_embedding_count_mismatch_is_refused_without_change():
    frames = moving_frames()
    reference = run(kestrix.TRACKTRACK(min_hits=1), frames)
    tracker = kestrix.TRACKTRACK(min_hits=1)
    got = run(tracker, frames[:3])
    with pytest.raises(ValueError) as info:
        tracker.update(frames[3], embeddings=[[1.0, 0.0]])
    assert str(info.value) == "Number of detections and embeddings must match"
    got += run(tracker, frames[3:])
    assert got == reference


def test_embeddings_of_any_length_are_accepted():
    tracker = kestrix.TRACKTRACK(min_hits=1)
    frame = [det(X), det([300, 0, 50, 50])]
    tracker.update(frame, embeddings=[[1.0, 2.0, 3.0], []])
    rows = tracker.update(frame, embeddings=[[0.0], [0.0, 0.0]])
    assert ids(rows) == [1, 2]
