"""A tracker's parameters read back: repr as a constructor call, and params."""

import inspect
import pickle
import random

import numpy as np
import pytest

import kestrix

CLASSES = ["SORT", "BYTETRACK", "OCSORT", "BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK"]
STAR = {}
exec("from kestrix import *", STAR)


def float_params(cls):
    return [p.name for p in inspect.signature(cls).parameters.values() if isinstance(p.default, float)]


def frames(name, count=12, seed=5):
    rng = random.Random(seed)
    for f in range(count):
        dets = [([50.0 * i + 3 * f + rng.random(), 40.0, 30.0, 70.0], rng.choice([0.4, 0.7, 0.9]), i) for i in range(4)]
        embs = [[float(i == k) for k in range(4)] for i in range(4)]
        if name in ("SORT", "BYTETRACK", "OCSORT"):
            yield (dets,)
        elif name == "DEEPSORT":
            yield dets, embs
        else:
            yield dets, embs, [1.0, 0.0, 0.5, 0.0, 1.0, 0.0]


@pytest.mark.parametrize("name", CLASSES)
def test_default_repr_is_the_signature(name):
    cls = getattr(kestrix, name)
    assert repr(cls()) == name + cls.__text_signature__


# (value of every float parameter, value of every integer parameter)
ODD_VALUES = [
    (0.123456789, 0),  # not a single-precision number: shown as the one the tracker holds
    (-0.0, 2**64 - 1),
    (float("nan"), 1),
    (float("-inf"), 7),
    (1e-45, 5),  # the smallest subnormal
    (16777217.0, True),  # rounds to 16777216 in single precision
]


@pytest.mark.parametrize("name", CLASSES)
@pytest.mark.parametrize("real, integer", ODD_VALUES)
def test_eval_of_repr_builds_an_equal_tracker(name, real, integer):
    cls = getattr(kestrix, name)
    kwargs = {p: (real if p in float_params(cls) else integer) for p in inspect.signature(cls).parameters}
    tracker = cls(**kwargs)
    for namespace in (STAR, vars(kestrix)):
        twin = eval(repr(tracker), namespace)
        assert type(twin) is cls and repr(twin) == repr(tracker)
        assert pickle.dumps(twin) == pickle.dumps(tracker)  # the parameters, bit for bit
    rows = [repr(tracker.update(*args)) for args in frames(name)]
    assert rows == [repr(twin.update(*args)) for args in frames(name)]


@pytest.mark.parametrize(
    "value, text",
    [
        (0.3, "0.3"),
        (0.1 + 0.2, "0.3"),  # the same single-precision number
        (30, "30.0"),
        (-0.0, "-0.0"),
        (1e-5, "1e-05"),
        (0.123456789, "0.12345679"),
        (3.4028235e38, "3.4028235e+38"),
        (1e300, "float('inf')"),  # beyond single precision
        (float("-inf"), "-float('inf')"),
        (float("nan"), "float('nan')"),
    ],
)
def test_floats_are_shown_as_the_single_precision_value(value, text):
    assert repr(kestrix.SORT(iou_threshold=value)) == f"SORT(max_age=1, min_hits=3, iou_threshold={text})"


def test_params_is_a_read_only_copy_in_signature_order():
    tracker = kestrix.DEEPOCSORT(max_age=9, inertia=0.1)
    params = tracker.params
    assert list(params) == list(inspect.signature(kestrix.DEEPOCSORT).parameters)
    assert params["max_age"] == 9 and type(params["max_age"]) is int
    assert params["inertia"] == float(np.float32(0.1)) == 0.10000000149011612
    params["max_age"] = 1
    assert tracker.params["max_age"] == 9 and tracker.params is not tracker.params
    with pytest.raises(AttributeError):
        tracker.params = {}
    assert kestrix.DEEPOCSORT(**tracker.params).params == tracker.params


def test_repr_and_params_do_not_wait_for_the_call_in_progress():
    tracker = kestrix.SORT(max_age=4)
    seen = []

    class Look:
        def __float__(self):
            seen.append((repr(tracker), tracker.params["max_age"]))
            return 1.0

    tracker.update([([0.0, 0.0, Look(), 5.0], 0.9, 0)])
    assert seen == [("SORT(max_age=4, min_hits=3, iou_threshold=0.3)", 4)]
