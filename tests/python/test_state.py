"""Saved tracker state: pickle, copy and reset continue exactly, and a damaged
or hostile state is refused with ValueError."""

import copy
import inspect
import math
import pickle
import struct
import sys
import zlib
from pathlib import Path

import pytest

import kestrix

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from kestrix_tools.runner import frame_input  # noqa: E402
from kestrix_tools.scene import generate  # noqa: E402

CLASSES = ["BYTETRACK", "SORT", "DEEPSORT", "OCSORT", "DEEPOCSORT", "BOTSORT", "TRACKTRACK"]
# Parameters that keep many tracks reported and the galleries small.
PARAMS = {
    "SORT": {"max_age": 3, "min_hits": 1},
    "OCSORT": {"min_hits": 1},
    "DEEPOCSORT": {"min_hits": 1, "nn_budget": 3},
    "DEEPSORT": {"nn_budget": 4, "n_init": 1},
    "TRACKTRACK": {"min_hits": 1},
    "BYTETRACK": {},
    "BOTSORT": {},
}


def step(tracker, f):
    name = type(tracker).__name__
    if name in ("SORT", "OCSORT", "BYTETRACK"):
        return tracker.update(f.detections)
    if name == "DEEPSORT":
        return tracker.update(f.detections, f.embeddings or [[1.0]] * len(f.detections))
    return tracker.update(f.detections, f.embeddings, f.camera_motion)


def frames(seed=3, count=30, nan_every=0, embeddings=True, nan=math.nan):
    """A generated scene as update arguments; every `nan_every`-th detection
    gets `nan` in its box, its score or its embedding, and every fourth
    camera motion one in its shift."""
    scene = generate(objects=12, frames=count, seed=seed, embedding_dim=6, camera_motion=True)
    out = []
    for t, fr in enumerate(scene.frames):
        f = frame_input(fr.det_boxes, fr.det_scores, fr.det_classes,
                        fr.embeddings if embeddings else None, fr.camera_motion)
        if nan_every:
            for i in range(0, len(f.detections), nan_every):
                box, score, cls = f.detections[i]
                if i % 3 == 0:
                    f.detections[i] = ([box[0], nan, *box[2:]], score, cls)
                elif i % 3 == 1 or not f.embeddings:
                    f.detections[i] = (box, nan, cls)
                else:
                    f.embeddings[i][0] = nan
            if f.camera_motion and t % 4 == 3:
                f.camera_motion[2] = nan
        out.append(f)
    return out


def run(tracker, fs):
    return [step(tracker, f) for f in fs]


def same(a, b):
    """Rows equal bit for bit (NaN compares equal to NaN of the same bits)."""
    return pickle.dumps(a) == pickle.dumps(b)


def reseal(state: bytes) -> bytes:
    """The state with its checksum recomputed, so only the structural checks guard it."""
    return state[:-4] + struct.pack("<I", zlib.crc32(state[:-4]))


def state_of(tracker) -> bytes:
    restore, (state,) = tracker.__reduce__()
    assert restore is kestrix._restore
    return state


ROUND_TRIPS = {
    "pickle": lambda t: pickle.loads(pickle.dumps(t)),
    "deepcopy": copy.deepcopy,
    "copy": copy.copy,
}


@pytest.mark.parametrize("how", ROUND_TRIPS)
@pytest.mark.parametrize("name", CLASSES)
@pytest.mark.parametrize("variant", ["plain", "nan", "motion only"])
def test_round_trip_mid_sequence_continues_bit_identically(name, how, variant):
    fs = frames(nan_every=5 if variant == "nan" else 0, embeddings=variant != "motion only")
    original = getattr(kestrix, name)(**PARAMS[name])
    run(original, fs[:15])
    restored = ROUND_TRIPS[how](original)
    assert type(restored) is type(original) and restored is not original
    assert state_of(restored) == state_of(original)
    expected = run(original, fs[15:])
    assert sum(map(len, expected)) > 0
    assert same(run(restored, fs[15:]), expected)
    assert state_of(restored) == state_of(original)


# A NaN with its sign bit set and a payload: the sign of a NaN that
# arithmetic makes is the processor's (set on x86-64, clear on ARM).
SIGNED_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8_1234_5000_0000))[0]


@pytest.mark.parametrize("name", CLASSES)
def test_neither_rows_nor_saved_state_depend_on_the_bits_of_a_nan(name):
    plain, signed = (getattr(kestrix, name)(**PARAMS[name]) for _ in range(2))
    rows = run(plain, frames(nan_every=4))
    assert same(run(signed, frames(nan_every=4, nan=SIGNED_NAN)), rows)
    state = state_of(plain)
    assert state_of(signed) == state
    # The state holds the one quiet NaN (0x7fc00000) wherever it holds a NaN.
    assert struct.pack("<I", 0x7FC00000) in state
    assert struct.pack("<I", 0xFFC00000) not in state


def odd_value(default):
    """A value of the default's type off the default."""
    if isinstance(default, int):
        return default // 3 if default >= 3 else default + 1
    return default * 0.8


