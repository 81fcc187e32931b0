import math
import struct

import pytest

import kestrix

IDENTITY = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]


def det(x, y=0.0, w=100.0, h=100.0, score=0.9, cls=0):
    return ([x, y, w, h], score, cls)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def ids(rows):
    return [r[0] for r in rows]


class Lcg:
    """A tiny deterministic generator, so scenes are the same everywhere."""

    def __init__(self, seed):
        self.state = seed

    def unit(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) % 2**64
        return (self.state >> 11) / 2**53

    def uniform(self, lo, hi):
        return lo + (hi - lo) * self.unit()


def scene(seed, n_frames=80):
    """Frames of detections and embeddings for six objects in three lanes;
    in each lane two objects cross head-on with overlapping boxes. Objects
    vanish for a few frames in a staggered rhythm and at random, boxes
    jitter, scores vary, detection order is shuffled, and a stray detection
    turns up now and then."""
    rng = Lcg(seed)
    objects = []
    for lane in range(3):
        y = 60.0 + 170.0 * lane
        objects.append({"x": 40.0, "y": y, "vx": 5.0 + lane, "vy": 0.4, "w": 60.0, "h": 120.0})
        objects.append({"x": 620.0, "y": y + 12.0, "vx": -4.0 - lane, "vy": -0.3, "w": 55.0, "h": 110.0})
    frames = []
    for f in range(n_frames):
        dets, embs = [], []
        for i, o in enumerate(objects):
            hidden = (f + 9 * i) % 21 < 3 or rng.unit() < 0.06
            if not hidden:
                box = [o["x"] + rng.uniform(-2, 2), o["y"] + rng.uniform(-2, 2), o["w"], o["h"]]
                dets.append((box, rng.uniform(0.3, 1.0), i % 3))
                embs.append([1.0 if k == i else 0.0 for k in range(6)] + [rng.uniform(-0.2, 0.2)])
            o["x"] += o["vx"]
            o["y"] += o["vy"]
        if rng.unit() < 0.1:
            dets.append(([rng.uniform(0, 700), rng.uniform(0, 500), 40.0, 80.0], 0.5, 9))
            embs.append([rng.uniform(-1, 1) for _ in range(7)])
        order = sorted(range(len(dets)), key=lambda _: rng.unit())
        frames.append(([dets[k] for k in order], [embs[k] for k in order]))
    return frames


def reidentified(out):
    """Ids reported, then missing for at least two frames, then reported again."""
    last_seen, found = {}, set()
    for f, rows in enumerate(out):
        for track_id in ids(rows):
            if track_id in last_seen and f - last_seen[track_id] > 2:
                found.add(track_id)
            last_seen[track_id] = f
    return found


PARAMS = [
    {},
    {"max_age": 5, "min_hits": 1, "iou_threshold": 0.2, "delta_t": 1, "inertia": 0.6},
    {"max_age": 0, "min_hits": 0, "iou_threshold": 0.5, "delta_t": 0, "inertia": 1.0},
    {"max_age": 10**18, "min_hits": 2, "iou_threshold": 0.1, "delta_t": 5, "inertia": -3.0},
]

NO_EXTRAS = [
    lambda t, dets: t.update(dets),
    lambda t, dets: t.update(dets, []),
    lambda t, dets: t.update(dets, embeddings=[], camera_motion=None),
    lambda t, dets: t.update(dets, [], IDENTITY),
    lambda t, dets: t.update(dets, [], [1.0, -0.0, 0.0, -0.0, 1.0, 0.0]),
]


@pytest.mark.parametrize("params", PARAMS)
@pytest.mark.parametrize("call", NO_EXTRAS)
def test_without_embeddings_or_camera_motion_it_is_ocsort(params, call):
    frames = scene(seed=7)
    reference = kestrix.OCSORT(**params)
    expected = [reference.update(dets) for dets, _ in frames]
    tracker = kestrix.DEEPOCSORT(**params)
    assert [call(tracker, dets) for dets, _ in frames] == expected
    if not params:
        # The scene exercises what it should: several objects, some found
        # again after gaps.
        assert len({r[0] for rows in expected for r in rows}) >= 6
        assert len(reidentified(expected)) >= 3


@pytest.mark.parametrize("extra", [{"nn_budget": 0}, {"appearance_weight": 0.0}])
def test_appearance_without_effect_is_ocsort(extra):
    # Galleries stay empty (budget 0) or carry no weight: motion alone decides.
    frames = scene(seed=11)
    reference = kestrix.OCSORT()
    expected = [reference.update(dets) for dets, _ in frames]
    tracker = kestrix.DEEPOCSORT(**extra)
    assert [tracker.update(dets, embs) for dets, embs in frames] == expected


@pytest.mark.parametrize("n_dets, n_embs", [(4, 3), (0, 1), (1, 2)])
def test_embeddings_must_pair_up_with_detections(n_dets, n_embs):
    frames = [[det(3.0 * f)] for f in range(4)]
    untouched = kestrix.DEEPOCSORT()
    reference = [untouched.update(f, [[1.0, 0.0]]) for f in frames]
    tracker = kestrix.DEEPOCSORT()
    out = []
    for f in frames:
        with pytest.raises(ValueError) as info:
            tracker.update([det(100.0 * k) for k in range(n_dets)], [[1.0]] * n_embs)
        assert str(info.value) == "Number of detections and embeddings must match"
        out.append(tracker.update(f, [[1.0, 0.0]]))
    assert out == reference


