#!/usr/bin/env python3
"""Fuzz target: `update_arrays` of every class with arrays of every kind.

Numpy arrays of every dtype (both byte orders), dimension count, shape and
stride (sliced, reversed, transposed, broadcast with zero strides,
overlapping), read-only ones, and lying buffer exports: memoryviews made from
a hand-filled buffer description whose length, item size, format, shape,
strides and sub-offsets need not agree. The memory behind a lying export
always covers what its shape and strides promise (the exporter's promise is
all anyone can go by), but not a byte more, so reading past the promise is
caught by the sanitizer.

The call must return well-formed arrays or raise an ordinary exception with
a message; it must hand back every buffer it exported and keep no reference;
when it fails, its twin must answer the next frames alike.

A quarter of the inputs go to `kestrix.update_batch` instead (batch.py):
streams of mixed classes with arrays of the same kinds in sequences of every
shape, each stream's result checked against its twin's `update_arrays`, and
a refused call checked to have stepped no tracker.
"""

import gc
import ctypes
import sys

import atheris
import numpy as np

import instrument

with instrument.helpers():
    import catalog
    import batch
    import hostile
import kestrix
import starve

DTYPES = ["<f4", ">f4", "<f8", ">f8", "<f2", "<i1", "<u1", "<i2", ">i2", "<i4", ">u4", "<i8", ">i8", "<u8",
          ">u8", "?", "<c8", "O", "U2", "V8", "<M8[s]"]
INT_FORMATS = [b"b", b"B", b"h", b"H", b"i", b"I", b"l", b"L", b"q", b"Q", b"n", b"N", b"<q", b">Q", b"=l", b"!i"]
FLOAT_FORMATS = [b"f", b"d", b"<f", b">d", b"=f", b"@d", b"!d"]
# Row counts past what a frame can hold (2^30 - 1), and an embedding width
# past any address space: broadcast from one item, they cost the caller a few
# bytes and must be refused or fail with MemoryError, never end the process.
HUGE_ROWS = [2**30, 2**36, 2**56]
HUGE_WIDTH = 2**46
ODD_FORMATS = [b"e", b"x", b"dd", b"Zf", b"T{d:x:}", b"2d", b"<", b"", b"?", b"O", b"w", None]


class PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.py_object), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)),
                ("internal", ctypes.c_void_p)]


memoryview_from_buffer = ctypes.pythonapi.PyMemoryView_FromBuffer
memoryview_from_buffer.restype = ctypes.py_object
memoryview_from_buffer.argtypes = [ctypes.POINTER(PyBuffer)]