def odd_params(cls):
    """Every constructor parameter, as the class's signature lists them, off its default."""
    return {p.name: odd_value(p.default) for p in inspect.signature(cls).parameters.values()}


ODD_PARAMS = {name: odd_params(getattr(kestrix, name)) for name in CLASSES}


@pytest.mark.parametrize("name,param", [(n, p) for n in CLASSES for p in ODD_PARAMS[n]])
def test_each_constructor_parameter_is_part_of_the_state(name, param):
    cls = getattr(kestrix, name)
    state = state_of(cls(**{param: ODD_PARAMS[name][param]}))
    assert state != state_of(cls())
    assert state_of(kestrix._restore(state)) == state


@pytest.mark.parametrize("name", CLASSES)
def test_constructor_parameters_are_part_of_the_state(name):
    cls = getattr(kestrix, name)
    state = state_of(cls(**ODD_PARAMS[name]))
    assert state != state_of(cls())
    clone = kestrix._restore(state)
    assert state_of(clone) == state
    fs = frames(seed=5, count=12)
    assert same(run(clone, fs), run(cls(**ODD_PARAMS[name]), fs))
    clone.reset()  # reset keeps the parameters
    assert state_of(clone) == state


@pytest.mark.parametrize("name", CLASSES)
def test_reset_gives_the_rows_of_a_fresh_tracker(name):
    fs = frames(seed=4, count=16)
    tracker = getattr(kestrix, name)(**PARAMS[name])
    run(tracker, fs)
    assert tracker.reset() is None
    assert state_of(tracker) == state_of(getattr(kestrix, name)(**PARAMS[name]))
    rows = run(tracker, fs[:8])
    assert same(rows, run(getattr(kestrix, name)(**PARAMS[name]), fs[:8]))


# Where the next id (and, before it, the frame count) sits: the counters end
# each class's state, just before the checksum.
COUNTER_OFFSETS = {  # name: {counter: offset from the end}
    "SORT": {"next_id": -12},
    "BYTETRACK": {"frame_count": -20, "next_id": -12},
    "BOTSORT": {"frame_count": -20, "next_id": -12},
    "DEEPSORT": {"next_id": -12},
    "TRACKTRACK": {"frame_count": -20, "next_id": -12},
    # OC-SORT's frame count must agree with every track's newest observation.
    "OCSORT": {"next_id": -20},
}


@pytest.mark.parametrize("name", COUNTER_OFFSETS)
def test_huge_ids_and_counters_survive(name):
    fs = frames(seed=6, count=20)
    tracker = getattr(kestrix, name)(**PARAMS[name])
    run(tracker, fs[:10])
    state = bytearray(state_of(tracker))
    huge = {"next_id": 2**63 - 1000, "frame_count": 2**63 + 5}
    for counter, offset in COUNTER_OFFSETS[name].items():
        old = struct.unpack_from("<Q", state, len(state) + offset)[0]
        assert 1 <= old <= 40  # the field is where the layout says
        struct.pack_into("<Q", state, len(state) + offset, huge[counter])
    patched = kestrix._restore(reseal(bytes(state)))
    again = pickle.loads(pickle.dumps(patched))
    rows = run(patched, fs[10:])
    assert same(run(again, fs[10:]), rows)
    ids = {r[0] for frame in rows for r in frame}
    assert 2**63 - 1000 in ids and max(ids) < 2**63


def near_frame(count):
    """`count` confident detections far apart, the same every time."""
    boxes = [[100.0 + 300.0 * i, 50.0, 40.0, 80.0] for i in range(count)]
    return frame_input(boxes, [0.95] * count, [0] * count, [[1.0, 0.0]] * count if count else None)


@pytest.mark.parametrize("name", COUNTER_OFFSETS)
def test_the_last_ids_are_issued_once_then_frames_with_detections_are_refused(name):
    # Ids fit a signed 64-bit integer, as update_arrays returns them. With two
    # ids left, a frame that could start three tracks is refused before it
    # changes anything; two new detections take the last two ids, through
    # either path; after that only frames without detections are taken.
    fresh = state_of(getattr(kestrix, name)(**PARAMS[name]))
    counter_at = len(fresh) + COUNTER_OFFSETS[name]["next_id"]
    state = patched(fresh, counter_at, "<Q", 2**63 - 2)
    tracker, twin = kestrix._restore(state), kestrix._restore(state)
    with pytest.raises(ValueError, match="track ids exhausted"):
        step(tracker, near_frame(3))
    assert state_of(tracker) == state
    rows = step(tracker, near_frame(2))
    arrays = near_frame(2).arrays
    result = twin.update_arrays(arrays.boxes, arrays.scores, arrays.class_ids,
                                **({} if name in ("SORT", "OCSORT", "BYTETRACK") else {"embeddings": arrays.embeddings}))
    assert [r[0] for r in rows] == result.track_ids.tolist()
    assert set(result.track_ids.tolist()) <= {2**63 - 2, 2**63 - 1}
    assert state_of(tracker) == state_of(twin)
    saved = state_of(tracker)
    assert struct.unpack_from("<Q", saved, len(saved) + COUNTER_OFFSETS[name]["next_id"])[0] == 2**63
    with pytest.raises(ValueError, match="track ids exhausted"):
        step(tracker, near_frame(1))
    assert step(tracker, near_frame(0)) == []


