"""The collector's switch is the caller's: building rows never leaves it
changed, even while other threads build rows at the same moment."""

import gc
import threading

import numpy as np

import kestrix


def _frame(n=1500):
    k = np.arange(n, dtype=np.float64)
    return [((x * 40.0, 7.0, 30.0, 30.0), 0.9, 0) for x in k.tolist()]


def test_switch_set_while_rows_are_built_stays_set():
    frame = _frame()
    was_on = gc.isenabled()
    try:
        for _ in range(12):
            gc.enable()
            stop = threading.Event()
            built = threading.Event()

            def build():
                tracker = kestrix.SORT(min_hits=1)
                while not stop.is_set():
                    tracker.update(frame)
                    built.set()

            worker = threading.Thread(target=build)
            worker.start()
            built.wait()
            gc.disable()  # most likely while the worker builds its rows
            stop.set()
            worker.join()
            assert not gc.isenabled()
    finally:
        (gc.enable if was_on else gc.disable)()
