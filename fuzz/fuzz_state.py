#!/usr/bin/env python3
"""Fuzz target: restoring a tracker from arbitrary saved-state bytes.

The bytes are either the fuzzer's own, or a real state of a tracker that has
stepped through a few well-formed frames or through a scene (scene.py: tracks
confirmed, lost and found again, galleries and camera motion), damaged by the fuzzer (bytes
changed, cut, inserted, counts and lengths rewritten) with its checksum
recomputed most of the time, so that the damage reaches the checks behind it,
or a state whose lost track claims a gap of any length, every field that goes
with it rewritten to agree (states.py), or a real state saved under another
name (another class's, a name the module holds that is no tracker class, a
name it lacks, one the reader refuses) and restored by a fresh instance of
the module whose attribute of that name may have been replaced, or whose
attribute lookup may fail.

Restoring must give a tracker or raise an ordinary exception with a message.
A restored tracker must report its tracks and its repr, step through
well-formed frames with well-formed rows, and save to the same bytes it was
restored from when those were a real state that no damage reached.
"""

import gc
import importlib.util
import pickle
import struct
import sys
import zlib

import atheris
import numpy  # noqa: F401 - imported first so that only our own helpers are instrumented

import instrument

with instrument.helpers():
    import hostile
    import scene
    import states
import kestrix
import starve

# Gaps since a track's newest observation, written with every field that goes
# with them: found again, the track walks one step per frame of its gap, so
# past the limit (2^24) a state must be refused. Below it only small gaps, so
# that no input runs long.
FORGED_GAPS = [0, 1, 5, 1000, 2**24 + 1, 2**32, 2**40, 2**63]
# Names a state may be saved under: the classes' own, names the module holds
# that are no tracker class, names it lacks, and names the reader refuses
# (too long, characters other than letters, digits and underscores).
OTHER_NAMES = [b"update_batch", b"InternalError", b"_restore", b"__name__", b"__getattr__", b"Sort", b"",
               b"x" * 64, b"x" * 65, b"SORT!", b"SORT\x00", b"\xff"]


class LookupFailure(Exception):
    """Raised by a module's __getattr__; must reach the caller unchanged."""


def renamed_restore(fdp, original: bytes, maker):
    """`original` saved under another name and restored by a fresh module,
    whose attribute of that name may be another class or no class, or whose
    lookup of a missing name may fail. Returns the restored tracker or raises."""
    new_name = fdp.PickValueInList([c.encode() for c in hostile.CLASSES] + OTHER_NAMES)
    module = importlib.util.module_from_spec(kestrix.__spec__)
    kestrix.__spec__.loader.exec_module(module)
    how = fdp.ConsumeIntInRange(0, 3)
    target = new_name.decode(errors="replace")
    if how == 1 and target.isidentifier():
        setattr(module, target, getattr(module, fdp.PickValueInList(hostile.CLASSES)))
    elif how == 2 and target.isidentifier():
        setattr(module, target, maker.number(integral=False))
    elif how == 3:
        failure = LookupFailure("no lookup")
        maker.raised.append(failure)

        def lookup(attr):
            raise failure

        module.__getattr__ = lookup
    tracker = module._restore(states.renamed(original, new_name))
    kind = type(tracker).__name__
    hostile.require(type(tracker) is getattr(module, kind) and kind == target,
                    f"a state saved as {new_name!r} restored a {kind}")
    hostile.require(saved(tracker, module) == states.renamed(original, new_name), f"{kind}: saves other bytes")
    return tracker


def saved(tracker, module=kestrix) -> bytes:
    restore, (state,) = tracker.__reduce__()
    hostile.require(restore is module._restore and type(state) is bytes, "__reduce__ shape")
    return state


def damage(fdp, state: bytes) -> bytes:
    data = bytearray(state[:-4])  # without the checksum
    for _ in range(fdp.ConsumeIntInRange(1, 4)):
        if not data:
            break
        where = fdp.ConsumeIntInRange(0, len(data) - 1)
        how = fdp.ConsumeIntInRange(0, 5)
        if how == 0:
            data[where] = fdp.ConsumeIntInRange(0, 255)
        elif how == 1:
            del data[where:where + fdp.ConsumeIntInRange(1, 16)]
        elif how == 2:
            data[where:where] = fdp.ConsumeBytes(fdp.ConsumeIntInRange(1, 16))
        elif how == 3 and where + 8 <= len(data):  # a count or a length rewritten
            value = fdp.PickValueInList([0, 1, 2, 7, 255, 2**31, 2**32, 2**63, 2**64 - 1, len(data)])
            data[where:where + 8] = struct.pack("<Q", value)
        elif how == 4 and where + 4 <= len(data):  # a float rewritten
            data[where:where + 4] = struct.pack("<f", fdp.PickValueInList(
                [float("nan"), float("inf"), -float("inf"), -0.0, 3.4e38, 1e-45]))
        else:
            del data[where:]
    if fdp.ConsumeProbability() < 0.85:
        data += struct.pack("<I", zlib.crc32(bytes(data)))
    else:
        data += fdp.ConsumeBytes(4)
    return bytes(data)


