#!/usr/bin/env python3
"""Fuzz target: whole scenes through every way of stepping a tracker.

The fuzzer's bytes decode to a scene (scene.py): a class, its parameters
from their whole ranges, objects entering, moving, hiding and leaving under
a moving camera, and a detector that jitters, misses and invents boxes, so
that tracks are born, confirmed, lost, found again and deleted. Every frame
goes to one tracker per entry point (`STEPPERS`: `update`, `update_arrays`,
`kestrix.update_batch` stepping two twins at once, and the C API), and all
must answer alike: the same rows, bit for bit, or the same kind of error;
the Python trackers must also hold the same tracks (`tracks()`). A tracker
rebuilt from another's `params` must save the same bytes, and its repr must
read back as a tracker of the same repr. At one frame drawn from the bytes
every tracker but the `update_arrays` one goes through a round trip (pickle;
the C API's own save and restore), which must not change a later row; at
another, every tracker is reset. At the end every tracker must save the
same bytes.

An input steps `update` and the entry points its first byte names (at least
one), so that an execution pays only for the pairs it checks: all of them
at once when the byte names none or every one. Bit 4 of that byte runs the
entry points of each frame on alternating vector kernels (the fuzz build's
switch, src/fuzz/simd_switch.cpp): the baseline kernels, which a processor
with wider ones never runs otherwise, must answer as the widest do.

A starved input (starve.py) starves `update` at every frame: a frame whose
call fails leaves its tracker as it was and is stepped again; one that leaves
it part way resets every tracker, which must then agree again.
"""

import ctypes
import gc
import pickle
import struct
import sys
from typing import Callable, NamedTuple

import atheris
import numpy as np

import hostile  # the contract's checks: their branches tell the fuzzer nothing of the module

import instrument

# The scene's own branches tell the fuzzer which scenes are new (but in the
# long run's fast pass: instrument.py).
with instrument.helpers():
    import scene
import capi  # noqa: E402 - after the harness's scene (see capi.py)
import kestrix
import starve

LIB = capi.load()


def kernel_switch():
    """The fuzz build's switch of the module's vector kernels: called with
    1, the baseline kernels run; with 0, the widest. None in other builds."""
    try:
        switch = ctypes.CDLL(kestrix.__file__).kestrix_fuzz_simd
    except (OSError, AttributeError):
        return None
    switch.argtypes = [ctypes.c_int]
    return switch


KERNELS = kernel_switch()


def bits(values: list) -> tuple:
    """The float32 bits of each value, in one conversion."""
    return struct.unpack(f"<{len(values)}I", struct.pack(f"<{len(values)}f", *values))


def python_tracker(cls, params):
    return cls(**params)


def c_tracker(cls, params):
    return capi.CTracker.like(LIB, cls.__name__, params, saved(cls(**params)))


def via_update(tracker, frame, name, call=lambda f: f()):
    args = frame.update_args(name)
    rows = call(lambda: tracker.update(*args))
    hostile.check_rows(rows, name)
    b = bits([v for _, box, score, _, _ in rows for v in (*box, score)])
    return [(i, b[5 * k:5 * k + 4], b[5 * k + 4], c, -1 if d is None else d)
            for k, (i, _, _, c, d) in enumerate(rows)]


def via_arrays(tracker, frame, name):
    return as_rows(tracker.update_arrays(**frame.array_kwargs(name)))


def as_rows(r):
    box_bits = r.boxes.view(np.uint32).tolist()
    return list(zip(r.track_ids.tolist(), map(tuple, box_bits), r.scores.view(np.uint32).tolist(),
                    r.class_ids.tolist(), r.det_indices.tolist()))


def via_c_api(tracker, frame, name):
    return tracker.step_arrays(**frame.c_arrays(name))


class Batch(list):
    """Twin trackers stepped together by kestrix.update_batch, on one thread
    or two (waiting on a second thread costs the most on a loaded machine)."""

    threads = 2


TWINS = 2  # a third made crowd scenes reach the watchdog on a loaded machine


def batch_trackers(cls, params):
    return Batch(cls(**params) for _ in range(TWINS))


def via_batch(twins, frame, name):
    kwargs = frame.array_kwargs(name)
    columns = {key: [value] * len(twins) for key, value in kwargs.items()}
    results = kestrix.update_batch(list(twins), threads=twins.threads, **columns)
    rows = [as_rows(r) for r in results]
    hostile.require(all(r == rows[0] for r in rows), f"{name}: twins stepped in one batch answer otherwise")
    return rows[0]


class Stepper(NamedTuple):
    make: Callable  # (class, parameters) -> tracker
    step: Callable  # (tracker, Frame, class name) -> rows as (id, box bits, score bits, class id,
    #                 detection index or -1)


# Each entry point that steps a tracker by a frame.
STEPPERS = [Stepper(python_tracker, via_update), Stepper(python_tracker, via_arrays),
            Stepper(batch_trackers, via_batch)]
if LIB is not None:
    STEPPERS.append(Stepper(c_tracker, via_c_api))


def chosen(byte: int) -> list:
    """`update` and the other entry points whose bits are set in `byte`
    (all of them when none is); bit 3 steps the batch on two threads."""
    others = STEPPERS[1:]
    picked = [st for k, st in enumerate(others) if byte >> k & 1]
    return [STEPPERS[0]] + (picked or others)


