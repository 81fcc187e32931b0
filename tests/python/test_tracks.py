"""tracks(): every track a tracker holds, with its state, boxes and counters."""

import pickle
import random
import struct

import numpy as np
import pytest

import kestrix

CLASSES = ["SORT", "BYTETRACK", "OCSORT", "BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK"]
T, C, L = kestrix.TENTATIVE, kestrix.CONFIRMED, kestrix.LOST


def step(tracker, name, dets, embs=(), motion=None):
    if name in ("SORT", "BYTETRACK", "OCSORT"):
        return tracker.update(dets)
    if name == "DEEPSORT":
        return tracker.update(dets, list(embs))
    return tracker.update(dets, list(embs), motion)


def test_states_are_module_constants():
    assert (T, C, L) == (0, 1, 2)
    snap = kestrix.SORT().tracks()
    assert type(snap) is kestrix.TrackSnapshot
    assert [(a.dtype.name, a.shape) for a in snap] == [
        ("int64", (0,)), ("uint8", (0,)), ("float32", (0, 4)), ("float32", (0, 4)), ("float32", (0,)),
        ("int64", (0,)), ("uint64", (0,)), ("uint64", (0,)), ("uint64", (0,)), ("int64", (0,)),
    ]


# ---- a scripted scene: known states, boxes and counters -------------------------
#
# Three still objects (so every prediction is the last box, exactly): A is seen in
# every frame, B in frames 0-2 only, C in frame 3 only. Two detections confirm a
# track; a track may miss 2 frames.

BOX = {"A": [100.0, 100.0, 40.0, 80.0], "B": [300.0, 100.0, 40.0, 80.0], "C": [500.0, 100.0, 40.0, 80.0]}
ID = {"A": 1, "B": 2, "C": 3}
LOOK = {"A": [1.0, 0.0, 0.0], "B": [0.0, 1.0, 0.0], "C": [0.0, 0.0, 1.0]}
SCRIPT = ["AB", "AB", "AB", "AC", "A", "A"]
PARAMS = {
    "SORT": dict(max_age=2, min_hits=2),
    "OCSORT": dict(max_age=2, min_hits=2),
    "DEEPOCSORT": dict(max_age=2, min_hits=2),
    "DEEPSORT": dict(max_age=2, n_init=2),
    "TRACKTRACK": dict(track_buffer=2, min_hits=2),
    "BYTETRACK": dict(track_buffer=2),
    "BOTSORT": dict(track_buffer=2),
}

# After frame f: (object, state, hits, age, frames_since_update, det_index) per
# track, in the tracker's order.
CONFIRMING_START = {0: [("A", T, 1, 0, 0, 0), ("B", T, 1, 0, 0, 1)]}
CONFIRMING_F3 = [("A", C, 4, 3, 0, 0), ("B", L, 3, 3, 1, -1), ("C", T, 1, 0, 0, 1)]
EXPECTED = {
    # a tentative track survives misses; the lost one goes after more than 2
    "SORT": {
        **CONFIRMING_START,
        3: CONFIRMING_F3,
        4: [("A", C, 5, 4, 0, 0), ("B", L, 3, 4, 2, -1), ("C", T, 1, 1, 1, -1)],
        5: [("A", C, 6, 5, 0, 0), ("C", T, 1, 2, 2, -1)],
        6: [("A", C, 7, 6, 0, 0)],
    },
    # a tentative track dies at its first miss
    "STRICT": {
        **CONFIRMING_START,
        3: CONFIRMING_F3,
        4: [("A", C, 5, 4, 0, 0), ("B", L, 3, 4, 2, -1)],
        5: [("A", C, 6, 5, 0, 0)],
    },
    # no tentative tracks; the tracked list, then the lost one (newest lost first)
    "CASCADE": {
        0: [("A", C, 1, 0, 0, 0), ("B", C, 1, 0, 0, 1)],
        3: [("A", C, 4, 3, 0, 0), ("C", C, 1, 0, 0, 1), ("B", L, 3, 3, 1, -1)],
        4: [("A", C, 5, 4, 0, 0), ("C", L, 1, 1, 1, -1), ("B", L, 3, 4, 2, -1)],
        5: [("A", C, 6, 5, 0, 0), ("C", L, 1, 2, 2, -1)],
    },
}
FAMILY = {"SORT": "SORT", "BYTETRACK": "CASCADE", "BOTSORT": "CASCADE"}


