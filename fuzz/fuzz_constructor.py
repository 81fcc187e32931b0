#!/usr/bin/env python3
"""Fuzz target: the constructors of every class with hostile arguments.

Any mix of positional and keyword arguments (names of the class's parameters,
of other classes' parameters, and none at all), each a hostile number. The
call must build the tracker or raise an ordinary exception with a message (or
the exception a hook raised, unchanged), keep no reference to its arguments,
and a tracker built from extreme parameters (NaN, infinities, 0, 2**64 - 1)
must still step through well-formed frames and return well-formed rows,
report its tracks, and read back: its `params` build a tracker that saves
the same bytes, and its repr reads back as a tracker of the same repr.

Now and then the class comes from a fresh instance of the module (the module
executed again from its spec, as a subinterpreter or a reload does), which
is dropped and collected before the tracker's last frames. A fresh module
has not yet looked for numpy: a drawn call that needs it (`tracks`,
`update_arrays`, `update_batch`) then runs first with numpy not importable,
and must raise ImportError naming the call, caused by the failed import,
and leave the tracker as it was; or with a stand-in found under numpy's
name whose functions are missing or misbehave, and must raise an ordinary
exception or the stand-in's own, every time, the tracker still stepping.
"""

import gc
import importlib.util
import inspect
import sys
import types

import atheris
import numpy  # imported first so that only our own helpers are instrumented

import instrument

with instrument.helpers():
    import hostile
import kestrix
import starve

PARAMS = {name: list(inspect.signature(getattr(kestrix, name)).parameters) for name in hostile.CLASSES}
ALL_NAMES = sorted({p for names in PARAMS.values() for p in names}) + ["detections", "bogus"]


def fresh_module():
    module = importlib.util.module_from_spec(kestrix.__spec__)
    kestrix.__spec__.loader.exec_module(module)
    return module


NEEDS_NUMPY = ["tracks", "update_arrays", "update_batch"]
# What a fresh module may find under the name numpy, besides nothing: a
# module without the functions, or whose dtype or empty raises, or whose
# empty gives no buffer, a read-only one, or one of another size than asked.
STAND_INS = ["bare", "dtype raises", "empty raises", "no buffer", "read-only", "wrong size"]


def stand_in(kind: str, maker):
    """A module to be found as numpy: the real dtype and an `empty` that
    misbehaves as `kind` says."""
    fake = types.ModuleType("numpy")
    if kind == "bare":
        return fake

    def fail(*args):
        exc = hostile.HookError(kind)
        maker.raised.append(exc)
        raise exc

    fake.dtype = fail if kind == "dtype raises" else numpy.dtype
    fake.empty = {"dtype raises": numpy.empty, "empty raises": fail, "no buffer": lambda shape, dtype: [0],
                  "read-only": lambda shape, dtype: bytes(8),
                  "wrong size": lambda shape, dtype: numpy.empty(int(numpy.prod(shape)) + 1, dtype)}[kind]
    return fake


def needing_numpy(module, tracker, call: str):
    name = type(tracker).__name__
    kwargs = {"boxes": numpy.zeros((0, 4), numpy.float32), "scores": numpy.zeros(0, numpy.float32)}
    if name == "DEEPSORT":
        kwargs["embeddings"] = numpy.zeros((0, 2), numpy.float32)
    if call == "tracks":
        return tracker.tracks()
    if call == "update_arrays":
        return tracker.update_arrays(**kwargs)
    return module.update_batch([tracker], **{k: [v] for k, v in kwargs.items()})


def without_numpy(fdp, module, tracker, call: str, maker) -> bool:
    """`call` on a fresh module that has not yet looked for numpy, with
    numpy not importable (ImportError naming the call, caused by the
    import's), or another module found under its name (an ordinary
    exception, or the stand-in's own). True when the module now holds the
    stand-in's functions, so that every later call that needs numpy fails."""
    kind = fdp.ConsumeIntInRange(0, 255)
    fake = None if kind < 128 else stand_in(STAND_INS[kind % len(STAND_INS)], maker)
    kept = sys.modules["numpy"]
    sys.modules["numpy"] = fake
    try:
        needing_numpy(module, tracker, call)
    except ImportError as exc:
        hostile.require(fake is None, f"{call} with a stand-in numpy: {exc!r}")
        hostile.require(str(exc) == f"numpy is needed for {call}", f"without numpy: {exc}")
        hostile.require(isinstance(exc.__cause__, ImportError), f"without numpy: cause {exc.__cause__!r}")
    except BaseException as exc:  # noqa: B902 - the contract is checked on every kind
        hostile.require(fake is not None, f"{call} without numpy: {exc!r}")
        hostile.check_error(exc, maker)
    else:
        hostile.require(False, f"{call} without numpy raised nothing")
    finally:
        sys.modules["numpy"] = kept
    return fake is not None and hasattr(fake, "empty") and fake.dtype is numpy.dtype


