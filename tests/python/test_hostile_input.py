"""Inputs that cost the caller a few bytes and the tracker far more: arrays
that claim more memory than exists, saved states that claim long gaps, and
signalling NaNs that one path would store as they are."""

import os
import struct
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import kestrix

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "fuzz"))

import starve  # noqa: E402
import states  # noqa: E402

CLASSES = ["SORT", "BYTETRACK", "OCSORT", "BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK"]
EMBEDDINGS = ["BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK"]
BOXES = np.array([[10, 20, 30, 60], [100, 20, 30, 60], [50, 90, 20, 40]], np.float32)
SCORES = np.array([0.9, 0.8, 0.7], np.float32)
REPORT_AT_ONCE = {"SORT": {"min_hits": 1}, "OCSORT": {"min_hits": 1}, "DEEPOCSORT": {"min_hits": 1},
                  "DEEPSORT": {"n_init": 1}, "TRACKTRACK": {"min_hits": 1}}


def twins(name):
    cls = getattr(kestrix, name)
    return cls(**REPORT_AT_ONCE.get(name, {})), cls(**REPORT_AT_ONCE.get(name, {}))


def probe(tracker, shift=0.0):
    emb = np.eye(3, 4, dtype=np.float32) if type(tracker).__name__ == "DEEPSORT" else None
    result = tracker.update_arrays(BOXES + np.float32(shift), SCORES, embeddings=emb)
    return tuple(a.tolist() for a in result)


def saved(tracker):
    return tracker.__reduce__()[1][0]


def assert_alike(a, b):
    """Both trackers hold the same state and answer the next frames alike."""
    assert saved(a) == saved(b)
    for shift in (0.0, 2.0):
        assert probe(a, shift) == probe(b, shift)


# -- arrays that claim more than memory holds ---------------------------------

# AddressSanitizer ends the process on any allocation it cannot serve.
needs_real_allocator = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                          reason="a failed allocation under AddressSanitizer aborts")

HUGE_ROWS = 2**36  # 2 TB of detection records for 16 bytes of boxes
HUGE_WIDTH = 2**46  # 256 TB of embedding values: no address space holds them


@pytest.mark.parametrize("name", CLASSES)
def test_broadcast_rows_beyond_a_frame_are_refused_before_allocating(name):
    a, b = twins(name)
    probe(a), probe(b)
    boxes = np.broadcast_to(np.float32([0, 0, 1, 1]), (HUGE_ROWS, 4))
    scores = np.broadcast_to(np.float32(0.5), (HUGE_ROWS,))
    with pytest.raises(ValueError, match=r"68719476736 boxes exceed the 1073741823 detections"):
        a.update_arrays(boxes, scores)
    assert_alike(a, b)