def TestOneInput(data):
    hostile.watchdog()
    starving, data = starve.split(data, kestrix)
    fdp = atheris.FuzzedDataProvider(data)
    name = fdp.PickValueInList(hostile.CLASSES)
    maker = hostile.Maker(fdp)
    original = None
    forged = False
    if fdp.ConsumeProbability() < 0.15:
        state = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 512))
    elif fdp.ConsumeProbability() < 0.1:
        name = fdp.PickValueInList(["OCSORT", "DEEPOCSORT"])
        max_age = fdp.PickValueInList([3, 2**24, 2**64 - 1])
        state = states.forge_gap(states.lost_track_state(name, max_age), fdp.PickValueInList(FORGED_GAPS))
        forged = True
    else:
        tracker = scene_tracker(fdp, name) if fdp.ConsumeBool() else getattr(kestrix, name)()
        for _ in range(fdp.ConsumeIntInRange(0, 4)):
            tracker.update(*maker.plain_frame(name))
        original = saved(tracker)
        how = fdp.ConsumeProbability()
        if how > 0.97:  # saved under another name
            try:
                renamed_restore(fdp, original, maker)
            except hostile.ContractError:
                raise
            except BaseException as exc:  # noqa: B902 - the contract is checked on every kind
                hostile.check_error(exc, maker)
            return
        state = damage(fdp, original) if how < 0.9 else original

    via_pickle = fdp.ConsumeBool()
    try:
        restored = starving.run(lambda: pickle.loads(pickle.dumps(_Saved(state))) if via_pickle
                                else kestrix._restore(state))
    except BaseException as exc:  # noqa: B902 - the contract is checked on every kind
        starving.check_error(exc, maker)
        return
    if starving.active:  # and what reads the restored tracker
        for read in (restored.__reduce__, restored.tracks, lambda: repr(restored)):
            try:
                starving.run(read)
            except Exception as exc:  # noqa: BLE001 - the contract is checked on every kind
                starving.check_error(exc, maker)
    held = restored.tracks()  # whatever a state holds, its tracks read back
    hostile.require(all(len(column) == len(held.track_ids) for column in held), f"{name}: tracks() columns")
    hostile.require(repr(restored).startswith(type(restored).__name__ + "("), f"{name}: repr")
    if state == original:
        hostile.require(saved(restored) == original, f"{name}: a restored tracker saves other bytes")
    kind = type(restored).__name__
    hostile.require(kind in hostile.CLASSES, f"restored a {kind}")
    if forged:
        states.step(restored, True)  # the lost track found again, at the end of its gap
    for _ in range(fdp.ConsumeIntInRange(1, 3)):
        hostile.check_rows(restored.update(*maker.plain_frame(kind)), kind)
    again = saved(restored)
    hostile.require(saved(kestrix._restore(again)) == again, f"{kind}: saving is not stable")


def scene_tracker(fdp, name):
    """A tracker of class `name` after the frames of a scene drawn from the
    bytes (a default one when the scene's parameters are refused)."""
    cls = getattr(kestrix, name)
    s = scene.Scene(fdp, name, cls)
    s.frame_count = min(s.frame_count, 40)  # enough for lost and found tracks, and quick
    try:
        tracker = cls(**s.params)
    except (ValueError, TypeError, OverflowError):
        return cls()
    for frame in s.frames():
        try:
            tracker.update_arrays(**frame.array_kwargs(name))
        except (ValueError, TypeError, OverflowError):
            pass
    return tracker


class _Saved:
    """Pickles as the tracker a state describes, as a pickled tracker does."""

    def __init__(self, state):
        self.state = state

    def __reduce__(self):
        return kestrix._restore, (self.state,)


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    gc.freeze()  # what the imports made lives on: collections need not look at it
    atheris.Fuzz()
