"""Fuzz target: whole scenes through every way of stepping a tracker.

The fuzzer's bytes decode to a scene (scene.py): a class, its parameters
from their whole ranges, objects entering, moving, hiding and leaving under
a moving camera, and a detector that jitters, misses and invents boxes, so
that tracks are born, confirmed, lost, found again and deleted. Every frame
goes to one tracker per entry point (`STEPPERS`), and all must answer alike:
the same rows, bit for bit, or the same kind of error. At one frame drawn
from the bytes the first tracker goes through a pickle round trip, which must
not change a later row; at the end every tracker must save the same bytes.
"""

import pickle
import struct
import sys

import atheris
import numpy as np

with atheris.instrument_imports():
    import hostile
    import scene
import kestrix


def bits(v) -> int:
    return struct.unpack("<I", struct.pack("<f", v))[0]


def via_update(tracker, frame, name):
    rows = tracker.update(*frame.update_args(name))
    hostile.check_rows(rows, name)
    return [(i, tuple(bits(v) for v in box), bits(s), c, -1 if d is None else d) for i, box, s, c, d in rows]


def via_arrays(tracker, frame, name):
    r = tracker.update_arrays(**frame.array_kwargs(name))
    box_bits = r.boxes.view(np.uint32).tolist()
    return list(zip(r.track_ids.tolist(), map(tuple, box_bits), r.scores.view(np.uint32).tolist(),
                    r.class_ids.tolist(), r.det_indices.tolist()))


# Each entry point that steps a tracker by a frame, as (tracker, Frame, class
# name) -> rows as (id, box bits, score bits, class id, detection index or -1).
# The batch call and the C and C++ APIs join here as they land.
STEPPERS = [via_update, via_arrays]


def outcome(step, tracker, frame, name):
    try:
        return step(tracker, frame, name)
    except hostile.ContractError:
        raise
    except Exception as exc:  # noqa: BLE001 - the kind must agree across entry points
        hostile.require(bool(str(exc)), f"{type(exc).__name__} without a message")
        return type(exc)


def saved(tracker) -> bytes:
    return tracker.__reduce__()[1][0]


def TestOneInput(data):
    hostile.watchdog()
    fdp = atheris.FuzzedDataProvider(data)
    name = fdp.PickValueInList(hostile.CLASSES)
    cls = getattr(kestrix, name)
    s = scene.Scene(fdp, name, cls)
    try:
        trackers = [cls(**s.params) for _ in STEPPERS]
    except (ValueError, TypeError, OverflowError) as exc:
        hostile.require(bool(str(exc)), f"{type(exc).__name__} without a message")
        return
    round_trip_at = fdp.ConsumeIntInRange(0, s.frame_count)
    for t, frame in enumerate(s.frames()):
        if t == round_trip_at:
            trackers[0] = pickle.loads(pickle.dumps(trackers[0]))
        answers = [outcome(step, tr, frame, name) for step, tr in zip(STEPPERS, trackers)]
        for step, answer in zip(STEPPERS[1:], answers[1:]):
            hostile.require(answer == answers[0], f"{name} frame {t}: {step.__name__} answers otherwise than "
                            f"{STEPPERS[0].__name__}:\n{answer}\n{answers[0]}")
    states = [saved(tr) for tr in trackers]
    hostile.require(all(st == states[0] for st in states), f"{name}: the entry points leave different states")


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