@needs_real_allocator
@pytest.mark.parametrize("name", EMBEDDINGS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_broadcast_embeddings_beyond_memory_raise_memory_error(name, dtype):
    a, b = twins(name)
    probe(a), probe(b)
    emb = np.broadcast_to(dtype(0.25), (1, HUGE_WIDTH))
    with pytest.raises(MemoryError, match="out of memory"):
        a.update_arrays(BOXES[:1], SCORES[:1], embeddings=emb)
    row = np.broadcast_to(dtype(0.25), (HUGE_WIDTH,))
    with pytest.raises(MemoryError, match="out of memory"):
        a.update([([10.0, 20.0, 30.0, 60.0], 0.9, 0)], [row])
    assert_alike(a, b)


# -- forged gaps in saved states ------------------------------------------------

LIMIT = 2**24
DETECTION = np.array([[10.0, 20.0, 30.0, 60.0]], np.float32)


@pytest.mark.parametrize("name", ["OCSORT", "DEEPOCSORT"])
def test_forged_gap_matches_a_real_run_of_that_gap(name):
    """The forging helper writes what a real run writes: a tracker restored
    from a gap of 5 and one that missed 5 real frames step alike."""
    real = getattr(kestrix, name)(max_age=2**40, min_hits=1)
    states.step(real, True)
    for _ in range(5):
        states.step(real, False)
    forged = kestrix._restore(states.forge_gap(states.lost_track_state(name, 2**40), 5))
    rows = [tuple(a.tolist() for a in r) for r in (states.step(real, True), states.step(forged, True))]
    assert rows[0] == rows[1] == ([1], [[10.0, 20.0, 30.0, 60.0]], [float(np.float32(0.9))], [0], [0])
    assert saved(real) == saved(forged)


def test_forged_gap_at_the_limit_is_restored_and_walked():
    state = states.forge_gap(states.lost_track_state("OCSORT", 2**40), LIMIT)
    tracker = kestrix._restore(state)
    assert saved(tracker) == state
    if "san" in os.environ.get("LD_PRELOAD", ""):
        return  # the walk takes minutes under a sanitizer: restoring is what the limit decides
    result = states.step(tracker, True)  # walks the 2^24 + 1 frames of the gap once
    assert result.track_ids.tolist() == [1] and result.det_indices.tolist() == [0]
    assert result.boxes.tolist() == DETECTION.tolist()


@pytest.mark.parametrize("name", ["OCSORT", "DEEPOCSORT"])
@pytest.mark.parametrize("gap", [LIMIT + 1, 2**40])
def test_forged_gap_past_the_limit_is_refused(name, gap):
    state = states.forge_gap(states.lost_track_state(name, 2**41), gap)
    with pytest.raises(ValueError, match=r"invalid tracker state: track's gap since its newest "
                                         r"observation exceeds 2\^24 frames"):
        kestrix._restore(state)


# -- signalling NaNs ---------------------------------------------------------------

SIGNALLING = 0x7F800001
ONE_NAN = 0x7FC00000


def embedding_rows():
    bits = np.array([[SIGNALLING, 0x3F800000], [0x3F800000, SIGNALLING | 0x80000000],
                     [0x3F000000, 0x3F000000]], np.uint32)
    return bits.view(np.float32)


def through_update(tracker, emb):
    dets = [(box.tolist(), float(s), 0) for box, s in zip(BOXES, SCORES)]
    return tracker.update(dets, emb)


PATHS = {
    "update, floats": lambda t, e: through_update(t, e.tolist()),
    "update, float32 rows": lambda t, e: through_update(t, list(e)),
    "update, float64 rows": lambda t, e: through_update(t, list(e.astype(np.float64))),
    "update_arrays, float32 in place": lambda t, e: t.update_arrays(BOXES, SCORES, embeddings=e),
    "update_arrays, float32 strided": lambda t, e: t.update_arrays(
        BOXES, SCORES, embeddings=np.repeat(e, 2, axis=1)[:, ::2]),
    "update_arrays, float64": lambda t, e: t.update_arrays(BOXES, SCORES, embeddings=e.astype(np.float64)),
}


@pytest.mark.parametrize("name", EMBEDDINGS)
def test_signalling_nan_is_stored_quiet_on_every_path(name):
    emb = embedding_rows()
    assert emb.view(np.uint32)[0, 0] == SIGNALLING  # the block really holds one
    states_by_path = {}
    for path, feed in PATHS.items():
        tracker = getattr(kestrix, name)(**REPORT_AT_ONCE.get(name, {}))
        with np.errstate(invalid="ignore"):  # numpy warns on casting a signalling NaN
            feed(tracker, emb)
            feed(tracker, emb)
        states_by_path[path] = saved(tracker)
    reference = states_by_path["update, floats"]
    assert {path: s == reference for path, s in states_by_path.items()} == dict.fromkeys(PATHS, True)
    assert struct.pack("<I", SIGNALLING) not in reference
    if name in ("DEEPSORT", "DEEPOCSORT"):  # galleries keep the embeddings, saved as the one quiet NaN
        assert struct.pack("<I", ONE_NAN) in reference


# -- memory that runs out in the middle of a frame ----------------------------------

HALF_STEPPED = r'''
import resource
import numpy as np
import kestrix

n = 2_000_000  # 64 MB of detection records, some 10x more of new tracks
rng = np.random.default_rng(0)
boxes = np.column_stack([rng.uniform(0, 1e5, (n, 2)), np.full((n, 2), 5.0)]).astype(np.float32)
scores = np.full(n, 0.9, np.float32)
tracker = kestrix.SORT(min_hits=1)
tracker.update_arrays(boxes[:10], scores[:10])
in_use = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + (300 << 20), resource.RLIM_INFINITY))
for call in (lambda: tracker.update_arrays(boxes, scores), lambda: tracker.update_arrays(boxes[:3], scores[:3]),
             tracker.__reduce__):
    try:
        call()
    except (MemoryError, RuntimeError) as exc:
        print(type(exc).__name__, exc)
tracker.reset()
print(tracker.update_arrays(boxes[:2], scores[:2]).track_ids.tolist())
'''


@needs_real_allocator
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address space limit and /proc")
def test_memory_running_out_mid_step_leaves_the_tracker_refusing_until_reset():
    import subprocess

    out = subprocess.run([sys.executable, "-c", HALF_STEPPED], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    unusable = "the tracker ran out of memory in the middle of a frame and is unusable until reset()"
    assert out.stdout.splitlines() == [
        "MemoryError out of memory in the middle of a frame: the tracker is unusable until reset()",
        f"RuntimeError {unusable}", f"RuntimeError {unusable}", "[1, 2]"]


# Each of the interpreter's allocations of a call made to fail in turn: the
# call succeeds, or fails with MemoryError and its tracker as it was, or (its
# frame stepped and its rows lost) fails with MemoryError and the tracker
# refuses every call until reset().
STEPS = {"update": lambda t, shift: t.update([([10.0 + shift, 20.0, 30.0, 60.0], 0.9, 0),
                                              ([100.0, 20.0, 30.0, 60.0], 0.7, 1)],
                                             [[1.0, 0.0, 0.5], [0.0, 1.0, 0.5]]),
         "update_arrays": lambda t, shift: t.update_arrays(BOXES[:2] + np.float32(shift), SCORES[:2],
                                                           embeddings=np.eye(2, 3, dtype=np.float32)),
         "update_batch": lambda t, shift: kestrix.update_batch(
             [t], [BOXES[:2] + np.float32(shift)], [SCORES[:2]],
             embeddings=[np.eye(2, 3, dtype=np.float32)], threads=1)[0]}


@pytest.mark.parametrize("data, kind, first, count, rest", [
    (b"abc", None, 0, 0, b"abc"), (b"KXS\x00\x01", None, 0, 0, b"KXS\x00\x01"),
    (b"KXS\x00\x03\x01\x00rest", "python", 259, 1, b"rest"), (b"KXS\x01\x00\x00\xffrest", "module", 0, -1, b"rest"),
])
def test_only_a_starving_header_starves(data, kind, first, count, rest):
    starving, left = starve.split(data, kestrix)
    assert left == rest
    # the interpreter's allocator can be starved only where its test module is built
    python = kind == "python" and starve._testcapi is not None
    assert (starving.python, starving.hook is not None) == (python, kind == "module" and starving.active)
    if kind is not None:
        assert (starving.first, starving.count) == (first, count)


@pytest.mark.skipif(starve._testcapi is None, reason="needs the interpreter's test module")
@pytest.mark.parametrize("entry", sorted(STEPS))
def test_each_failed_allocation_of_a_call_fails_it_cleanly(entry):
    step, outcomes = STEPS[entry], set()
    for first in range(96):
        a, b = twins("DEEPSORT")
        for shift in (0.0, 1.0):
            step(a, shift), step(b, shift)
        try:
            starve.Starve(kestrix, 0, first, 1).run(lambda: step(a, 2.0))
        except MemoryError as exc:
            if starve.midstep(exc):
                with pytest.raises(RuntimeError, match="unusable until reset"):
                    step(a, 3.0)
                a.reset(), b.reset()
                outcomes.add("rows lost")
            else:
                outcomes.add("refused")
            assert_alike(a, b)
        else:
            outcomes.add("stepped")
    assert outcomes == {"refused", "rows lost", "stepped"}


@pytest.mark.skipif(starve.module_hook(kestrix) is None, reason="needs the fuzz build's allocation switch")
@pytest.mark.parametrize("call", ["update_batch", "update", "update_arrays"])
def test_memory_running_out_naming_missing_arguments_raises(call):
    sort, deep = kestrix.SORT(), kestrix.DEEPSORT()
    call = {"update_batch": lambda: kestrix.update_batch([sort]), "update": lambda: sort.update(),
            "update_arrays": lambda: deep.update_arrays(BOXES)}[call]
    with pytest.raises(TypeError, match="missing"):
        call()
    for first in range(4):  # every allocation of the call fails from the first-th on
        with pytest.raises((MemoryError, TypeError)):
            starve.Starve(kestrix, 1, first, -1).run(call)


# -- a state's class name taken from the module that restores it ---------------


def fresh_module():
    import importlib.util

    module = importlib.util.module_from_spec(kestrix.__spec__)
    kestrix.__spec__.loader.exec_module(module)
    return module


class LookupFailure(Exception):
    pass


def fail_lookup(attr):
    raise LookupFailure(attr)


@pytest.mark.parametrize("replace, message", [
    # the module's SORT is another tracker class, or no class at all
    (lambda m: setattr(m, "SORT", m.BYTETRACK), "invalid tracker state: no tracker class named SORT"),
    (lambda m: setattr(m, "SORT", 1.5), "invalid tracker state: no tracker class named SORT"),
    (lambda m: setattr(m, "SORT", kestrix.SORT), "invalid tracker state: no tracker class named SORT"),
])
def test_restore_takes_only_the_module_s_own_class_of_that_name(replace, message):
    state = saved(kestrix.SORT(min_hits=1))
    module = fresh_module()
    replace(module)
    with pytest.raises(ValueError) as err:
        module._restore(state)
    assert str(err.value) == message


@pytest.mark.parametrize("name, error", [
    (b"zzz", LookupFailure),  # a missing name: the module's __getattr__ is asked, and its error goes through
    (b"SORT", None),  # a name the module holds never reaches __getattr__
])
def test_restore_lets_a_failing_module_lookup_through(name, error):
    tracker = kestrix.SORT(min_hits=1)
    tracker.update_arrays(BOXES, SCORES)
    state = states.renamed(saved(tracker), name)
    module = fresh_module()
    module.__getattr__ = fail_lookup
    if error is None:
        restored = module._restore(state)
        assert type(restored) is module.SORT and saved(restored) == state
        assert probe(restored) == probe(kestrix._restore(state))
    else:
        with pytest.raises(error, match="^zzz$"):
            module._restore(state)


# -- the fuzz harnesses' row check: its quick pass against the literal one -----

with warnings.catch_warnings():  # the harnesses' helpers silence warnings for the fuzzer's process alone
    import hostile  # noqa: E402

GOOD = (1, [0.0, 1.0, 2.0, 3.0], 0.5, 0, 0)


def row(**changes):
    fields = dict(zip(("track_id", "box", "score", "class_id", "det_index"), GOOD))
    fields.update(changes)
    return tuple(fields.values())


@pytest.mark.parametrize("rows", [
    [], [GOOD], [GOOD, row(track_id=2, det_index=1)],
    [row(score=float("nan"), box=[float("nan"), float("inf"), -0.0, 1e-45])],  # any float is a float
    [row(track_id=2**63 - 1, class_id=-(2**63))], [row(class_id=2**63 - 1)],
    # malformed: each field out of range or of the wrong type
    [row(track_id=0)], [row(track_id=2**63)], [row(track_id=True)], [row(track_id=1.0)],
    [row(box=(0.0, 1.0, 2.0, 3.0))], [row(box=[0.0, 1.0, 2.0])], [row(box=[0.0, 1.0, 2.0, 3])],
    [row(score=1)], [row(score=np.float32(0.5))], [row(class_id=2**63)], [row(class_id=-(2**63) - 1)],
    [row(det_index=-1)], [row(det_index=None)], [GOOD[:4]], [list(GOOD)], (GOOD,),
    # ties: a track or a detection reported twice
    [GOOD, row(det_index=1)], [GOOD, row(track_id=2)], [GOOD, GOOD],
])
def test_row_check_agrees_with_the_literal_check(rows):
    def outcome(check):
        try:
            check(rows, "SORT")
        except hostile.ContractError as exc:
            return str(exc)
        return None

    assert outcome(hostile.check_rows) == outcome(hostile.explain_rows)
