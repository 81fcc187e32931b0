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
and leave the tracker as it was.
"""

import gc
import importlib.util
import inspect
import sys

import atheris
import numpy  # noqa: F401 - imported first so that only our own helpers are instrumented

with atheris.instrument_imports():
    import hostile
import kestrix

PARAMS = {name: list(inspect.signature(getattr(kestrix, name)).parameters) for name in hostile.CLASSES}
ALL_NAMES = sorted({p for names in PARAMS.values() for p in names}) + ["detections", "bogus"]


def fresh_module():
    module = importlib.util.module_from_spec(kestrix.__spec__)
    kestrix.__spec__.loader.exec_module(module)
    return module


NEEDS_NUMPY = ["tracks", "update_arrays", "update_batch"]


def without_numpy(module, tracker, call: str) -> None:
    """`call` with numpy not importable: ImportError, caused by the import's."""
    kept = sys.modules["numpy"]
    sys.modules["numpy"] = None
    try:
        if call == "tracks":
            tracker.tracks()
        elif call == "update_arrays":
            tracker.update_arrays(boxes=None, scores=None)
        else:
            module.update_batch([tracker], boxes=[None], scores=[None])
    except ImportError as exc:
        hostile.require(str(exc) == f"numpy is needed for {call}", f"without numpy: {exc}")
        hostile.require(isinstance(exc.__cause__, ImportError), f"without numpy: cause {exc.__cause__!r}")
    else:
        hostile.require(False, f"{call} without numpy raised nothing")
    finally:
        sys.modules["numpy"] = kept


def TestOneInput(data):
    hostile.watchdog()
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
        tracker = cls(*args, **kwargs)
    except BaseException as exc:  # noqa: B902 - the contract is checked on every kind
        hostile.check_error(exc, maker)
    del args, kwargs
    hostile.check_refcounts(maker, before)
    maker.release()
    if tracker is None:
        return
    hostile.require(type(tracker) is cls, f"{name}() built a {type(tracker).__name__}")
    hostile.check_readback(tracker, module)
    if module is not kestrix and fdp.ConsumeBool():
        without_numpy(module, tracker, fdp.PickValueInList(NEEDS_NUMPY))
    hostile.require(tracker.update(*(([], []) if name == "DEEPSORT" else ([],))) == [], "rows from an empty frame")
    frames = hostile.Maker(fdp)
    for _ in range(fdp.ConsumeIntInRange(1, 4)):
        hostile.check_rows(tracker.update(*frames.plain_frame(name)), name)
    hostile.require(len(tracker.tracks().track_ids) >= 0, "tracks()")
    if module is not kestrix:
        del module, cls
        gc.collect()
        hostile.check_rows(tracker.update(*frames.plain_frame(name)), name)
        hostile.require(type(tracker.tracks().boxes).__name__ == "ndarray", "tracks() after the module went")


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
