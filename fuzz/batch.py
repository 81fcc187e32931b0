"""`kestrix.update_batch` with hostile arguments, for the array harness.

Streams of mixed classes, each tracker warmed on a few frames beside a twin
that is stepped through `update_arrays` instead (now and then also dozens
of fresh ones). Every per-stream argument
is a sequence of any shape the maker builds (lists, tuples, tuple
subclasses, lying sequences, iterators, object arrays, non-sequences), one
entry too many or too few now and then, its entries arrays of every kind
(`Arrays`), None, or things that are not arrays; the tracker sequence may
hold a tracker twice or something that is not a tracker, and `threads` is
any hostile number; now and then a required argument is left out, or more
are given by position than there are.

The call must return one well-formed result per stream, each equal bit for
bit to what the stream's twin returns from `update_arrays` on the same
frame; or raise an ordinary exception with a message (or a hook's, unchanged)
having stepped no tracker at all: every tracker then saves the bytes it
saved before the call. A failed step (memory running out, on a frame
checked as valid) is the one failure that steps the other streams.
"""

from __future__ import annotations

import numpy as np

import hostile

ARGS = ("boxes", "scores", "class_ids", "embeddings", "camera_motion")
NOT_A_TRACKER = [None, 1.5, "SORT", b"", (), [], object()]
THREADS = [None, 1, 2, 3, 256, 257, 2**63 - 1, 2**64, 0, -1, -(2**63), True, False, 1.5, "2", np.int64(2), np.uint8(1)]
# Sequence kinds of Maker.sequence that hand their items over faithfully
# (lists, tuples, tuple subclasses, object arrays, iterators): the entries
# the call reads are those the harness made, and the twins get the same.
FAITHFUL = (0, 1, 2, 3, 4, 5, 6, 8, 9, 11)


def saved(tracker) -> bytes:
    return tracker.__reduce__()[1][0]


def same(a, b) -> bool:
    return all(x.dtype == y.dtype and x.shape == y.shape and x.tobytes() == y.tobytes()
               for x, y in zip(tuple(a), tuple(b)))


