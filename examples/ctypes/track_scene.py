"""kestrix from Python through the C API alone (ctypes), as any language with a
C foreign-function interface uses it.

Runs the examples' generated scene (examples/cpp/scene.h) through one class
and prints the rows in the C and C++ examples' format:

    python3 examples/ctypes/track_scene.py --lib PREFIX/lib/libkestrix.so BYTETRACK

With --check-state it also hands saved states across: a state pickled by the
Python module restores through the C API and one saved through the C API
restores in the module, and both go on to report the same rows (exit status
1 if not).
"""

import argparse
import ctypes
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "cpp"))
import scene  # noqa: E402  (the scene's Python twin)

KX_OK = 0


class Param(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("value", ctypes.c_double)]


class Frame(ctypes.Structure):
    _fields_ = [
        ("count", ctypes.c_size_t),
        ("boxes", ctypes.POINTER(ctypes.c_float)),
        ("scores", ctypes.POINTER(ctypes.c_float)),
        ("class_ids", ctypes.POINTER(ctypes.c_int64)),
        ("embeddings", ctypes.POINTER(ctypes.c_float)),
        ("embedding_count", ctypes.c_size_t),
        ("embedding_dim", ctypes.c_size_t),
        ("camera_motion", ctypes.POINTER(ctypes.c_float)),
    ]


class Row(ctypes.Structure):
    _fields_ = [
        ("track_id", ctypes.c_int64),
        ("box", ctypes.c_float * 4),
        ("score", ctypes.c_float),
        ("class_id", ctypes.c_int64),
        ("det_index", ctypes.c_int64),
    ]


class KestrixError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def load(path):
    lib = ctypes.CDLL(path)
    handle = ctypes.c_void_p
    for name, args, result in [
        ("kx_create", [ctypes.c_char_p, ctypes.POINTER(Param), ctypes.c_size_t,
                       ctypes.POINTER(handle)], ctypes.c_int),
        ("kx_restore", [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(handle)], ctypes.c_int),
        ("kx_destroy", [handle], None),
        ("kx_step", [handle, ctypes.POINTER(Frame)], ctypes.c_int),
        ("kx_rows", [handle, ctypes.POINTER(ctypes.c_size_t)], ctypes.POINTER(Row)),
        ("kx_reset", [handle], ctypes.c_int),
        ("kx_save", [handle, ctypes.POINTER(ctypes.POINTER(ctypes.c_uint8)),
                     ctypes.POINTER(ctypes.c_size_t)], ctypes.c_int),
        ("kx_class_name", [handle], ctypes.c_char_p),
        ("kx_last_error", [], ctypes.c_char_p),
    ]:
        function = getattr(lib, name)
        function.argtypes, function.restype = args, result
    return lib


class Tracker:
    """One C handle; rows come back as the module's update returns them."""

    def __init__(self, lib, handle):
        self.lib, self.handle = lib, handle

    @classmethod
    def create(cls, lib, name, **params):
        array = (Param * len(params))(*[Param(k.encode(), v) for k, v in params.items()])
        return cls(lib, cls._made(lib, lambda out: lib.kx_create(name.encode(), array,
                                                                   len(params), out)))

    @classmethod
    def restore(cls, lib, state):
        return cls(lib, cls._made(lib, lambda out: lib.kx_restore(state, len(state), out)))

    @staticmethod
    def _made(lib, call):
        out = ctypes.c_void_p()
        check(lib, call(ctypes.byref(out)))
        return out

    def __del__(self):
        self.lib.kx_destroy(self.handle)

    def step(self, detections, embeddings=(), camera_motion=None):
        n = len(detections)
        boxes = (ctypes.c_float * (4 * n))(*[v for box, _, _ in detections for v in box])
        scores = (ctypes.c_float * n)(*[s for _, s, _ in detections])
        class_ids = (ctypes.c_int64 * n)(*[c for _, _, c in detections])
        dim = len(embeddings[0]) if len(embeddings) else 0
        flat = (ctypes.c_float * (len(embeddings) * dim))(*[v for e in embeddings for v in e])
        motion = (ctypes.c_float * 6)(*camera_motion) if camera_motion is not None else None
        frame = Frame(n, boxes, scores, class_ids, flat if dim else None, len(embeddings), dim,
                      motion)
        check(self.lib, self.lib.kx_step(self.handle, ctypes.byref(frame)))
        count = ctypes.c_size_t()
        rows = self.lib.kx_rows(self.handle, ctypes.byref(count))
        return [(r.track_id, list(r.box), r.score, r.class_id,
                 None if r.det_index < 0 else r.det_index)
                for r in (rows[i] for i in range(count.value))]

    def save(self):
        data, size = ctypes.POINTER(ctypes.c_uint8)(), ctypes.c_size_t()
        check(self.lib, self.lib.kx_save(self.handle, ctypes.byref(data), ctypes.byref(size)))
        return ctypes.string_at(data, size.value)


def check(lib, status):
    if status != KX_OK:
        raise KestrixError(status, lib.kx_last_error().decode())


def step(tracker, name, detections, embeddings):
    """One frame with what class `name` takes, as scene.update does for the module."""
    if name in scene.TAKES_MOTION:
        return tracker.step(detections, embeddings, scene.CAMERA_MOTION)
    if name in scene.TAKES_EMBEDDINGS:
        return tracker.step(detections, embeddings)
    return tracker.step(detections)


def check_state(lib, name):
    """States cross both ways at a third of the scene; True when every row agrees."""
    import pickle

    import kestrix

    drawn = scene.Scene()
    frames = [drawn.frame(f) for f in range(scene.FRAMES)]
    cut = scene.FRAMES // 3
    module, c = getattr(kestrix, name)(), Tracker.create(lib, name)
    for f in range(cut):
        scene.update(module, name, *frames[f])
        step(c, name, *frames[f])
    from_module = Tracker.restore(lib, pickle.loads(pickle.dumps(module)).__reduce__()[1][0])
    from_c = kestrix._restore(c.save())
    same = True
    for f in range(cut, scene.FRAMES):
        expected = scene.update(module, name, *frames[f])
        for tracker in (from_module, c):
            same &= step(tracker, name, *frames[f]) == expected
        same &= scene.update(from_c, name, *frames[f]) == expected
    return same


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib", required=True, help="path of libkestrix.so")
    parser.add_argument("--check-state", action="store_true")
    parser.add_argument("name")
    args = parser.parse_args()
    lib = load(args.lib)
    if args.check_state:
        ok = check_state(lib, args.name)
        print(f"{args.name}: states {'cross' if ok else 'DIFFER'} between the module and the C API")
        return 0 if ok else 1
    tracker = Tracker.create(lib, args.name)
    frames = scene.Scene()
    for f in range(scene.FRAMES):
        for row in step(tracker, args.name, *frames.frame(f)):
            print(scene.row_line(f, row))
    return 0


if __name__ == "__main__":
    sys.exit(main())
