#!/usr/bin/env python3
"""Fuzz target: `update` of every class with hostile arguments.

Two twins of one class see the same well-formed frames; then one of them gets
a call built from hostile values (see hostile.py). The call must return
well-formed rows or raise an ordinary exception with a message (or the
exception a hook raised, unchanged); it must keep no reference to anything it
was given; and when it fails, both twins must answer the next frames alike.
"""

import gc
import sys

import atheris
import numpy  # noqa: F401 - imported first so that only our own helpers are instrumented

import instrument

with instrument.helpers():
    import hostile
import kestrix
import starve

PROBE = [([10.0, 20.0, 30.0, 60.0], 0.9, 0), ([100.0, 20.0, 30.0, 60.0], 0.7, 1), ([50.0, 90.0, 20.0, 40.0], 0.3, 2)]


def probe_args(name, shift):
    dets = [([x + shift, y, w, h], s, c) for (x, y, w, h), s, c in PROBE]
    if name == "DEEPSORT":
        return (dets, [[1.0, 0.0, 0.5], [0.0, 1.0, 0.5], [0.5, 0.5, 0.0]])
    return (dets,)


def empty_args(name):
    return ([], []) if name == "DEEPSORT" else ([],)


def hostile_call(fdp, maker, tracker, name):
    dets = maker.detections()
    det_name = hostile.DETECTIONS_NAME[name]
    form = fdp.ConsumeIntInRange(0, 5)
    if name not in hostile.EMBEDDINGS:
        if form == 0:
            return lambda: tracker.update(**{det_name: dets})
        if form == 1:
            # Made before the call, so that the reference counts taken
            # before it cover the extra argument too.
            extra = maker.number()
            return lambda: tracker.update(dets, extra)
        return lambda: tracker.update(dets)
    count = len(dets) if isinstance(dets, (list, tuple)) else 0
    emb = maker.embeddings(count)
    if name == "DEEPSORT":
        if form == 0:
            return lambda: tracker.update(embeddings=emb, detections=dets)
        return lambda: tracker.update(dets, emb)
    motion = maker.camera_motion()
    if form == 0:
        return lambda: tracker.update(dets, embeddings=emb, camera_motion=motion)
    if form == 1:
        return lambda: tracker.update(dets, camera_motion=motion)
    if form == 2:
        return lambda: tracker.update(dets, emb)
    return lambda: tracker.update(dets, emb, motion)


def TestOneInput(data):
    hostile.watchdog()
    starving, data = starve.split(data, kestrix)
    fdp = atheris.FuzzedDataProvider(data)
    name, a, b = hostile.warmed_twins(fdp, kestrix, max_frames=3)

    maker = hostile.Maker(fdp, reenter=lambda: a.update(*empty_args(name)))
    call = hostile_call(fdp, maker, a, name)
    before = hostile.refcounts(maker.made)
    failed = memory = part_way = False
    try:
        rows = starving.run(call)
    except BaseException as exc:  # noqa: B902 - the contract is checked on every kind
        starving.check_error(exc, maker)
        failed, memory, part_way = True, isinstance(exc, MemoryError), starve.midstep(exc)
    else:
        hostile.check_rows(rows, name)
        del rows
    del call
    hostile.check_refcounts(maker, before, starving.leaks(maker, failed))
    maker.release()

    if failed:
        starve.settle(memory, part_way, a, b, lambda t: t.update(*probe_args(name, 9.0)))
        for shift in (0.0, 2.0):
            ra, rb = a.update(*probe_args(name, shift)), b.update(*probe_args(name, shift))
            hostile.require(repr(ra) == repr(rb), lambda: f"{name}: a failed call changed the tracker:\n{ra}\n{rb}")


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    gc.freeze()  # what the imports made lives on: collections need not look at it
    atheris.Fuzz()