def starved_reads(starving, module, tracker, maker) -> None:
    """What reads a tracker (repr, params, tracks, pickling), starved; from
    a fresh module, first the call that looks for numpy. Each must succeed or
    raise MemoryError or an ordinary exception, and change nothing."""
    reads = [lambda: repr(tracker), lambda: tracker.params, tracker.tracks, tracker.__reduce__]
    if module is not kestrix:
        reads.insert(0, lambda: needing_numpy(module, tracker, "tracks"))
    for read in reads:
        try:
            starving.run(read)
        except Exception as exc:  # noqa: BLE001 - the contract is checked on every kind
            starving.check_error(exc, maker)


def TestOneInput(data):
    hostile.watchdog()
    starving, data = starve.split(data, kestrix)
    fdp = atheris.FuzzedDataProvider(data)
    name = fdp.PickValueInList(hostile.CLASSES)
    module = fresh_module() if fdp.ConsumeProbability() > 0.95 else kestrix
    cls = getattr(module, name)
    params = PARAMS[name]
    maker = hostile.Maker(fdp)

    def value():
        if fdp.ConsumeProbability() < 0.3:
            return fdp.PickValueInList([0, 1, 2**64 - 1, 2**63, float("nan"), float("inf"), -0.0, 1e-45, True])
        return maker.number(integral=fdp.ConsumeBool())

    args = [value() for _ in range(fdp.ConsumeIntInRange(0, len(params) + 1))]
    kwargs = {}
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        key = fdp.PickValueInList(params) if fdp.ConsumeProbability() < 0.8 else fdp.PickValueInList(ALL_NAMES)
        kwargs[key] = value()

    before = hostile.refcounts(maker.made)
    tracker = None
    try:
        tracker = starving.run(lambda: cls(*args, **kwargs))
    except BaseException as exc:  # noqa: B902 - the contract is checked on every kind
        starving.check_error(exc, maker)
    del args, kwargs
    hostile.check_refcounts(maker, before, starving.leaks(maker, tracker is None))
    maker.release()
    if tracker is None:
        return
    hostile.require(type(tracker) is cls, f"{name}() built a {type(tracker).__name__}")
    hostile.check_readback(tracker, module)
    if starving.active:
        starved_reads(starving, module, tracker, maker)
        hostile.check_readback(tracker, module)
    stand_in_kept = False
    if module is not kestrix and fdp.ConsumeBool() and not starving.active:
        stand_in_kept = without_numpy(fdp, module, tracker, fdp.PickValueInList(NEEDS_NUMPY), maker)
    hostile.require(tracker.update(*(([], []) if name == "DEEPSORT" else ([],))) == [], "rows from an empty frame")
    frames = hostile.Maker(fdp)
    for _ in range(fdp.ConsumeIntInRange(1, 4)):
        hostile.check_rows(tracker.update(*frames.plain_frame(name)), name)
    if stand_in_kept:
        try:  # the stand-in's empty, every time
            needing_numpy(module, tracker, fdp.PickValueInList(NEEDS_NUMPY))
        except BaseException as exc:  # noqa: B902 - the contract is checked on every kind
            hostile.check_error(exc, maker)
        else:
            hostile.require(False, "a call with a stand-in numpy raised nothing")
        hostile.check_rows(tracker.update(*frames.plain_frame(name)), name)
        return
    hostile.require(len(tracker.tracks().track_ids) >= 0, "tracks()")
    if module is not kestrix:
        del module, cls
        gc.collect()
        hostile.check_rows(tracker.update(*frames.plain_frame(name)), name)
        hostile.require(type(tracker.tracks().boxes).__name__ == "ndarray", "tracks() after the module went")


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    gc.freeze()  # what the imports made lives on: collections need not look at it
    atheris.Fuzz()