@pytest.mark.parametrize("name", COUNTER_OFFSETS)
def test_a_zero_id_counter_is_refused(name):
    # Ids start at 1; a counter of 0 would hand out id 0 (found by the fuzzer).
    tracker = getattr(kestrix, name)(**PARAMS[name])
    run(tracker, frames(seed=6, count=5))
    state = state_of(tracker)
    with pytest.raises(ValueError, match="track id counter is 0"):
        kestrix._restore(patched(state, len(state) + COUNTER_OFFSETS[name]["next_id"], "<Q", 0))


def small_state():
    tracker = kestrix.SORT(min_hits=1)
    tracker.update([([0, 0, 10, 20], 0.9, 1), ([40, 0, 10, 20], 0.8, 2)])
    return state_of(tracker)


def test_every_truncation_and_every_flipped_byte_is_refused():
    state = small_state()
    for n in range(len(state)):
        with pytest.raises(ValueError):
            kestrix._restore(state[:n])
    with pytest.raises(ValueError, match="trailing bytes"):
        kestrix._restore(reseal(state + b"\0\0\0\0"))
    for i in range(len(state)):
        for mask in (0x01, 0x80, 0xFF):
            damaged = bytearray(state)
            damaged[i] ^= mask
            with pytest.raises(ValueError):
                kestrix._restore(bytes(damaged))


def patched(state, offset, fmt, value):
    b = bytearray(state)
    struct.pack_into(fmt, b, offset, value)
    return reseal(bytes(b))


# SORT state layout: magic, version, class name (length + "SORT"), parameter
# count, three tagged parameters, then the track count.
TRACK_COUNT_AT = 8 + 8 + 4 + 8 + 9 + 9 + 5
# The first track's id: after the count, its det_index, box and class id.
TRACK_ID_AT = TRACK_COUNT_AT + 8 + 8 + 16 + 8


@pytest.mark.parametrize(
    "offset, fmt, value, message",
    [
        (4, "<I", 1, "unsupported tracker state version 1 (this build reads version 2)"),
        (4, "<I", 0xFFFFFFFF, "unsupported tracker state version 4294967295"),
        (0, "<I", 0, "not a kestrix tracker state"),
        (8, "<Q", 2**62, "count exceeds its data"),  # class name length
        (16, "<4s", b"S\xffRT", "class name holds other characters"),
        (16, "<4s", b"DEEP", "no tracker class named DEEP"),
        (16, "<4s", b"_res", "no tracker class named _res"),
        (20, "<Q", 4, "wrong number of constructor parameters"),
        (28, "<B", 1, "constructor parameter of the wrong type"),
        (TRACK_COUNT_AT, "<Q", 2**64 - 1, "count exceeds its data"),
        (TRACK_COUNT_AT, "<Q", 3, "state truncated"),
        # The two tracks hold ids 1 and 2, and the counter (last) is 3.
        (TRACK_ID_AT, "<Q", 2, "two tracks share an id"),
        (TRACK_ID_AT, "<Q", 3, "track id not issued by the id counter"),
        (TRACK_ID_AT, "<Q", 0, "track id not issued by the id counter"),
        (-12, "<Q", 2**63 + 1, "track id counter out of range"),
        (TRACK_COUNT_AT + 8 + 8 + 16 + 8 + 8 + 8 + 8 + 8 + 32 + 256 + 4, "<B", 7, "enum value out of range"),
    ],
)
def test_hostile_states_are_refused(offset, fmt, value, message):
    state = small_state()
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        kestrix._restore(patched(state, offset % len(state), fmt, value))


def test_restore_input_and_history_checks():
    with pytest.raises(TypeError):
        kestrix._restore("not bytes")
    # A state is accepted from any bytes-like object.
    assert kestrix._restore(bytearray(small_state())).update([([0, 0, 10, 20], 0.9, 1)])[0][0] == 1
    # An OC-SORT history with more entries than delta_t allows.
    longer = kestrix.OCSORT(delta_t=1, min_hits=1)
    longer.update([([0, 0, 10, 20], 0.9, 1)])
    longer.update([([1, 0, 10, 20], 0.9, 1)])
    s_long = state_of(longer)
    # Same layout except delta_t (parameter 4) and the history: claim delta_t 0.
    with pytest.raises(ValueError, match="observation history longer than delta_t"):
        kestrix._restore(patched(s_long, 8 + 8 + 6 + 8 + 9 + 9 + 5 + 1, "<Q", 0))
    # A frame count far past the newest observation: a re-found track would
    # walk a virtual path of that many frames.
    with pytest.raises(ValueError, match="disagrees with the frame count"):
        kestrix._restore(patched(s_long, len(s_long) - 12, "<Q", 2**62))
