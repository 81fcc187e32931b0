"""Building the result rows: their exact form, and the garbage collector around a large result."""

import gc

import numpy as np
import pytest

import kestrix


def _grid_frame(n):
    """n disjoint boxes on a grid, each with its own score and class."""
    side = int(np.ceil(np.sqrt(n)))
    return [([float(20 * (i % side)), float(20 * (i // side)), 10.5, 12.25], 0.5 + i / (4 * n), i % 7 - 3)
            for i in range(n)]


def test_rows_of_a_large_frame_keep_their_form():
    frame = _grid_frame(3000)
    tracker = kestrix.SORT(min_hits=1)
    rows = tracker.update(frame)
    assert len(rows) == len(frame)
    for i, row in enumerate(rows):
        assert type(row) is tuple and len(row) == 5
        track_id, box, score, class_id, det_index = row
        assert (track_id, det_index, class_id) == (i + 1, i, frame[i][2])
        assert type(box) is list and box == frame[i][0]
        assert score == float(np.float32(frame[i][1]))


@pytest.mark.parametrize("enabled", [True, False])
def test_no_collection_inside_update_and_the_callers_setting_stays(enabled):
    started = []

    def on_gc(phase, info):
        if phase == "start":
            started.append(info["generation"])

    frame = _grid_frame(10_000)
    tracker = kestrix.SORT(min_hits=1)
    was_enabled = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    gc.callbacks.append(on_gc)
    try:
        gc.collect()
        started.clear()
        rows = tracker.update(frame)
        during = len(started)  # read before anything allocates a container
        assert gc.isenabled() is enabled
        # a failing call restores it too
        with pytest.raises(ValueError):
            tracker.update([([0, 0, 1], 0.5, 1)])
        assert gc.isenabled() is enabled
    finally:
        gc.callbacks.remove(on_gc)
        (gc.enable if was_enabled else gc.disable)()
    assert len(rows) == 10_000
    assert during == 0