def outcome(step, tracker, frame, name):
    try:
        return step(tracker, frame, name)
    except hostile.ContractError:
        raise
    except Exception as exc:  # noqa: BLE001 - the kind must agree across entry points
        hostile.require(bool(str(exc)), f"{type(exc).__name__} without a message")
        return type(exc)


def starved_outcome(starving, tracker, frame, name):
    """`update` of a frame with allocations failing (starve.py). A call that
    fails leaves the tracker as it was, and the frame is stepped again
    without failing allocations; one that ran out of memory may instead
    leave it part way, refusing every call until reset(). Returns the
    answer, and whether every tracker is to be reset (before the other entry
    points step the frame)."""
    try:
        return via_update(tracker, frame, name, call=starving.run), False
    except hostile.ContractError:
        raise
    except MemoryError as exc:
        part_way = starve.midstep(exc)
    except Exception as exc:  # noqa: BLE001 - the kind must agree across entry points
        hostile.require(bool(str(exc)), f"{type(exc).__name__} without a message")
        return type(exc), False
    try:
        return via_update(tracker, frame, name), False  # the frame again
    except RuntimeError as refused:
        hostile.require("unusable until reset()" in str(refused), f"{name}: {refused}")
    except hostile.ContractError:
        raise
    except Exception as exc:  # noqa: BLE001 - the kind must agree across entry points
        hostile.require(not part_way, f"{name}: a tracker left part way stepped")
        return type(exc), False
    tracker.reset()
    return outcome(via_update, tracker, frame, name), True


def saved(tracker) -> bytes:
    if isinstance(tracker, Batch):
        states = [saved(t) for t in tracker]
        hostile.require(all(st == states[0] for st in states), "twins stepped in one batch save otherwise")
        return states[0]
    return tracker.save() if isinstance(tracker, capi.CTracker) else tracker.__reduce__()[1][0]


def snapshot(tracker) -> tuple:
    """Every field of every track the tracker holds, as bytes."""
    return tuple(np.ascontiguousarray(column).tobytes() for column in tracker.tracks())


def round_trip(tracker):
    if isinstance(tracker, Batch):
        out = Batch(round_trip(t) for t in tracker)
        out.threads = tracker.threads
        return out
    if isinstance(tracker, capi.CTracker):
        return capi.CTracker.restore(LIB, tracker.save())
    return pickle.loads(pickle.dumps(tracker))


def on_kernels(alternate: bool, t: int, k: int):
    """Entry point `k` steps frame `t` on the baseline kernels when they
    alternate and t + k is odd, else on the widest."""
    if KERNELS is not None:
        KERNELS(1 if alternate and (t + k) % 2 else 0)


def TestOneInput(data):
    hostile.watchdog()
    on_kernels(False, 0, 0)
    starving, data = starve.split(data, kestrix)
    fdp = atheris.FuzzedDataProvider(data)
    byte = fdp.ConsumeIntInRange(0, 255)
    steppers = chosen(byte)
    name = fdp.PickValueInList(hostile.CLASSES)
    cls = getattr(kestrix, name)
    s = scene.Scene(fdp, name, cls)
    try:
        trackers = [stepper.make(cls, s.params) for stepper in steppers]
    except (ValueError, TypeError, OverflowError) as exc:
        hostile.require(bool(str(exc)), f"{type(exc).__name__} without a message")
        return
    for tr in trackers:
        if isinstance(tr, Batch):
            tr.threads = 2 if byte & 8 else 1
    alternate = bool(byte & 16)
    hostile.check_readback(trackers[0], kestrix)
    round_trip_at = fdp.ConsumeIntInRange(0, s.frame_count)
    reset_at = fdp.ConsumeIntInRange(0, 4 * s.frame_count)
    for t, frame in enumerate(s.frames()):
        if t == round_trip_at:
            # The second tracker keeps its state as it is, to tell a round trip's effect.
            trackers = [tr if i == 1 else round_trip(tr) for i, tr in enumerate(trackers)]
        if t == reset_at:
            for tr in trackers:
                for one in tr if isinstance(tr, Batch) else [tr]:
                    one.reset()
        on_kernels(alternate, t, 0)
        if starving.active:  # update starved at every frame
            first, reset_all = starved_outcome(starving, trackers[0], frame, name)
            if reset_all:
                for tr in trackers[1:]:
                    for one in tr if isinstance(tr, Batch) else [tr]:
                        one.reset()
            answers = [first]
        else:
            answers = [outcome(steppers[0].step, trackers[0], frame, name)]
        for k in range(1, len(steppers)):
            on_kernels(alternate, t, k)
            answers.append(outcome(steppers[k].step, trackers[k], frame, name))
        for st, answer in zip(steppers[1:], answers[1:]):
            if answer != answers[0]:  # the message (every row) only when it is needed
                hostile.require(False, f"{name} frame {t}: {st.step.__name__} answers otherwise than "
                                f"{steppers[0].step.__name__}:\n{answer}\n{answers[0]}")
        held = [snapshot(tr[0] if isinstance(tr, Batch) else tr) for tr in trackers
                if not isinstance(tr, capi.CTracker)]
        hostile.require(all(h == held[0] for h in held), f"{name} frame {t}: tracks() differ")
    on_kernels(False, 0, 0)
    states = [saved(tr) for tr in trackers]
    hostile.require(all(st == states[0] for st in states), f"{name}: the entry points leave different states")


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    gc.freeze()  # what the imports made lives on: collections need not look at it
    atheris.Fuzz()
