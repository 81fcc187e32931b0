import math
import struct

import pytest

import kestrix

MSG = "Number of detections and embeddings must match"


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def box(x, y=0.0, w=50.0, h=100.0):
    return [float(x), float(y), float(w), float(h)]


def det(x, score=0.9, cls=0):
    return (box(x), score, cls)


def ids(rows):
    return [r[0] for r in rows]


def unit(degrees):
    a = math.radians(degrees)
    return [math.cos(a), math.sin(a)]


# --- A generated scene ------------------------------------------------------


class Lcg:
    """A tiny 64-bit linear congruential generator: the same numbers everywhere."""

    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) % 2**64
        return self.state >> 11

    def uniform(self, lo, hi):
        return lo + (hi - lo) * (self.next() / 2**53)

    def below(self, n):
        return self.next() % n


def scene(seed, frames=60, objects=8):
    """Frames of detections: objects crossing pairwise on shared lanes, some
    entering late or leaving for a while, every detection with a random score
    (many low or in the gap below det_thresh) and class, jitter, clutter and a
    shuffled detection order."""
    rng = Lcg(seed)
    movers = []
    for k in range(objects):
        lane = 80.0 + 160.0 * (k // 2)
        rightward = k % 2 == 0
        movers.append({
            "x": 30.0 if rightward else 870.0,
            "y": lane + rng.uniform(-15, 15),
            "vx": rng.uniform(4, 12) * (1 if rightward else -1),
            "vy": rng.uniform(-1, 1),
            "w": rng.uniform(40, 70),
            "h": rng.uniform(90, 140),
            "enter": rng.below(15),
            "away": (rng.below(frames), rng.below(12)),  # (from, length)
        })
    out = []
    for f in range(frames):
        dets = []
        for m in movers:
            m["x"] += m["vx"]
            m["y"] += m["vy"]
            away_from, away_len = m["away"]
            if f < m["enter"] or away_from <= f < away_from + away_len:
                continue
            if rng.uniform(0, 1) < 0.1:  # missed by the detector
                continue
            b = [m["x"] + rng.uniform(-3, 3), m["y"] + rng.uniform(-3, 3),
                 m["w"] + rng.uniform(-2, 2), m["h"] + rng.uniform(-2, 2)]
            dets.append((b, rng.uniform(0.05, 1.0), rng.below(4)))
        while rng.uniform(0, 1) < 0.3:  # clutter
            b = [rng.uniform(0, 900), rng.uniform(0, 700), rng.uniform(20, 80),
                 rng.uniform(40, 150)]
            dets.append((b, rng.uniform(0.05, 1.0), rng.below(4)))
        for i in range(len(dets) - 1, 0, -1):
            j = rng.below(i + 1)
            dets[i], dets[j] = dets[j], dets[i]
        out.append(dets)
    return out


PARAMS = [
    {},
    {"track_buffer": 2, "match_thresh": 0.6, "second_match_thresh": 0.7},
    {"track_thresh": 0.3, "det_thresh": 0.3, "track_buffer": 0},
]


@pytest.mark.parametrize("params", PARAMS)
@pytest.mark.parametrize("seed", [1, 7])
def test_without_embeddings_rows_equal_bytetrack_except_class(seed, params):
    frames = scene(seed)
    byte = kestrix.BYTETRACK(**params)
    bot = kestrix.BOTSORT(**params)
    first_class = {}
    rescued = refound = class_differs = 0
    last_seen = {}
    for n, dets in enumerate(frames):
        b_rows = byte.update(dets)
        s_rows = bot.update(dets)
        assert [r[:3] + r[4:] for r in s_rows] == [r[:3] + r[4:] for r in b_rows]
        for (tid, _, score, b_cls, index), s_row in zip(b_rows, s_rows):
            first_class.setdefault(tid, dets[index][2])
            assert b_cls == first_class[tid]
            assert s_row[3] == dets[index][2]
            class_differs += s_row[3] != b_cls
            rescued += score < f32(params.get("track_thresh", 0.5))
            refound += tid in last_seen and last_seen[tid] < n - 1
            last_seen[tid] = n
    # The scene exercises both stages and re-finding.
    assert rescued > 0 and refound > 0 and class_differs > 0


@pytest.mark.parametrize(
    "motion",
    [[1, 0, 0, 0, 1, 0], [1.0, -0.0, -0.0, -0.0, 1.0, -0.0], (1, 0, 0, 0, 1, 0)],
)
def test_identity_camera_motion_and_empty_embeddings_change_nothing(motion):
    frames = scene(3)
    plain, given = kestrix.BOTSORT(), kestrix.BOTSORT()
    for dets in frames:
        assert given.update(dets, [], motion) == plain.update(dets)


# --- Embedding count --------------------------------------------------------


@pytest.mark.parametrize("n_dets, n_embs", [(3, 2), (1, 2), (0, 1)])
def test_embedding_count_must_match_unless_empty(n_dets, n_embs):
    t = kestrix.BOTSORT()
    with pytest.raises(ValueError) as err:
        t.update([det(100 * i) for i in range(n_dets)], [[1.0]] * n_embs)
    assert str(err.value) == MSG


def test_refused_call_leaves_the_frame_number_unchanged():
    # With track_buffer 2 a track last seen in frame 1 can be re-found in
    # frame 4 but not in frame 5; an extra frame would drop it.
    def final(middle):
        t = kestrix.BOTSORT(track_buffer=2)
        t.update([det(0)])
        t.update([])
        middle(t)
        t.update([])
        return ids(t.update([det(0)]))

    def refused(t):
        with pytest.raises(ValueError, match=MSG):
            t.update([det(0), det(300)], [[1.0]])

    assert final(lambda t: None) == [1]
    assert final(refused) == [1]
    assert final(lambda t: t.update([])) == [2]


def test_empty_embedding_list_is_accepted_with_detections():
    rows = kestrix.BOTSORT().update([det(0), det(100), det(200)], [])
    assert ids(rows) == [1, 2, 3]


# --- Camera motion ----------------------------------------------------------


@pytest.mark.parametrize("missed_frames", [0, 1, 3])
def test_translation_moves_tracked_and_lost_tracks(missed_frames):
    # The object stays put in the scene while the camera pans; the last call
    # brings the full shift of 100 (IoU 0 without compensation).
    steps = [[1, 0, 25, 0, 1, 0]] * missed_frames
    rest = 100 - 25 * missed_frames

    def last_ids(compensate):
        t = kestrix.BOTSORT()
        t.update([det(0)])
        for m in steps:
            assert t.update([], [], m if compensate else None) == []
        return ids(t.update([det(100)], [], [1, 0, rest, 0, 1, 0] if compensate else None))

    assert last_ids(True) == [1]
    assert last_ids(False) == [2]


def test_zoom_scales_the_predicted_box():
    t = kestrix.BOTSORT()
    t.update([([100, 100, 50, 100], 0.9, 0)])
    rows = t.update([([200, 200, 100, 200], 0.9, 0)], camera_motion=[2, 0, 0, 0, 2, 0])
    assert ids(rows) == [1]


# --- Appearance in the stage-1 cost ----------------------------------------

# Track A at [0, 0, 100, 100] and track B at [1000, 0, 100, 100]. In the probe
# frame B's detection is shifted by 21 (1 - IoU = 42/121 = 0.347) and carries
# an empty embedding, so B's cost stays 0.347. A's detection is shifted by dx
# (1 - IoU = 2 dx / (100 + dx)) and carries the probe embedding. Rows come in
# stage-1 acceptance order, so A is listed first exactly when its cost is
# below 0.347.
A_FIRST = [(1, 0), (2, 1)]
B_FIRST = [(2, 1), (1, 0)]


def square(x):
    return [float(x), 0.0, 100.0, 100.0]


def probe(a_dx, a_embedding, start=(1.0, 0.0), history=(), **params):
    """Stage-1 order in the probe frame; `start` None starts A and B in a
    frame without embeddings."""
    t = kestrix.BOTSORT(**params)
    first = [(square(0), 0.9, 0), (square(1000), 0.9, 0)]
    if start is None:
        t.update(first)
    else:
        t.update(first, [list(start), []])
    for embedding, score in history:  # embedding None: A is missed
        if embedding is None:
            assert ids(t.update([(square(1000), 0.9, 0)], [[]])) == [2]
            continue
        rows = t.update([(square(0), score, 0), (square(1000), 0.9, 0)], [embedding, []])
        assert sorted(ids(rows)) == [1, 2]
    rows = t.update([(square(a_dx), 0.9, 0), (square(1021), 0.9, 0)], [a_embedding, []])
    return [(r[0], r[4]) for r in rows]


@pytest.mark.parametrize(
    "a_dx, embedding, params, expected",
    [
        (25, [1.0, 0.0], {}, A_FIRST),  # d_iou 0.4, d_app 0
        (25, [3.0, 0.0], {}, A_FIRST),  # scale does not matter
        (30, [1.0, 0.0], {}, A_FIRST),  # d_iou 0.46
        (40, [1.0, 0.0], {}, B_FIRST),  # d_iou 0.57 > proximity_thresh
        (40, [1.0, 0.0], {"proximity_thresh": 0.6}, A_FIRST),
        (25, [0.8, 0.6], {}, A_FIRST),  # d_app 0.2
        (25, [0.7, math.sqrt(0.51)], {}, B_FIRST),  # d_app 0.3 > appearance_thresh
        (25, [0.7, math.sqrt(0.51)], {"appearance_thresh": 0.35}, A_FIRST),
        (5, [-1.0, 0.0], {}, A_FIRST),  # d_app 2 never raises d_iou 0.095
        (25, [0.0, 0.0], {}, B_FIRST),  # zero vector: similarity 0
        (25, [], {}, B_FIRST),  # empty embedding: similarity 0
    ],
)
def test_appearance_lowers_cost_only_within_both_thresholds(a_dx, embedding, params, expected):
    assert probe(a_dx, embedding, **params) == expected


def test_far_pair_is_never_lowered_but_still_matches_within_match_thresh():
    # d_iou 0.71 > proximity_thresh: cost 0.71, still at most match_thresh.
    assert probe(55, [1.0, 0.0]) == B_FIRST


def test_appearance_can_bring_a_pair_under_match_thresh():
    # dx 90: d_iou 0.947 > match_thresh. With a wide proximity_thresh the
    # same-looking detection continues A; otherwise A is lost and the
    # detection starts track 3.
    assert probe(90, [1.0, 0.0], proximity_thresh=1.0) == A_FIRST
    assert probe(90, [1.0, 0.0]) == [(2, 1), (3, 0)]
    # The same holds for re-finding a lost track (listed last).
    lost = [(None, 0.0)]
    assert probe(90, [1.0, 0.0], history=lost, proximity_thresh=1.0) == B_FIRST
    assert probe(90, [1.0, 0.0], history=lost) == [(2, 1), (3, 0)]


# --- Feature smoothing ------------------------------------------------------

# Starting from [1, 0], absorbing [0, 5] gives normalise(0.9 [1, 0] + 0.1 [0, 1]),
# a unit vector at 6.34 degrees. A probe within 41.4 degrees of it (d_app <=
# 0.25, and then below B's 0.347) puts A first.


@pytest.mark.parametrize("history_score", [0.9, 0.3])  # stage 1 or stage 2 absorb
@pytest.mark.parametrize(
    "probe_deg, expected",
    [
        (45, A_FIRST),  # 38.7 degrees away (the old [1, 0] is 45 away)
        (-36, B_FIRST),  # 42.3 degrees away (the old [1, 0] is 36 away)
        (120, B_FIRST),  # a feature weighted 0.1 / 0.9 would be 36.3 away
        (-30, A_FIRST),  # 36.3 away; blending [0, 5] unnormalised would be 59
    ],
)
def test_each_absorbed_embedding_moves_the_feature_by_one_tenth(
    history_score, probe_deg, expected
):
    history = [([0.0, 5.0], history_score)]
    assert probe(25, unit(probe_deg), history=history) == expected


def test_feature_is_renormalised_after_each_blend():
    # Eight absorbed [0, 1] turn a unit feature to 44.6 degrees; without
    # renormalising, each new embedding would weigh more and reach 52.9.
    history = [([0.0, 1.0], 0.9)] * 8
    assert probe(25, unit(5), history=history) == A_FIRST  # 39.6 away
    assert probe(25, unit(2), history=history) == B_FIRST  # 42.6 away


def test_first_embedding_becomes_the_feature_of_a_track_started_without_one():
    assert probe(25, [0.0, 1.0], start=None) == B_FIRST  # no feature yet
    history = [([0.0, 5.0], 0.9)]
    assert probe(25, [0.0, 1.0], start=None, history=history) == A_FIRST
    # Taken whole, not blended: 45 degrees from [0, 1] is outside 41.4.
    assert probe(25, unit(45), start=None, history=history) == B_FIRST


def test_smoothing_touches_only_the_common_prefix_and_keeps_the_length():
    # Feature [1, 0, 0] absorbs [0, 0, 1, 100]: only the first three
    # positions blend, giving about [1, 0, 0.0011] of length 3. Against the
    # probe [1, 0, 0, -0.75] that is d_app 0.2 (the probe's 4th value counts
    # in its norm only). A feature grown to length 4 would be 0.27 away.
    history = [([0.0, 0.0, 1.0, 100.0], 0.9)]
    start = (1.0, 0.0, 0.0)
    assert probe(25, [1.0, 0.0, 0.0, -0.75], start=start, history=history) == A_FIRST


def test_rows_carry_the_latest_class_and_the_detection_values():
    t = kestrix.BOTSORT()
    assert t.update([det(0, cls=3)], [[1.0, 2.0]]) == [(1, box(0), f32(0.9), 3, 0)]
    assert t.update([det(900, 0.2, 1), det(2, 0.3, 7)]) == [(1, box(2), f32(0.3), 7, 1)]