def near_miss(detection_embedding, score=1.0, with_gallery=True, **params):
    """A stationary track at (0, 0, 100, 100) whose gallery holds [1, 0], then
    a detection at (25, 0, 100, 100): IoU 0.6 and no direction bonus, so the
    motion cost is 0.4 while iou_threshold 0.7 accepts at most 0.3. Returns
    the ids reported for that detection."""
    tracker = kestrix.DEEPOCSORT(min_hits=1, iou_threshold=0.7, **params)
    for _ in range(3):
        tracker.update([det(0.0, score=1.0)], [[1.0, 0.0]] if with_gallery else [])
    rows = tracker.update([det(25.0, score=score)], [detection_embedding])
    assert [r[4] for r in rows] == [0]
    return ids(rows)


def cosine_distance_embedding(d, scale=1.0):
    return [scale * (1.0 - d), scale * math.sqrt(1.0 - (1.0 - d) ** 2)]


@pytest.mark.parametrize(
    "embedding, score, params, expected",
    [
        # Distance 0.1 within 0.2, alpha 0.5: (0.5 * 0.1) * 0.5 + 0.4 * 0.5 = 0.225.
        (cosine_distance_embedding(0.1), 1.0, {}, [1]),
        # Only the direction counts, not the length.
        (cosine_distance_embedding(0.1, scale=30.0), 1.0, {}, [1]),
        # Beyond max_cosine_distance the cost stays 0.4.
        (cosine_distance_embedding(0.3), 1.0, {}, [2]),
        (cosine_distance_embedding(0.1), 1.0, {"max_cosine_distance": 0.05}, [2]),
        # alpha is appearance_weight times the detection's score.
        (cosine_distance_embedding(0.1), 0.0, {}, [2]),
        (cosine_distance_embedding(0.1), 1.0, {"appearance_weight": 0.0}, [2]),
        (cosine_distance_embedding(0.1), 1.0, {"appearance_weight": -4.0}, [2]),
        (cosine_distance_embedding(0.1), 0.7, {"appearance_weight": 9.0}, [1]),
        # A NaN weight stays NaN: the blended cost is NaN, which greedy
        # matching does not stop at.
        (cosine_distance_embedding(0.1), 1.0, {"appearance_weight": math.nan}, [1]),
        # An empty gallery has no appearance evidence.
        (cosine_distance_embedding(0.1), 1.0, {"nn_budget": 0}, [2]),
    ],
)
def test_appearance_blend(embedding, score, params, expected):
    assert near_miss(embedding, score, **params) == expected


def test_track_started_without_embeddings_has_no_gallery():
    assert near_miss(cosine_distance_embedding(0.0), with_gallery=False) == [2]


def moving_then_camera_pans(tracker, pan, gap, detection_shift):
    """An object moving right 45 px a frame for 8 frames, then unseen for
    `gap` - 1 frames while the camera pans `pan` px a frame, then seen at
    `detection_shift` from its last position plus the whole pan."""
    out = [tracker.update([det(45.0 * f)]) for f in range(8)]
    motion = [1.0, 0.0, pan, 0.0, 1.0, 0.0]
    for _ in range(gap - 1):
        out.append(tracker.update([], [], motion))
    x = 45.0 * 7 + detection_shift + pan * gap
    out.append(tracker.update([det(x)], [], motion))
    return out


def test_camera_translation_moves_the_stored_observations():
    # The object stopped: its prediction ran ~160 px ahead, so only its last
    # observation, moved along with the camera by 150 px, can claim it.
    out = moving_then_camera_pans(kestrix.DEEPOCSORT(), pan=50.0, gap=3, detection_shift=0.0)
    assert out[-1] == [(1, [465.0, 0.0, 100.0, 100.0], f32(0.9), 0, 0)]
    # Where the object was before the pan, nothing of the track is left.
    tracker = kestrix.DEEPOCSORT(min_hits=1)
    out = moving_then_camera_pans(tracker, pan=50.0, gap=3, detection_shift=-150.0)
    assert ids(out[-1]) == [2]


def test_camera_translation_moves_the_predicted_state():
    # The object kept moving: two frames on and 150 px of pan away from its
    # last observation, only the predicted box moved with the camera finds it.
    out = moving_then_camera_pans(kestrix.DEEPOCSORT(), pan=75.0, gap=2, detection_shift=90.0)
    assert ids(out[-1]) == [1]
    # Where the object would be without the pan, nothing of the track is left.
    tracker = kestrix.DEEPOCSORT(min_hits=1)
    out = moving_then_camera_pans(tracker, pan=75.0, gap=2, detection_shift=90.0 - 150.0)
    assert ids(out[-1]) == [2]


def test_camera_zoom_with_embeddings_tracks_the_scene():
    # A zoom by 2 about the origin doubles every box; the track follows.
    tracker = kestrix.DEEPOCSORT(min_hits=1)
    for _ in range(3):
        tracker.update([det(100.0, 50.0, 40.0, 80.0)], [[1.0, 0.0]])
    rows = tracker.update([det(200.0, 100.0, 80.0, 160.0)], [[1.0, 0.0]], [2.0, 0.0, 0.0, 0.0, 2.0, 0.0])
    assert rows == [(1, [200.0, 100.0, 80.0, 160.0], f32(0.9), 0, 0)]
