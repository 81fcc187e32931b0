"""The collector's switch is the caller's: building rows never leaves it
changed, even while another thread builds rows at the same moment."""

import gc
import threading
import time

import kestrix


def test_switch_set_while_rows_are_built_stays_set():
    frame = [((x * 40.0, 7.0, 30.0, 30.0), 0.9, 0) for x in range(1500)]
    steps = [0]
    stop = threading.Event()

    def build():
        tracker = kestrix.SORT(min_hits=1)
        while not stop.is_set():
            tracker.update(frame)
            steps[0] += 1

    def wait_steps(n):
        start = steps[0]
        while steps[0] < start + n:
            time.sleep(0.0002)

    was_on = gc.isenabled()
    worker = threading.Thread(target=build)
    worker.start()
    try:
        for trial in range(40):
            gc.enable()
            wait_steps(1)
            # At a different point of the worker's call each time: some
            # land while it builds its rows.
            time.sleep(0.0002 * (trial % 20))
            gc.disable()
            wait_steps(2)  # any row building under way has ended
            assert not gc.isenabled(), f"turned back on in trial {trial}"
    finally:
        stop.set()
        worker.join()
        (gc.enable if was_on else gc.disable)()
