"""Hostile Python values built from fuzzer bytes, and the contract every entry
point must keep with them.

A `Maker` turns an `atheris.FuzzedDataProvider` into numbers and sequences of
every shape the conversion code must survive: plain and extreme floats and
ints, numpy scalars and arrays, tuple subclasses, sequences whose `__len__`
lies, and number hooks (`__float__`, `__index__`) that raise, return the wrong
type, re-enter the tracker, or mutate a container that is being read.

Every object the maker builds is kept in `made`, with its reference count
taken before the call, so that a call which keeps a reference it should have
dropped is caught (`check_refcounts`).
"""

from __future__ import annotations

import array
import faulthandler
import gc
import os
import sys
import warnings

import numpy as np

# Conversions of hostile values warn (deprecated __float__ results, casts);
# the warnings say nothing about the module.
warnings.simplefilter("ignore")

# AddressSanitizer ends the process on any allocation it cannot serve, where
# the real allocator fails with std::bad_alloc (MemoryError): inputs that
# reach a failing allocation are made only without it.
REAL_ALLOCATOR = "asan" not in os.environ.get("LD_PRELOAD", "")

CLASSES = ["SORT", "BYTETRACK", "OCSORT", "BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK"]
CAMERA = {"BOTSORT", "DEEPOCSORT", "TRACKTRACK"}
EMBEDDINGS = CAMERA | {"DEEPSORT"}
DETECTIONS_NAME = {name: "output_results" if name == "BYTETRACK" else "detections" for name in CLASSES}
# Parameters under which new tracks are reported at once, so rows appear.
REPORT_AT_ONCE = {"SORT": {"min_hits": 1}, "OCSORT": {"min_hits": 1}, "DEEPOCSORT": {"min_hits": 1},
                  "DEEPSORT": {"n_init": 1}, "TRACKTRACK": {"min_hits": 1}, "BYTETRACK": {}, "BOTSORT": {}}


class HookError(Exception):
    """Raised on purpose by a hook; must reach the caller unchanged."""


class HookBaseError(BaseException):
    """Raised on purpose by a hook; not an Exception, must still reach the caller."""


class ContractError(AssertionError):
    pass


def require(condition: bool, message) -> None:
    """`message` is a string, or a function that makes it (for a message
    that costs more to make than the check: rows, arrays)."""
    if not condition:
        raise ContractError(message if isinstance(message, str) else message())