@pytest.mark.parametrize("name", CLASSES)
def test_scripted_scene_gives_known_tracks(name):
    tracker = getattr(kestrix, name)(**PARAMS[name])
    expected = EXPECTED[FAMILY.get(name, "STRICT")]
    for f, objects in enumerate(SCRIPT + ["A"]):
        step(tracker, name, [(BOX[o], 0.9, ID[o] * 10) for o in objects], [LOOK[o] for o in objects])
        if f not in expected:
            continue
        snap = tracker.tracks()
        want = expected[f]
        assert snap.track_ids.tolist() == [ID[o] for o, *_ in want], f
        assert snap.states.tolist() == [s for _, s, *_ in want], f
        assert snap.hits.tolist() == [h for *_, h, _, _, _ in want], f
        assert snap.age.tolist() == [a for *_, a, _, _ in want], f
        assert snap.frames_since_update.tolist() == [u for *_, u, _ in want], f
        assert snap.det_indices.tolist() == [d for *_, d in want], f
        # still objects: the reported box, the filter's estimate and every
        # prediction are the object's box, exactly
        assert snap.boxes.tolist() == [BOX[o] for o, *_ in want]
        assert snap.filter_boxes.tolist() == [BOX[o] for o, *_ in want]
        assert snap.scores.tolist() == [float(np.float32(0.9))] * len(want)
        assert snap.class_ids.tolist() == [ID[o] * 10 for o, *_ in want]


@pytest.mark.parametrize("name", CLASSES)
def test_lost_track_shows_its_prediction(name):
    """An object moving right disappears: its track is lost, predicted further right."""
    params = dict(PARAMS[name], **({"min_hits": 1} if "min_hits" in PARAMS[name] else {}))
    tracker = getattr(kestrix, name)(**params)
    for f in range(12):
        box = [100.0 + 4 * f, 100.0, 40.0, 80.0]
        step(tracker, name, [(box, 0.9, 0)], [[1.0, 0.0]])
    step(tracker, name, [], [])
    snap = tracker.tracks()
    assert snap.states.tolist() == [L] and snap.frames_since_update.tolist() == [1]
    assert snap.boxes.tolist() == snap.filter_boxes.tolist()
    x, y, w, h = snap.filter_boxes[0].tolist()
    assert 144.0 < x < 152.0 and (y, w, h) == (100.0, 40.0, 80.0)  # last seen at x = 144


# ---- tracks() against the rows, on a busy scene ------------------------------------


def scene(frames=40, objects=8, seed=3):
    """Objects on straight paths that cross, vanish for a while and come back,
    with weak scores, NaN boxes now and then, embeddings and camera motion."""
    rng = random.Random(seed)
    paths = [(rng.uniform(0, 500), rng.uniform(0, 300), rng.uniform(-5, 5), rng.uniform(-3, 3)) for _ in range(objects)]
    looks = [[rng.gauss(0, 1) for _ in range(6)] for _ in range(objects)]
    gaps = [(rng.randrange(frames), rng.randrange(1, 6)) for _ in range(objects)]
    for f in range(frames):
        dets, embs = [], []
        for i, (x, y, vx, vy) in enumerate(paths):
            start, length = gaps[i]
            if start <= f < start + length or rng.random() < 0.1:
                continue
            box = [x + vx * f + rng.gauss(0, 1), y + vy * f + rng.gauss(0, 1), 40.0, 90.0 + rng.gauss(0, 2)]
            if rng.random() < 0.02:
                box[rng.randrange(4)] = -float("nan")
            dets.append((box, rng.choice([0.3, 0.55, 0.65, 0.75, 0.95]), i % 3))
            embs.append([v + rng.gauss(0, 0.2) for v in looks[i]])
        rng.shuffle(order := list(range(len(dets))))
        yield [dets[k] for k in order], [embs[k] for k in order], [1.0, 0.0, rng.uniform(-1, 1), 0.0, 1.0, 0.0]


