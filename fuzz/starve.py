"""Allocations that fail on purpose during one call into the module.

An input that begins with `KXS` starves the harness's call: the next byte
names the allocator (even: the interpreter's, through `_testcapi.set_nomemory`;
odd: the module's own C++ operator new, through the hook that fuzz builds
carry, `kestrix_fuzz_fail_alloc`), the two after it (little endian) which
allocation of the call is the first to fail, counted from the call's start,
and the one after that how many fail from there (255: every one, for the
module's own; else 1 + the byte modulo 8). The rest of the input is decoded
as any other input.

A starved call must raise `MemoryError` (without a message when the
interpreter raised it) or another ordinary exception, or succeed; a call
that raised leaves its tracker as it was, but for a `MemoryError` of a frame
stepped part way (or stepped, its rows lost), after which the tracker refuses
every call but `reset()` (its message says so, unless memory ran out making it). The allocations fail only inside the call: every check
runs after.
"""

from __future__ import annotations

import ctypes

import hostile

try:
    import _testcapi
except ImportError:  # an interpreter built without its test module
    _testcapi = None

MAGIC = b"KXS"
HEADER = len(MAGIC) + 4
MIDSTEP = "out of memory in the middle of a frame"


_HOOKS: dict = {}


def module_hook(module):
    """The fuzz build's switch of the module's operator new, or None."""
    if module.__file__ not in _HOOKS:
        _HOOKS[module.__file__] = _find_hook(module)
    return _HOOKS[module.__file__]


def _find_hook(module):
    try:
        hook = ctypes.CDLL(module.__file__).kestrix_fuzz_fail_alloc
    except (OSError, AttributeError, TypeError):
        return None
    hook.restype = ctypes.c_int64
    hook.argtypes = [ctypes.c_int64, ctypes.c_int64]
    return hook


class Starve:
    """Runs a call with the chosen allocations failing inside it; the call
    as it is for an input without the header, or when that allocator cannot
    be switched here."""

    def __init__(self, module, kind: int = -1, first: int = 0, count: int = 0):
        self.hook = module_hook(module) if kind >= 0 and kind % 2 == 1 else None
        self.python = kind >= 0 and kind % 2 == 0 and _testcapi is not None
        self.first, self.count = first, count
        self.armed = False
        self.result = None
        self.failed = 0  # the module's allocations that failed (its own allocator)

    @property
    def active(self) -> bool:
        return self.python or self.hook is not None

    def run(self, call):
        """call(), starved. Only the call is: the interpreter's allocations
        fail until the call returns and no further, so that an error raised
        here is the call's own (or the interpreter's on the way into it)."""
        self.armed = self.active
        if self.python:
            # A few at most: the interpreter cannot go on without any.
            _testcapi.set_nomemory(self.first, self.first + (self.count if 0 < self.count <= 8 else 8))
        elif self.hook is not None:
            self.hook(self.first, self.count)
        try:
            self.result = call()
        finally:
            while True:  # the way out allocates too
                try:
                    self.disarm()
                    break
                except MemoryError:
                    pass
        result, self.result = self.result, None
        return result

    def disarm(self) -> None:
        if self.python:
            _testcapi.remove_mem_hooks()
        elif self.hook is not None:
            self.failed = self.hook(-1, 0)

    def leaks(self, maker, failed: bool) -> list:
        """What the interpreter itself may have leaked in a failed call
        starved of its memory: references to the items of overstated
        sequences (hostile.Maker.overstated)."""
        return maker.overstated if failed and self.python and self.armed else []

    def excuses(self, exc: BaseException) -> bool:
        """A MemoryError without a message: the interpreter's own, which only
        a starved call may raise."""
        return self.armed and type(exc) is MemoryError and not str(exc)

    def check_error(self, exc: BaseException, maker) -> None:
        """The call's error keeps the contract, unless this starving excuses it."""
        if not self.excuses(exc):
            hostile.check_error(exc, maker)


def split(data: bytes, module) -> tuple[Starve, bytes]:
    """The starving an input asks for, and the rest of its bytes."""
    if not data.startswith(MAGIC) or len(data) < HEADER:
        return Starve(module), data
    kind, lo, hi, count = data[len(MAGIC):HEADER]
    return Starve(module, kind, lo | hi << 8, -1 if count == 255 else 1 + count % 8), data[HEADER:]


def header(kind: int, first: int, count: int) -> bytes:
    """The header that asks for this starving (count -1: every allocation)."""
    return MAGIC + bytes([kind, first & 255, first >> 8 & 255, 255 if count < 0 else (count - 1) % 8])


def midstep(exc: BaseException) -> bool:
    """The error of a frame stepped part way: the tracker is unusable until reset()."""
    return type(exc) is MemoryError and str(exc).startswith(MIDSTEP)


def settle(memory: bool, part_way: bool, tracker, twin, step) -> None:
    """After a call that raised MemoryError (`memory`): the tracker is as it
    was, and steps as its twin does; or it was left part way, and refuses
    the next frame (`step`) until reset(), after which it and its twin are
    reset to answer alike again. `part_way`: the error said it was left part
    way (its message may be lost when memory runs out while it is made)."""
    if not memory:
        return
    try:
        mine = step(tracker)
    except RuntimeError as refused:
        hostile.require("unusable until reset()" in str(refused), f"a tracker left part way: {refused}")
        tracker.reset()
        twin.reset()
        return
    hostile.require(not part_way, "a tracker left part way stepped")
    theirs = step(twin)
    hostile.require(repr(mine) == repr(theirs), lambda: f"a call that ran out of memory changed the tracker:\n"
                    f"{mine}\n{theirs}")