class Maker:
    def __init__(self, fdp, reenter=None):
        self.fdp = fdp
        self.reenter = reenter or (lambda: None)
        self.made: list = []  # every object built, kept alive for the refcount check
        self.containers: list = []  # mutable containers a hook may mutate
        self.raised: list = []  # exceptions raised by hooks, by identity
        self.dropped: list = []  # what hooks took out of containers, kept so no count falls
        self.mutated = False
        # Items of sequences whose length overstates them: the interpreter's
        # tuple() of such a sequence leaks a reference to each item it read
        # when memory runs out shrinking its result (CPython 3.11), which a
        # starved call may reach (`check_refcounts(..., excused)`).
        self.overstated: list = []

    def release(self) -> None:
        """Lets go of everything made. Hooks refer back to the maker, and numpy
        object arrays hide such cycles from the garbage collector."""
        self.made.clear()
        self.containers.clear()
        self.raised.clear()
        self.dropped.clear()
        self.overstated.clear()
        self.reenter = None

    # -- bytes ---------------------------------------------------------------
    def pick(self, n: int) -> int:
        return self.fdp.ConsumeIntInRange(0, n - 1)

    def keep(self, obj):
        self.made.append(obj)
        return obj

    # -- numbers -------------------------------------------------------------
    def plain_float(self) -> float:
        kind = self.pick(8)
        if kind == 0:
            return self.fdp.ConsumeFloat()  # any double, NaN and infinities included
        if kind == 1:
            return float("nan") if self.fdp.ConsumeBool() else -float("nan")
        if kind == 2:
            return self.fdp.PickValueInList([float("inf"), -float("inf"), 3.4028235e38, 3.5e38,
                                             -3.5e38, 1e-45, 1e-39, -0.0, 0.0, 1e300])
        return self.fdp.ConsumeFloatInRange(-2000.0, 2000.0)

    def plain_int(self) -> int:
        kind = self.pick(4)
        if kind == 0:
            return self.fdp.ConsumeInt(self.fdp.ConsumeIntInRange(1, 12))
        if kind == 1:
            return self.fdp.PickValueInList([0, 1, -1, 2**63 - 1, -(2**63), 2**63, 2**64 - 1, 2**64, -(2**64), 10**30])
        return self.fdp.ConsumeIntInRange(-5, 100)

    def hook(self, value):
        """An action for a number hook: return `value`, raise, mutate, re-enter."""
        action = self.pick(10)
        if action == 0:
            def act():
                exc = HookError("hook refused")
                self.raised.append(exc)
                raise exc
        elif action == 1:
            def act():
                exc = HookBaseError("hook refused hard")
                self.raised.append(exc)
                raise exc
        elif action == 2 and self.containers:
            target = self.containers[self.pick(len(self.containers))]
            how = self.pick(4)

            def act():
                self.mutated = True
                if how == 0:
                    self.dropped.extend(target)
                    target.clear()
                elif how == 1 and target:
                    self.dropped.append(target.pop())
                elif how == 2 and target:
                    self.dropped.append(target[0])
                    del target[0]
                else:
                    target.append(1.5)  # a fresh object, never one the maker tracks
                return value
        elif action == 3:
            def act():
                self.reenter()
                return value
        elif action == 4:
            def act():
                gc.collect(0)
                return value
        else:
            def act():
                return value
        return act

    def number(self, integral: bool = False):
        kind = self.pick(14)
        if kind <= 3:
            return self.plain_int() if integral else self.plain_float()
        if kind == 4:
            return self.plain_int()
        if kind == 5:
            return self.fdp.ConsumeBool()
        if kind == 6:
            return self.keep(np.float32(self.plain_float()) if self.fdp.ConsumeBool() else np.float64(self.plain_float()))
        if kind == 7:
            return self.keep(np.int64(self.fdp.ConsumeIntInRange(-(2**63), 2**63 - 1)))
        if kind == 8:
            return self.keep(self.float_hook())
        if kind == 9:
            return self.keep(self.index_hook())
        if kind == 10:
            return self.keep(self.fdp.PickValueInList([None, "1.5", b"1", object(), [1.0], (), 1j]))
        if kind == 11:
            return self.keep(FloatSub(self.plain_float()))
        if kind == 12:
            return self.keep(IntSub(self.plain_int()))
        return 0.5

    def float_hook(self):
        returns = self.pick(4)
        if returns == 0:
            value = self.plain_float()
        elif returns == 1:
            value = self.plain_int()  # __float__ returning an int: TypeError
        elif returns == 2:
            value = FloatSub(self.plain_float())  # deprecated but accepted
        else:
            value = "nope"
        return FloatHook(self.hook(value))

    def index_hook(self):
        returns = self.pick(3)
        value = self.plain_int() if returns < 2 else 1.5  # a float from __index__: TypeError
        return IndexHook(self.hook(value))

    # -- sequences -------------------------------------------------------------
    def sequence(self, items, kind=None):
        """`items` as one of many sequence shapes (some of them not sequences)."""
        kind = self.pick(12) if kind is None else kind
        if kind <= 3:
            out = list(items)
            self.containers.append(out)
        elif kind <= 5:
            out = tuple(items)
        elif kind == 6:
            out = TupleSub(items)
            self.overstated.extend(items)
        elif kind == 7:
            self.overstated.extend(items)
            out = LyingSequence(list(items), self.fdp.ConsumeIntInRange(-2, 8), self.pick(3))
        elif kind == 8:
            dtype = self.fdp.PickValueInList([np.float32, np.float64, np.int32, np.float16, object])
            # Only plain numbers: numpy would run the hooks while building the array.
            # An object array still reads nested sequences, and a lying one raises.
            plain = all(type(x) in (float, int, bool) and abs(x) < 2**31 for x in items)
            try:
                out = np.array(items, dtype=dtype) if plain or dtype is object else None
            except (ValueError, TypeError, OverflowError, HookError):
                out = None
            if out is None:
                out = list(items)
                self.containers.append(out)
        elif kind == 9:
            out = iter(list(items))  # an iterator is not a sequence
        elif kind == 10:
            out = self.fdp.PickValueInList([None, "abcd", b"\x01\x02\x03\x04", range(4), {1: 2}, 7,
                                            array.array("d", [1.0, 2.0, 3.0, 4.0]), memoryview(b"abcd")])
        else:
            out = list(items)
        return self.keep(out)

    def plain_frame(self, name: str):
        """Positional arguments of a well-formed update call made of plain values."""
        count = self.fdp.ConsumeIntInRange(0, 10)
        dets = [([self.plain_float() if self.fdp.ConsumeProbability() < 0.1 else self.fdp.ConsumeFloatInRange(0, 300)
                  for _ in range(2)] + [self.fdp.ConsumeFloatInRange(1, 80) for _ in range(2)],
                 self.fdp.ConsumeFloatInRange(0, 1) if self.fdp.ConsumeBool() else self.plain_float(),
                 self.fdp.ConsumeIntInRange(-2, 3)) for _ in range(count)]
        if name not in EMBEDDINGS:
            return (dets,)
        dim = self.fdp.ConsumeIntInRange(1, 4)
        with_emb = name == "DEEPSORT" or self.fdp.ConsumeBool()
        emb = [[self.plain_float() for _ in range(dim)] for _ in dets] if with_emb else []
        if name == "DEEPSORT":
            return (dets, emb)
        return (dets, emb, self.camera_motion_plain())

    def camera_motion_plain(self):
        if self.fdp.ConsumeBool():
            return None
        return [1.0 + self.fdp.ConsumeFloatInRange(-0.05, 0.05), self.fdp.ConsumeFloatInRange(-0.05, 0.05),
                self.fdp.ConsumeFloatInRange(-20, 20), self.fdp.ConsumeFloatInRange(-0.05, 0.05),
                1.0 + self.fdp.ConsumeFloatInRange(-0.05, 0.05), self.plain_float()]

    def numbers(self, count_hint: int, integral: bool = False):
        n = count_hint if self.fdp.ConsumeProbability() < 0.8 else self.fdp.ConsumeIntInRange(0, 8)
        return self.sequence([self.number(integral) for _ in range(n)])

    def detection(self):
        kind = self.pick(10)
        if kind <= 6:
            return self.keep((self.numbers(4), self.number(), self.number(integral=True)))
        if kind == 7:
            parts = [self.numbers(4), self.number(), self.number(integral=True), self.number()]
            return self.keep(tuple(parts[: self.fdp.ConsumeIntInRange(0, 4)]))
        if kind == 8:
            return self.keep(TupleSub((self.numbers(4), self.number(), self.number(integral=True))))
        return self.keep([self.numbers(4), self.number(), self.number(integral=True)])

    def detections(self, max_count: int = 12):
        count = self.fdp.ConsumeIntInRange(0, max_count)
        return self.sequence([self.detection() for _ in range(count)],
                             kind=self.pick(12) if self.fdp.ConsumeProbability() < 0.3 else 0)

    def embeddings(self, count_hint: int):
        count = count_hint if self.fdp.ConsumeProbability() < 0.7 else self.fdp.ConsumeIntInRange(0, 6)
        dim = self.fdp.ConsumeIntInRange(0, 6)
        rows = []
        for _ in range(count):
            if self.fdp.ConsumeProbability() < 0.3:
                rows.append(self.keep(self.array_vector(dim)))
            else:
                rows.append(self.numbers(dim))
        return self.sequence(rows, kind=self.pick(12) if self.fdp.ConsumeProbability() < 0.3 else 0)

    def array_vector(self, dim: int):
        dtype = self.fdp.PickValueInList([np.float32, np.float64, np.float64, np.float16, np.int64, np.complex64])
        values = [self.plain_float() for _ in range(dim * 2)]
        base = np.array(values, dtype=np.float64).astype(dtype) if dtype is not np.complex64 else np.zeros(dim * 2, dtype)
        shape = self.pick(5)
        if shape == 0:
            return base[:dim]
        if shape == 1:
            return base[::2]  # strided
        if shape == 2:
            return base[::-2]  # negative stride
        if shape == 3:
            return base.reshape(2, dim) if dim else base  # two-dimensional
        view = base[:dim]
        view.flags.writeable = False
        return view

    def camera_motion(self):
        if self.fdp.ConsumeProbability() < 0.3:
            return None
        return self.numbers(6)