def bits(a):
    return a.tobytes()


@pytest.mark.parametrize("name", CLASSES)
def test_confirmed_tracks_are_the_rows_and_asking_changes_nothing(name):
    watched, twin = getattr(kestrix, name)(), getattr(kestrix, name)()
    seen = set()
    for dets, embs, motion in scene():
        rows = step(watched, name, dets, embs, motion)
        snap = watched.tracks()
        assert bits(snap.track_ids) == bits(watched.tracks().track_ids)  # asking twice is the same
        assert repr(rows) == repr(step(twin, name, dets, embs, motion))  # NaN included

        confirmed = snap.states == C
        rows_arrays = (
            np.array([r[0] for r in rows], np.int64),
            np.array([r[1] for r in rows], np.float32).reshape(-1, 4),
            np.array([r[2] for r in rows], np.float32),
            np.array([r[3] for r in rows], np.int64),
            np.array([r[4] for r in rows], np.int64),
        )
        got = (snap.track_ids, snap.boxes, snap.scores, snap.class_ids, snap.det_indices)
        for mine, theirs in zip(got, rows_arrays):
            assert bits(mine[confirmed]) == bits(theirs)
        lost = snap.states == L
        assert bits(snap.boxes[lost]) == bits(snap.filter_boxes[lost])
        assert (snap.det_indices[~confirmed & (snap.frames_since_update > 0)] == -1).all()
        assert ((snap.frames_since_update == 0) == (snap.det_indices >= 0)).all()
        assert (snap.age >= snap.frames_since_update).all() and (snap.hits >= 1).all()
        assert len(set(snap.track_ids.tolist())) == len(snap.track_ids)
        seen.update(snap.states.tolist())
    assert pickle.dumps(watched) == pickle.dumps(twin)
    assert seen == ({C, L} if name in ("BYTETRACK", "BOTSORT") else {T, C, L})


@pytest.mark.parametrize("name", CLASSES)
def test_restored_tracker_holds_the_same_tracks(name):
    tracker = getattr(kestrix, name)()
    for dets, embs, motion in scene(frames=15):
        step(tracker, name, dets, embs, motion)
    restored = pickle.loads(pickle.dumps(tracker))
    assert list(map(bits, restored.tracks())) == list(map(bits, tracker.tracks()))
    assert len(tracker.tracks().track_ids) > 0
    tracker.reset()
    assert len(tracker.tracks().track_ids) == 0


def test_nan_comes_out_as_the_one_quiet_nan():
    tracker = kestrix.SORT(min_hits=1)
    negative_nan = struct.unpack("<f", struct.pack("<I", 0xFFC00001))[0]
    rows = tracker.update([([negative_nan, 0.0, 10.0, 20.0], negative_nan, 0)])
    snap = tracker.tracks()
    quiet = struct.pack("<I", 0x7FC00000)
    assert struct.pack("<f", rows[0][1][0]) == quiet
    assert snap.boxes[0, :1].tobytes() == snap.filter_boxes[0, :1].tobytes() == snap.scores.tobytes() == quiet


def test_snapshot_is_a_copy():
    tracker = kestrix.OCSORT(min_hits=1)
    tracker.update([([10.0, 20.0, 40.0, 90.0], 0.9, 0)])
    first = tracker.tracks()
    for a in first:
        assert a.flags.writeable and a.flags.owndata
        a[...] = 7
    again = tracker.tracks()
    assert again.track_ids.tolist() == [1] and again.boxes.tolist() == [[10.0, 20.0, 40.0, 90.0]]
    assert tracker.update([([12.0, 20.0, 40.0, 90.0], 0.9, 0)])[0][:2] == (1, [12.0, 20.0, 40.0, 90.0])