class Arrays:
    def __init__(self, fdp, maker):
        self.fdp, self.maker = fdp, maker
        self.views = []  # memoryviews, released after the call: a kept export makes that fail

    def size(self, hint):
        return hint if self.fdp.ConsumeProbability() < 0.75 else self.fdp.ConsumeIntInRange(0, 6)

    def width(self):
        if hostile.REAL_ALLOCATOR and self.fdp.ConsumeProbability() < 0.02:
            return HUGE_WIDTH
        return self.fdp.ConsumeIntInRange(0, 5)

    def numpy(self, shape):
        fdp = self.fdp
        dtype = np.dtype(fdp.PickValueInList(DTYPES) if fdp.ConsumeProbability() < 0.4
                         else fdp.PickValueInList(["<f4", "<f8"]))
        if any(n >= 2**20 for n in shape):
            # Claims far more memory than exists, for the bytes of one item.
            try:
                return self.maker.keep(np.broadcast_to(np.zeros((), dtype), shape))
            except ValueError:  # more bytes than numpy can address
                shape = tuple(min(n, 2) for n in shape)
        count = int(np.prod(shape)) if shape else 1
        values = [self.maker.plain_float() for _ in range(min(count, 64))] + [0.0] * max(0, count - 64)
        with np.errstate(all="ignore"):
            try:
                base = np.array(values, np.float64).astype(dtype).reshape(shape)
            except (ValueError, TypeError, OverflowError):
                base = np.zeros(shape, dtype)
        how = self.maker.pick(8)
        if how == 1 and base.ndim >= 1:
            wide = np.repeat(base, 2, axis=0)
            base = wide[::2]  # strided rows
        elif how == 2 and base.ndim >= 1:
            base = base[::-1]  # negative stride
        elif how == 3 and base.ndim == 2:
            base = np.ascontiguousarray(base.T).T  # Fortran order
        elif how == 4 and base.ndim >= 1 and base.shape[0] > 0:
            base = np.broadcast_to(base[:1], base.shape)  # zero stride, read-only
        elif how == 5:
            base = base.copy()
            base.flags.writeable = False
        elif how == 6 and base.ndim >= 1 and base.dtype.kind in "fiuc" and base.dtype.itemsize > 1 and base.size:
            raw = np.zeros(base.nbytes + 1, np.uint8)[1:]  # misaligned items
            base = raw.view(base.dtype).reshape(base.shape)
        elif how == 7:
            base = np.expand_dims(base, axis=self.maker.pick(base.ndim + 1))  # one dimension too many
        return self.maker.keep(base)

    def lying(self, shape, float_items):
        """A memoryview over a hand-filled buffer description."""
        fdp, pick = self.fdp, self.maker.pick
        fmt = fdp.PickValueInList(FLOAT_FORMATS if float_items else INT_FORMATS)
        if fdp.ConsumeProbability() < 0.2:
            fmt = fdp.PickValueInList(ODD_FORMATS + FLOAT_FORMATS + INT_FORMATS)
        natural = {b"e": 2, b"x": 1, b"dd": 16, b"Zf": 8, b"2d": 16}.get(fmt) or (
            ctypes.sizeof(ctypes.c_double) if fmt and fmt[-1:] in b"dqQ" else
            ctypes.sizeof(ctypes.c_long) if fmt and fmt[-1:] in b"lLnN" and fmt[:1] not in b"<>=!" else
            2 if fmt and fmt[-1:] in b"hH" else 1 if fmt and fmt[-1:] in b"bB?" else 4)
        itemsize = natural if fdp.ConsumeProbability() < 0.8 else fdp.PickValueInList([1, 3, 4, 8, 16])
        ndim = len(shape) if fdp.ConsumeProbability() < 0.8 else pick(4)
        shape = list(shape[:ndim]) + [1] * max(0, ndim - len(shape))
        if fdp.ConsumeProbability() < 0.1 and ndim:
            shape[pick(ndim)] = fdp.PickValueInList([-1, 0, 2**62, 2**31])
        strides = None
        if fdp.ConsumeProbability() < 0.6 and ndim:
            strides, step = [0] * ndim, itemsize
            for d in reversed(range(ndim)):
                strides[d] = step * fdp.PickValueInList([1, 1, 2, -1, 0])
                step *= max(shape[d], 1) if shape[d] < 2**20 else 1
            if fdp.ConsumeProbability() < 0.1:
                d = pick(ndim)
                strides[d] = fdp.PickValueInList([-(2**63), 2**62, -(2**62), 3])
                if abs(strides[d]) == 2**62 and shape[d] == 2:
                    # Two items 2**62 bytes apart do not overflow an offset, so
                    # nothing tells the reader that no memory lies there; with a
                    # third item the reach overflows and must be refused.
                    shape[d] = 3
        count = 1
        for n in shape:
            count *= n
        length = count * itemsize if 0 <= count < 2**20 else 8
        if fdp.ConsumeProbability() < 0.15:
            length += fdp.PickValueInList([-1, 1, itemsize, -itemsize])
        length = max(length, 0)
        # The memory covers the promise: every item the shape and strides reach.
        reach_lo = reach_hi = 0
        if all(0 <= n < 2**20 for n in shape) and (strides is None or all(abs(s) < 2**20 for s in strides)):
            for d in range(ndim):
                step = strides[d] if strides is not None else itemsize
                extent = (shape[d] - 1) * step if shape[d] > 0 else 0
                reach_lo, reach_hi = reach_lo + min(extent, 0), reach_hi + max(extent, 0)
        memory = (ctypes.c_char * (-reach_lo + max(reach_hi + itemsize, length, 1)))()
        ctypes.memmove(memory, bytes(self.fdp.ConsumeBytes(len(memory))).ljust(len(memory), b"\0"), len(memory))
        keep = [memory, shape, strides]
        info = PyBuffer()
        info.buf = ctypes.addressof(memory) - reach_lo
        info.len, info.itemsize, info.readonly, info.ndim = length, itemsize, 1, ndim
        if fmt is not None:
            fmt_buffer = ctypes.create_string_buffer(fmt)
            keep.append(fmt_buffer)
            info.format = ctypes.cast(fmt_buffer, ctypes.c_char_p)
        shape_array = (ctypes.c_ssize_t * max(ndim, 1))(*shape)
        info.shape = shape_array
        keep.append(shape_array)
        if strides is not None:
            strides_array = (ctypes.c_ssize_t * ndim)(*strides)
            info.strides = strides_array
            keep.append(strides_array)
        if fdp.ConsumeProbability() < 0.05 and ndim:
            sub = (ctypes.c_ssize_t * ndim)(*[fdp.PickValueInList([-1, 0]) for _ in range(ndim)])
            info.suboffsets = sub
            keep.append(sub)
        try:
            view = memoryview_from_buffer(ctypes.byref(info))
        except (ValueError, TypeError, BufferError, OverflowError):
            return self.numpy(tuple(n for n in shape if 0 <= n < 64))
        self.maker.keep(keep)  # the memory and the format outlive the view
        self.views.append(view)
        return self.maker.keep(view)

    def array(self, shape, float_items=True):
        kind = self.maker.pick(10)
        if kind <= 5:
            return self.numpy(shape)
        if kind <= 7:
            return self.lying(shape, float_items)
        if kind == 8:
            return self.maker.keep(self.fdp.PickValueInList([None, [1.0, 2.0], b"abcd", bytearray(8), "ab", 3.0]))
        base = self.numpy(shape)
        try:
            return self.maker.keep(memoryview(base))
        except ValueError:  # a dtype the buffer protocol cannot describe
            return base

    def release(self):
        for view in self.views:
            try:
                view.release()
            except BufferError as exc:
                raise hostile.ContractError(f"a buffer export was kept: {exc}") from None