class FloatHook:
    def __init__(self, act):
        self.act = act

    def __float__(self):
        return self.act()


class IndexHook:
    def __init__(self, act):
        self.act = act

    def __index__(self):
        return self.act()


class FloatSub(float):
    pass


class IntSub(int):
    pass


class TupleSub(tuple):
    def __getitem__(self, i):  # bypassed by the C-level tuple access, by design
        raise HookError("tuple subclass item read through __getitem__")

    def __len__(self):
        return 99


class LyingSequence:
    """A sequence whose length disagrees with its items."""

    def __init__(self, items, claimed, mode):
        self.items, self.claimed, self.mode = items, claimed, mode

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        if self.mode == 1 and i >= 1:
            raise HookError("lying sequence ran out")
        if self.mode == 2:
            return self.items[i % len(self.items)] if self.items and i < 12 else self.items[i]
        return self.items[i]


# -- the contract -----------------------------------------------------------------

def warmed_twins(fdp, module, max_frames: int):
    """A class name and two trackers of it (from `module`) that have answered
    the same well-formed frames alike, up to `max_frames` of them."""
    name = fdp.PickValueInList(CLASSES)
    cls = getattr(module, name)
    a, b = cls(**REPORT_AT_ONCE[name]), cls(**REPORT_AT_ONCE[name])
    warm = Maker(fdp)
    for _ in range(fdp.ConsumeIntInRange(0, max_frames)):
        args = warm.plain_frame(name)
        rows = a.update(*args)
        check_rows(rows, name)
        require(repr(rows) == repr(b.update(*args)), "twins differ on a well-formed frame")
    return name, a, b


