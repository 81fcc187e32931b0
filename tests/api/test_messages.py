"""The C API refuses what the Python module refuses, with the module's message.

Run by scripts/ci_capi.sh with KESTRIX_LIB naming the installed libkestrix.so.
"""

import os
import pathlib
import sys

import numpy as np
import pytest

import kestrix

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples" / "ctypes"))
import track_scene as capi  # noqa: E402

KX_ERROR_VALUE, KX_ERROR_STATE, KX_ERROR_TYPE, KX_ERROR_OVERFLOW = 1, 2, 3, 4


@pytest.fixture(scope="module")
def lib():
    return capi.load(os.environ["KESTRIX_LIB"])


def refusal(call):
    with pytest.raises(Exception) as info:
        call()
    return info.value


@pytest.mark.parametrize(
    "cls, params, status",
    [
        ("SORT", {"max_ages": 1}, KX_ERROR_TYPE),
        ("SORT", {"max_age": -1}, KX_ERROR_OVERFLOW),
        ("DEEPSORT", {"nn_budget": 2.0**64}, KX_ERROR_OVERFLOW),
        ("TRACKTRACK", {"min_hits": 2.5}, KX_ERROR_TYPE),
    ],
)
def test_bad_parameters(lib, cls, params, status):
    expected = refusal(lambda: getattr(kestrix, cls)(**{k: int(v) if v == int(v) else v
                                                        for k, v in params.items()}))
    got = refusal(lambda: capi.Tracker.create(lib, cls, **params))
    assert (got.status, str(got)) == (status, str(expected))


TWO_BOXES = np.array([[10, 20, 30, 60], [80, 20, 30, 60]], np.float32)


@pytest.mark.parametrize(
    "cls, embeddings",
    [("DEEPSORT", np.ones((1, 4), np.float32)), ("BOTSORT", np.ones((3, 4), np.float32))],
)
def test_wrong_embedding_count(lib, cls, embeddings):
    scores = np.array([0.9, 0.8], np.float32)
    expected = refusal(lambda: getattr(kestrix, cls)().update_arrays(
        TWO_BOXES, scores, embeddings=embeddings))
    detections = [(list(map(float, box)), 0.9, 0) for box in TWO_BOXES]
    got = refusal(lambda: capi.Tracker.create(lib, cls).step(detections, embeddings.tolist()))
    assert (got.status, str(got)) == (KX_ERROR_VALUE, str(expected))


@pytest.mark.parametrize("damage", ["flip", "cut", "append"])
def test_corrupt_state(lib, damage):
    tracker = kestrix.OCSORT()
    tracker.update([([10.0, 20.0, 30.0, 60.0], 0.9, 0)])
    state = tracker.__reduce__()[1][0]
    bad = {
        "flip": state[:20] + bytes([state[20] ^ 1]) + state[21:],
        "cut": state[:-3],
        "append": state + b"\0",
    }[damage]
    expected = refusal(lambda: kestrix._restore(bad))
    got = refusal(lambda: capi.Tracker.restore(lib, bad))
    assert (got.status, str(got)) == (KX_ERROR_STATE, str(expected))
    assert str(got).startswith("invalid tracker state: ")
