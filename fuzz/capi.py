"""The C API (include/kestrix/kestrix.h) as a stepper of the scene harness,
on the ctypes binding of examples/ctypes/track_scene.py.

`KESTRIX_CAPI_LIBRARY` names the shared library built beside the fuzzing
module (scripts/fuzz_env.sh sets it); without it, `load()` gives None and the
harness steps the Python entry points only.

A `CTracker` starts from a Python tracker's saved state (kx_restore), or
from kx_create with the same parameters when each of them is a double
exactly, and then it must save the same bytes as the Python tracker. Frames
go in as the numpy arrays' own bytes and rows come out as bits, so that no
conversion on the way quiets a signalling NaN. A refusal comes back as the
Python exception of the same kind.
"""

from __future__ import annotations

import ctypes
import os
import pathlib
import sys

import numpy as np

# Imported after the harness's own `scene`, which the example's module finds
# already loaded (it uses its own only in functions not called here).
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples" / "ctypes"))
import track_scene as binding  # noqa: E402

ERRORS = {1: ValueError, 2: ValueError, 3: TypeError, 4: OverflowError, 6: MemoryError}

# kx_row as numpy reads it: the floats' bits as they lie in memory (a float
# read through ctypes becomes a double, which would quiet a signalling NaN).
ROW = np.dtype({"names": ["track_id", "box", "score", "class_id", "det_index"],
                "formats": ["<i8", ("<u4", 4), "<u4", "<i8", "<i8"],
                "offsets": [getattr(binding.Row, f).offset for f, _ in binding.Row._fields_],
                "itemsize": ctypes.sizeof(binding.Row)})


def load():
    path = os.environ.get("KESTRIX_CAPI_LIBRARY")
    return binding.load(path) if path else None


def as_python(call):
    try:
        return call()
    except binding.KestrixError as exc:
        raise ERRORS.get(exc.status, RuntimeError)(str(exc)) from None


class CTracker(binding.Tracker):
    @classmethod
    def like(cls, lib, name: str, params: dict, state: bytes) -> CTracker:
        """A C tracker of class `name` with `params`, whose Python twin saves `state`."""
        if not all(type(v) is float or float(v) == v for v in params.values()):
            return cls.restore(lib, state)
        made = as_python(lambda: cls.create(lib, name, **params))
        if made.save() != state:
            raise AssertionError(f"{name}: kx_create with {params} saves otherwise than the constructor")
        return made

    def step_arrays(self, boxes, scores, class_ids=None, embeddings=None, camera_motion=None) -> list:
        """One frame of C-ordered float32 and int64 arrays (each may be None
        but boxes and scores); rows as (id, box bits, score bits, class id,
        detection index or -1)."""
        c = lambda a: None if a is None else ctypes.cast(a.ctypes.data, ctypes.POINTER(  # noqa: E731
            ctypes.c_int64 if a.dtype == np.int64 else ctypes.c_float))
        rows, dim = (0, 0) if embeddings is None else embeddings.shape
        frame = binding.Frame(len(scores), c(boxes), c(scores), c(class_ids), c(embeddings), rows, dim,
                              c(camera_motion))
        as_python(lambda: binding.check(self.lib, self.lib.kx_step(self.handle, ctypes.byref(frame))))
        count = ctypes.c_size_t()
        first = self.lib.kx_rows(self.handle, ctypes.byref(count))
        r = np.frombuffer(ctypes.string_at(first, count.value * ROW.itemsize), ROW)
        return list(zip(r["track_id"].tolist(), map(tuple, r["box"].tolist()), r["score"].tolist(),
                        r["class_id"].tolist(), r["det_index"].tolist()))

    def reset(self) -> None:
        binding.check(self.lib, self.lib.kx_reset(self.handle))