def check_readback(tracker, module) -> None:
    """params and repr describe the tracker: a tracker rebuilt from either is the same."""
    name = type(tracker).__name__
    rebuilt = getattr(module, name)(**tracker.params)
    require(rebuilt.__reduce__()[1][0] == tracker.__reduce__()[1][0], f"{name}: params rebuild another")
    text = repr(tracker)
    require(repr(eval(text, vars(module))) == text, f"{text} does not read back")  # noqa: S307


def watchdog(seconds: float = 20.0) -> None:
    """Ends the process with every thread's stack if one input runs this long.
    Off with KESTRIX_FUZZ_WATCHDOG=0: a coverage replay prints its listing
    after the last input, which takes longer than that on a loaded machine."""
    if os.environ.get("KESTRIX_FUZZ_WATCHDOG") != "0":
        faulthandler.dump_traceback_later(seconds, exit=True)


# Objects the interpreter shares between unrelated code: their counts move on
# their own and say nothing about the call.
SHARED = (type(None), bool, int, float, str, bytes, complex, range)
EMPTY_TUPLE = ()


def refcounts(objects) -> list[int]:
    return [sys.getrefcount(o) for o in objects]


def check_refcounts(maker: Maker, before: list[int], excused=()) -> None:
    """`excused`: objects whose counts may rise (see Maker.overstated)."""
    # What hooks take out of containers stays referenced by the maker, so no
    # count falls and a count above its starting value is a reference the
    # call kept. The hooks' own exceptions hold their frames (and through
    # them the hooks) until their tracebacks go.
    for exc in maker.raised:
        exc.__traceback__ = exc.__context__ = exc.__cause__ = None
    after = refcounts(maker.made)
    for obj, b, a in zip(maker.made, before, after):
        if type(obj) in SHARED or obj is EMPTY_TUPLE or any(obj is e for e in excused):
            continue
        require(a <= b, f"reference leaked on {type(obj).__name__}: {b} -> {a}")


def check_error(exc: BaseException, maker: Maker) -> None:
    if any(exc is r for r in maker.raised):
        return  # a hook's own exception, passed through unchanged
    require(isinstance(exc, Exception), f"not an Exception: {type(exc).__name__}: {exc}")
    require(bool(str(exc)), f"{type(exc).__name__} without a message")


LIMIT = 2**63


def row_ok(row) -> bool:
    if type(row) is not tuple or len(row) != 5:
        return False
    track_id, box, score, class_id, det_index = row
    return (type(track_id) is int and 1 <= track_id < LIMIT and type(box) is list and len(box) == 4
            and all(type(v) is float for v in box) and type(score) is float
            and type(class_id) is int and -LIMIT <= class_id < LIMIT and type(det_index) is int and det_index >= 0)


def check_rows(rows, class_name: str) -> None:
    """Well-formed rows; the messages are made only for rows that are not
    (every frame of every harness passes here)."""
    if (type(rows) is list and all(row_ok(row) for row in rows) and len({row[0] for row in rows}) == len(rows)
            and len({row[4] for row in rows}) == len(rows)):
        return
    explain_rows(rows, class_name)


def explain_rows(rows, class_name: str) -> None:
    require(type(rows) is list, f"rows are a {type(rows).__name__}")
    ids, dets = set(), set()
    for row in rows:
        require(type(row) is tuple and len(row) == 5, f"row {row!r}")
        track_id, box, score, class_id, det_index = row
        require(type(track_id) is int and 1 <= track_id < 2**63, f"track id {track_id!r}")
        require(type(box) is list and len(box) == 4 and all(type(v) is float for v in box), f"box {box!r}")
        require(type(score) is float, f"score {score!r}")
        require(type(class_id) is int and -(2**63) <= class_id < 2**63, f"class id {class_id!r}")
        require(type(det_index) is int and det_index >= 0, f"det_index {det_index!r}")
        require(track_id not in ids, f"{class_name}: track {track_id} reported twice")
        require(det_index not in dets, f"{class_name}: detection {det_index} reported twice")
        ids.add(track_id)
        dets.add(det_index)