class Call:
    """One update_batch call decoded from the bytes: its streams and arguments."""

    def __init__(self, fdp, maker, arrays, module):
        self.fdp, self.maker, self.arrays, self.module = fdp, maker, arrays, module
        self.names, self.trackers, self.twins = [], [], []
        for _ in range(fdp.ConsumeIntInRange(0, 4)):
            name, a, b = hostile.warmed_twins(fdp, module, max_frames=2)
            self.names.append(name)
            self.trackers.append(a)
            self.twins.append(b)
        if fdp.ConsumeProbability() > 0.95:
            # More streams than a sort of a few elements handles by insertion,
            # and than a few threads take at once: fresh trackers of one class.
            name = fdp.PickValueInList(hostile.CLASSES)
            cls = getattr(module, name)
            for _ in range(fdp.ConsumeIntInRange(17, 40)):
                self.names.append(name)
                self.trackers.append(cls(**hostile.REPORT_AT_ONCE[name]))
                self.twins.append(cls(**hostile.REPORT_AT_ONCE[name]))
        self.frames = [self.frame(name) for name in self.names]  # the kwargs each stream's twin gets
        self.faithful = True
        self.args, self.kwargs = [], {}

    def frame(self, name: str) -> dict:
        fdp, arrays = self.fdp, self.arrays
        n = fdp.ConsumeIntInRange(0, 6)
        out = {"boxes": arrays.array((arrays.size(n), 4)), "scores": arrays.array((arrays.size(n),))}
        if fdp.ConsumeProbability() < 0.4:
            out["class_ids"] = arrays.array((arrays.size(n),), float_items=False)
        if name == "DEEPSORT" or (name in hostile.EMBEDDINGS and fdp.ConsumeBool()) or \
                fdp.ConsumeProbability() > 0.95:
            out["embeddings"] = arrays.array((arrays.size(n), arrays.width()))
        if name in hostile.CAMERA and fdp.ConsumeBool() or fdp.ConsumeProbability() > 0.95:
            out["camera_motion"] = (arrays.array(fdp.PickValueInList([(6,), (2, 3), (3, 2)]))
                                    if fdp.ConsumeProbability() < 0.6 else self.maker.camera_motion())
        return out

    def column(self, items: list):
        """A per-stream argument from its entries; now and then an entry
        more or less, or no sequence at all."""
        fdp, maker = self.fdp, self.maker
        items = list(items)
        r = fdp.ConsumeProbability()
        if r > 0.95:
            items.append(items[-1] if items and fdp.ConsumeBool() else None)
            self.faithful = False
        elif r > 0.9 and items:
            del items[maker.pick(len(items))]
            self.faithful = False
        kind = maker.pick(12) if fdp.ConsumeProbability() > 0.7 else fdp.PickValueInList([0, 4])
        if kind not in FAITHFUL:
            self.faithful = False
        if kind == 8:  # an object array of the entries: numpy must not read into them
            out = np.empty(len(items), object)
            for i, item in enumerate(items):
                out[i] = item  # one by one: a slice would read the arrays
            return maker.keep(out)
        return maker.sequence(items, kind=kind)

    def build(self):
        fdp = self.fdp
        trackers = list(self.trackers)
        if trackers and fdp.ConsumeProbability() > 0.9:
            trackers.insert(self.maker.pick(len(trackers) + 1), trackers[self.maker.pick(len(trackers))])
            self.faithful = False
        if fdp.ConsumeProbability() > 0.95:
            trackers.insert(self.maker.pick(len(trackers) + 1), self.maker.keep(fdp.PickValueInList(NOT_A_TRACKER)))
            self.faithful = False
        self.args.append(self.column(trackers))
        for arg in ARGS:
            given = [f.get(arg) for f in self.frames]
            required = arg in ("boxes", "scores")
            if not required and all(g is None for g in given) and fdp.ConsumeProbability() < 0.7:
                if fdp.ConsumeBool():
                    self.kwargs[arg] = None
                continue
            value = self.column(given)
            if fdp.ConsumeProbability() > 0.97:
                value = self.maker.keep(fdp.PickValueInList(NOT_A_TRACKER + [42]))
                self.faithful = False
            # By position while every earlier one is, by name otherwise.
            if len(self.args) == 1 + ARGS.index(arg) and fdp.ConsumeBool():
                self.args.append(value)
            else:
                self.kwargs[arg] = value
        if fdp.ConsumeProbability() < 0.6:
            threads = (self.maker.number(integral=True) if fdp.ConsumeProbability() > 0.8
                       else fdp.PickValueInList(THREADS))
            self.kwargs["threads"] = self.maker.keep(threads)
        if fdp.ConsumeProbability() > 0.97:
            self.kwargs[fdp.PickValueInList(["trackers", "bogus", "detections"])] = None
        r = fdp.ConsumeProbability()
        if r > 0.97:  # one, two or all of the required arguments left out
            for _ in range(fdp.ConsumeIntInRange(1, 3)):
                if self.args:
                    self.args.pop(0 if fdp.ConsumeBool() else -1)
                else:
                    self.kwargs.pop(fdp.PickValueInList(["boxes", "scores"]), None)
            self.faithful = False
        elif r > 0.95:  # more by position than the signature names
            self.args.extend([None] * fdp.ConsumeIntInRange(1, 8))
            self.faithful = False

    def after_memory_ran_out(self, before) -> None:
        """Each tracker of a call that ran out of memory is as it was, or
        stepped part way (refusing until reset()), or stepped as its twin is
        by the same frame."""
        for name, tracker, twin, frame, state in zip(self.names, self.trackers, self.twins, self.frames, before):
            try:
                now = saved(tracker)
            except RuntimeError as refused:
                hostile.require("unusable until reset()" in str(refused), f"{name}: {refused}")
                continue
            if now != state:
                twin.update_arrays(**frame)
                hostile.require(now == saved(twin), f"{name}: a batch that ran out of memory left a tracker "
                                "neither as it was nor stepped as its twin")

    def run(self, check_result, starving=None) -> None:
        """Calls update_batch and checks its contract (see the module's doc);
        `check_result(result, name)` checks one stream's result is well formed.
        With `starving` (starve.py) the call is starved."""
        self.build()
        before = [saved(t) for t in self.trackers]
        counts = hostile.refcounts(self.maker.made)
        results, error = None, None
        call = starving.run if starving is not None else (lambda f: f())
        try:
            results = call(lambda: self.module.update_batch(*self.args, **self.kwargs))
        except BaseException as exc:  # noqa: B902 - the contract is checked on every kind
            if starving is None or not starving.excuses(exc):
                hostile.check_error(exc, self.maker)
            error = exc
        self.args, self.kwargs = [], {}
        if error is None:
            hostile.require(type(results) is list, f"update_batch gave a {type(results).__name__}")
            for result in results:
                check_result(result, "update_batch")
            # A hook that changed a container while the call read it leaves
            # the twins no way to see what the call saw.
            if self.faithful and not self.maker.mutated:
                hostile.require(len(results) == len(self.trackers), f"{len(results)} results for "
                                f"{len(self.trackers)} streams")
                for name, result, twin, frame in zip(self.names, results, self.twins, self.frames):
                    alone = twin.update_arrays(**frame)
                    hostile.require(same(result, alone), lambda: f"{name}: update_batch answers otherwise than "
                                    f"update_arrays:\n{tuple(result)}\n{tuple(alone)}")
            results = None
        elif not isinstance(error, MemoryError):
            for name, tracker, state in zip(self.names, self.trackers, before):
                hostile.require(saved(tracker) == state, f"{name}: a refused update_batch stepped a tracker "
                                f"({type(error).__name__}: {error})")
        elif self.faithful and not self.maker.mutated:
            self.after_memory_ran_out(before)
        failed = error is not None
        del error, call
        self.arrays.release()
        hostile.check_refcounts(self.maker, counts, starving.leaks(self.maker, failed) if starving else ())
        self.maker.release()
        self.frames = []