def check_result(result, name):
    hostile.require(type(result).__name__ == "TrackArrays", f"result is a {type(result).__name__}")
    ids, boxes, scores, classes, dets = (result.track_ids, result.boxes, result.scores, result.class_ids,
                                         result.det_indices)
    k = len(ids)
    for arr, dtype, shape in ((ids, np.int64, (k,)), (boxes, np.float32, (k, 4)), (scores, np.float32, (k,)),
                              (classes, np.int64, (k,)), (dets, np.int64, (k,))):
        hostile.require(isinstance(arr, np.ndarray) and arr.dtype == dtype and arr.shape == shape,
                        lambda: f"{name}: array {arr!r}")
    hostile.require(len(set(ids.tolist())) == k and all(i >= 1 for i in ids.tolist()), lambda: f"{name}: ids {ids}")
    hostile.require(len(set(dets.tolist())) == k and all(d >= 0 for d in dets.tolist()), lambda: f"{name}: dets {dets}")


def TestOneInput(data):
    hostile.watchdog()
    starving, data = starve.split(data, kestrix)
    if data.startswith(catalog.MAGIC):
        catalog.run(kestrix, data)
        return
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeProbability() < 0.25:
        maker = hostile.Maker(fdp)
        batch.Call(fdp, maker, Arrays(fdp, maker), kestrix).run(check_result, starving)
        return
    name, a, b = hostile.warmed_twins(fdp, kestrix, max_frames=2)

    maker = hostile.Maker(fdp)
    arrays = Arrays(fdp, maker)
    n = fdp.PickValueInList(HUGE_ROWS) if fdp.ConsumeProbability() < 0.02 else fdp.ConsumeIntInRange(0, 8)
    kwargs = {"boxes": arrays.array((arrays.size(n), 4)), "scores": arrays.array((arrays.size(n),))}
    if fdp.ConsumeBool():
        kwargs["class_ids"] = arrays.array((arrays.size(n),), float_items=False)
    if name in hostile.EMBEDDINGS and (name == "DEEPSORT" or fdp.ConsumeBool()):
        kwargs["embeddings"] = arrays.array((arrays.size(n), arrays.width()))
    if fdp.ConsumeProbability() < 0.1:
        kwargs["embeddings" if fdp.ConsumeBool() else "camera_motion"] = arrays.array((n, 3))
    if name in hostile.CAMERA and fdp.ConsumeBool():
        kwargs["camera_motion"] = (arrays.array(fdp.PickValueInList([(6,), (2, 3), (3, 2), (5,)]))
                                   if fdp.ConsumeProbability() < 0.7 else maker.camera_motion())
    positional = [kwargs.pop(k) for k in ("boxes", "scores") if fdp.ConsumeBool() and k in kwargs]
    if len(positional) == 1 and "boxes" in kwargs:  # scores alone cannot go by position
        kwargs["scores"] = positional.pop()

    before = hostile.refcounts(maker.made)
    failed = memory = part_way = False
    try:
        result = starving.run(lambda: a.update_arrays(*positional, **kwargs))
    except BaseException as exc:  # noqa: B902 - the contract is checked on every kind
        starving.check_error(exc, maker)
        failed, memory, part_way = True, isinstance(exc, MemoryError), starve.midstep(exc)
    else:
        check_result(result, name)
        del result
    del positional, kwargs
    arrays.release()
    hostile.check_refcounts(maker, before, starving.leaks(maker, failed))
    maker.release()

    if failed:
        starve.settle(memory, part_way, a, b, lambda t: [column.tolist() for column in t.update_arrays(
            np.zeros((0, 4), np.float32), np.zeros(0, np.float32),
            embeddings=np.zeros((0, 3), np.float32) if name == "DEEPSORT" else None)])
        for shift in (0.0, 3.0):
            boxes = np.array([[10.0 + shift, 20, 30, 60], [100.0, 20, 30, 60], [50, 90, 20, 40]], np.float32)
            scores = np.array([0.9, 0.7, 0.3], np.float32)
            emb = np.eye(3, 3, dtype=np.float32) if name == "DEEPSORT" else None
            ra = a.update_arrays(boxes, scores, embeddings=emb)
            rb = b.update_arrays(boxes, scores, embeddings=emb)
            hostile.require(repr(tuple(ra)) == repr(tuple(rb)), f"{name}: a failed call changed the tracker")


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    gc.freeze()  # what the imports made lives on: collections need not look at it
    atheris.Fuzz()
