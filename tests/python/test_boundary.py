"""The module's Python face: classes, signatures, argument binding and conversion."""

import inspect
import tomllib
from pathlib import Path

import numpy as np
import pytest

import kestrix

CLASS_ORDER = ["BYTETRACK", "SORT", "DEEPSORT", "OCSORT", "DEEPOCSORT", "BOTSORT", "TRACKTRACK"]

CLASS_DOCS = {
    "SORT": "SORT(max_age=1, min_hits=3, iou_threshold=0.3)\n--\n\n",
    "BYTETRACK": "BYTETRACK(track_thresh=0.5, track_buffer=30, match_thresh=0.8, det_thresh=0.6, second_match_thresh=0.5)\n--\n\n",
    "OCSORT": "OCSORT(max_age=30, min_hits=3, iou_threshold=0.3, delta_t=3, inertia=0.2)\n--\n\nPython-exposed OC-SORT tracker.",
    "BOTSORT": "BOTSORT(track_thresh=0.5, track_buffer=30, match_thresh=0.8, det_thresh=0.6, second_match_thresh=0.5, proximity_thresh=0.5, appearance_thresh=0.25)\n--\n\nPython-exposed BoT-SORT tracker.",
    "DEEPOCSORT": "DEEPOCSORT(max_age=30, min_hits=3, iou_threshold=0.3, delta_t=3, inertia=0.2, appearance_weight=0.5, max_cosine_distance=0.2, nn_budget=100)\n--\n\nPython-exposed Deep OC-SORT tracker.",
    "DEEPSORT": "DEEPSORT(max_age=70, n_init=3, max_iou_distance=0.7, max_cosine_distance=0.2, nn_budget=100)\n--\n\n",
    "TRACKTRACK": "TRACKTRACK(det_thresh=0.6, match_thresh=0.7, track_buffer=30, min_hits=3, init_thresh=0.7, tai_thresh=0.55, penalty_low=0.2, reduce_step=0.05)\n--\n\nPython-exposed TrackTrack tracker.",
}

UPDATE_SIGNATURES = {
    "SORT": "($self, detections)",
    "OCSORT": "($self, detections)",
    "BYTETRACK": "($self, output_results)",
    "BOTSORT": "($self, detections, embeddings=..., camera_motion=None)",
    "DEEPOCSORT": "($self, detections, embeddings=..., camera_motion=None)",
    "TRACKTRACK": "($self, detections, embeddings=..., camera_motion=None)",
    "DEEPSORT": "($self, detections, embeddings)",
}

MOTION_ARGS = (
    "Args:\n"
    "    detections (list): List of ([x, y, w, h], score, class_id) tuples.\n"
    "    embeddings (list): Appearance vectors, one per detection. Pass an empty\n"
    "        list to track on motion only.\n"
)
UPDATE_DOC_BODIES = {
    "SORT": "Update the tracker with detections from the current frame.\n\nArgs:\n    detections (list): A list of detections, where each detection is a tuple of\n        ([x, y, w, h], score, class_id).\n\nReturns:",
    "BYTETRACK": "Update the tracker with detections from the current frame.\n\nArgs:\n    output_results (list): A list of detections, where each detection is a tuple of\n        ([x, y, w, h], score, class_id).\n\nReturns:",
    "OCSORT": "Update the tracker with detections from the current frame.\n\nArgs:\n    detections (list): List of ([x, y, w, h], score, class_id) tuples.\n\nReturns:",
    "BOTSORT": "Update the tracker with detections and optional appearance embeddings.\n\n"
    + MOTION_ARGS
    + "    camera_motion (list, optional): Six affine coefficients\n        [a, b, tx, c, d, ty] mapping the previous frame to the current one.\n        Defaults to no camera motion.\n\nReturns:",
    "DEEPOCSORT": "Update the tracker with detections and optional appearance embeddings.\n\n"
    + MOTION_ARGS
    + "    camera_motion (list, optional): Six affine coefficients\n        [a, b, tx, c, d, ty] mapping the previous frame to the current one,\n        for moving-camera footage. Defaults to no camera motion.\n\nReturns:",
    "DEEPSORT": "Update the tracker with detections and embeddings.\n\nArgs:\n    detections (`List[Tuple[List[float], float, int]]`): List of (tlwh, score, class_id).\n    embeddings (`List[List[float]]`): List of appearance embeddings corresponding to detections.\n\nReturns:",
    "TRACKTRACK": "Update the tracker with detections and optional appearance embeddings.\n\nArgs:\n    detections (list): List of ([x, y, w, h], score, class_id) tuples.\n    embeddings (list): Appearance vectors, one per detection, or an empty list\n        to track on motion only.\n    camera_motion (list, optional): Six affine coefficients [a, b, tx, c, d, ty]\n        mapping the previous frame to the current one. Defaults to none.\n\nReturns:",
}

DET = ([10.0, 20.0, 50.0, 100.0], 0.9, 3)


def update_args(name, detections):
    """Positional arguments that make a valid update call for the class."""
    return (detections, [[1.0, 0.0]] * len(detections)) if name == "DEEPSORT" else (detections,)


class TestModule:
    def test_docstring_and_class_order(self):
        assert kestrix.__doc__ == "The Python module for Kestrix."
        assert [k for k in vars(kestrix) if not k.startswith("_")] == ["update_batch"] + CLASS_ORDER + [
            "TrackArrays", "TrackSnapshot", "TENTATIVE", "CONFIRMED", "LOST"
        ]

    def test_version_is_the_package_version(self):
        pyproject = Path(__file__).resolve().parents[2] / "pyproject.toml"
        assert kestrix.__version__ == tomllib.loads(pyproject.read_text())["project"]["version"]

    def test_internal_error_is_not_exported(self):
        assert not hasattr(kestrix, "InternalError")

    @pytest.mark.parametrize("name", CLASS_ORDER)
    def test_class_identity_and_surface(self, name):
        cls = getattr(kestrix, name)
        assert cls.__module__ == "builtins"
        assert cls.__name__ == name and cls.__qualname__ == name
        assert repr(cls) == f"<class 'builtins.{name}'>"
        assert set(dir(cls)) - set(dir(object)) - {"__module__"} == {"update", "update_arrays", "tracks", "reset", "params"}

    @pytest.mark.parametrize("name", CLASS_ORDER)
    def test_class_docstring_and_signature(self, name):
        cls = getattr(kestrix, name)
        doc = CLASS_DOCS[name]
        head, _, body = doc.partition("\n--\n\n")
        assert cls.__text_signature__ == head[len(name):]
        assert cls.__doc__ == body
        assert str(inspect.signature(cls)) == head[len(name):]

    @pytest.mark.parametrize("name", CLASS_ORDER)
    def test_update_docstring(self, name):
        update = getattr(kestrix, name).update
        assert update.__text_signature__ == UPDATE_SIGNATURES[name]
        assert update.__doc__.startswith(UPDATE_DOC_BODIES[name] + "\n")

    def test_inspect_shows_defaults(self):
        assert str(inspect.signature(kestrix.BOTSORT().update)) == (
            "(detections, embeddings=Ellipsis, camera_motion=None)"
        )

    def test_trackers_share_nothing(self):
        a, b = kestrix.SORT(min_hits=1), kestrix.SORT(min_hits=1)
        a.update([DET])
        assert b.update([DET])[0][0] == 1


BINDING_ERRORS = [
    (lambda: kestrix.SORT().update(), "SORT.update() missing 1 required positional argument: 'detections'"),
    (lambda: kestrix.DEEPSORT().update(), "DEEPSORT.update() missing 2 required positional arguments: 'detections' and 'embeddings'"),
    (lambda: kestrix.DEEPSORT().update(embeddings=[]), "DEEPSORT.update() missing 1 required positional argument: 'detections'"),
    (lambda: kestrix.DEEPSORT().update([], [], []), "DEEPSORT.update() takes 2 positional arguments but 3 were given"),
    (lambda: kestrix.SORT().update([], []), "SORT.update() takes 1 positional argument but 2 were given"),
    (lambda: kestrix.SORT(1, 2, 3, 4), "SORT.__new__() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda: kestrix.BOTSORT().update([], [], None, 1), "BOTSORT.update() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: kestrix.SORT().update(dets=[]), "SORT.update() got an unexpected keyword argument 'dets'"),
    (lambda: kestrix.SORT(maxage=1), "SORT.__new__() got an unexpected keyword argument 'maxage'"),
    (lambda: kestrix.BYTETRACK().update(detections=[]), "BYTETRACK.update() got an unexpected keyword argument 'detections'"),
    (lambda: kestrix.SORT().update([], detections=[]), "SORT.update() got multiple values for argument 'detections'"),
    (lambda: kestrix.OCSORT(30, max_age=1), "OCSORT.__new__() got multiple values for argument 'max_age'"),
]


@pytest.mark.parametrize("call,message", BINDING_ERRORS)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IndexLike:
    def __index__(self):
        return 7


CONVERSION_ERRORS = [
    # (detections, exception, exact message or None for the interpreter's wording)
    ("abc", TypeError, None),
    (5, TypeError, "'int' object is not an instance of 'Sequence'"),
    (None, TypeError, "'None' is not an instance of 'Sequence'"),
    ({"a": 1}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    ([[[1, 2, 3, 4], 0.5, 1]], TypeError, "'list' object is not an instance of 'tuple'"),
    ([None], TypeError, "'None' is not an instance of 'tuple'"),
    ([([1, 2, 3, 4], 0.5)], ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ([([1, 2, 3, 4, 5], 0.5, 1)], ValueError, "expected a sequence of length 4 (got 5)"),
    ([(5, 0.5, 1)], TypeError, "'int' object is not an instance of 'Sequence'"),
    ([([1, 2, "x", 4], 0.5, 1)], TypeError, None),
    ([([1, 2, 3, 4], "high", 1)], TypeError, None),
    ([([1, 2, 3, 4], 0.5, 0.0)], TypeError, None),
    ([([1, 2, 3, 4], 0.5, 2**63)], OverflowError, None),
]


@pytest.mark.parametrize("detections,exc,message", CONVERSION_ERRORS)
def test_detection_conversion_errors_name_the_argument(detections, exc, message):
    tracker = kestrix.SORT()
    with pytest.raises(exc) as info:
        tracker.update(detections)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'detections'"]


def test_str_is_refused_where_a_list_is_expected():
    with pytest.raises(TypeError) as info:
        kestrix.SORT().update("abc")
    assert "str" in str(info.value) and "list" in str(info.value)


def test_bytetrack_note_names_its_own_argument():
    with pytest.raises(TypeError) as info:
        kestrix.BYTETRACK().update(output_results=5)
    assert info.value.__notes__ == ["while processing 'output_results'"]


@pytest.mark.parametrize(
    "kwargs,exc,message",
    [
        ({"embeddings": None}, TypeError, "'None' is not an instance of 'Sequence'"),
        ({"embeddings": "ab"}, TypeError, None),
        ({"embeddings": ["ab"]}, TypeError, None),
        ({"embeddings": [3]}, TypeError, "'int' object is not an instance of 'Sequence'"),
        ({"embeddings": [["x"]]}, TypeError, None),
        ({"camera_motion": [1, 0, 0, 0, 1]}, ValueError, "expected a sequence of length 6 (got 5)"),
        ({"camera_motion": 1.0}, TypeError, "'float' object is not an instance of 'Sequence'"),
    ],
)
@pytest.mark.parametrize("name", ["BOTSORT", "DEEPOCSORT", "TRACKTRACK"])
def test_embedding_and_motion_conversion_errors(name, kwargs, exc, message):
    tracker = getattr(kestrix, name)()
    with pytest.raises(exc) as info:
        tracker.update([], **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{next(iter(kwargs))}'"]


def test_detections_are_converted_before_embeddings():
    with pytest.raises(TypeError) as info:
        kestrix.DEEPSORT().update(5, None)
    assert info.value.__notes__ == ["while processing 'detections'"]


@pytest.mark.parametrize(
    "kwargs,exc,note",
    [
        ({"max_age": -1}, OverflowError, "max_age"),
        ({"max_age": 1.5}, TypeError, "max_age"),
        ({"max_age": 2**64}, OverflowError, "max_age"),
        ({"min_hits": "3"}, TypeError, "min_hits"),
        ({"iou_threshold": "x"}, TypeError, "iou_threshold"),
        ({"max_age": -1, "iou_threshold": "x"}, OverflowError, "max_age"),
    ],
)
def test_constructor_conversion_errors(kwargs, exc, note):
    with pytest.raises(exc) as info:
        kestrix.SORT(**kwargs)
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_constructor_accepts_ints_bools_index_and_float_likes():
    kestrix.SORT(max_age=True, min_hits=IndexLike(), iou_threshold=1)
    kestrix.SORT(2**64 - 1, np.int64(3), np.float32(0.5))
    kestrix.DEEPOCSORT(nn_budget=0, inertia=FloatLike(0.3))


class TestValues:
    def test_numbers_of_every_accepted_kind(self):
        tracker = kestrix.SORT(min_hits=1)
        rows = tracker.update([((1, 2, FloatLike(3.0), np.float64(4)), 1, True)])
        assert rows == [(1, [1.0, 2.0, 3.0, 4.0], 1.0, 1, 0)]
        assert type(rows[0]) is tuple and type(rows[0][1]) is list

    def test_numpy_arrays_and_scalars(self):
        tracker = kestrix.SORT(min_hits=1)
        box = np.array([10, 20, 30, 40], dtype=np.float32)
        rows = tracker.update([(box, np.float32(0.75), np.int64(-2))])
        assert rows == [(1, [10.0, 20.0, 30.0, 40.0], 0.75, -2, 0)]

    def test_tuple_subclass_detection_and_index_like_class(self):
        class Det(tuple):
            pass

        rows = kestrix.SORT(min_hits=1).update([Det(([0, 0, 5, 5], 0.5, IndexLike()))])
        assert rows[0][3] == 7

    def test_values_pass_through_single_precision(self):
        rows = kestrix.SORT(min_hits=1).update([([0.1, 0, 1e40, 1], 0.1, -(2**63))])
        assert rows[0][1][0] == 0.10000000149011612
        assert rows[0][1][2] == float("inf")
        assert rows[0][2] == 0.10000000149011612
        assert rows[0][3] == -(2**63)

    def test_any_sequence_of_detections(self):
        dets = (([0, 0, 5, 5], 0.5, 1),)
        assert kestrix.SORT(min_hits=1).update(dets)[0][4] == 0
        assert kestrix.SORT(min_hits=1).update(ListLike(list(dets)))[0][4] == 0


class ListLike:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class TestReentryAndMutation:
    def test_reentry_is_refused_and_the_tracker_stays_usable(self):
        tracker = kestrix.SORT(min_hits=1)
        seen = []

        class Reenter:
            def __float__(self):
                try:
                    tracker.update([])
                except RuntimeError as e:
                    seen.append(str(e))
                return 1.0

        tracker.update([([0, 0, Reenter(), 5], 0.5, 1)])
        assert seen == ["Already borrowed"]
        assert tracker.update([([0, 0, 1, 5], 0.5, 1)])[0][0] == 1

    def test_reentry_error_propagates_with_note(self):
        tracker = kestrix.SORT()

        class Reenter:
            def __float__(self):
                tracker.update([])
                return 1.0

        with pytest.raises(RuntimeError) as info:
            tracker.update([([0, 0, Reenter(), 5], 0.5, 1)])
        assert str(info.value) == "Already borrowed"
        assert info.value.__notes__ == ["while processing 'detections'"]
        assert tracker.update([]) == []

    def test_list_mutated_during_conversion(self):
        detections = []
        box = [0, 0, 5, 5]

        class Clear:
            def __float__(self):
                detections.clear()
                box.clear()
                return 0.5

        detections.extend([(box, Clear(), 1), ([1, 1, 5, 5], 0.5, 2)])
        rows = kestrix.SORT(min_hits=1).update(detections)
        assert rows == [(1, [0.0, 0.0, 5.0, 5.0], 0.5, 1, 0)]

    def test_box_shrinking_during_conversion_raises(self):
        box = [0, 0, 5, 5]

        class Shrink:
            def __float__(self):
                box.clear()
                return 0.0

        box[0] = Shrink()
        with pytest.raises(IndexError):
            kestrix.SORT().update([(box, 0.5, 1)])

    def test_embedding_list_mutated_during_conversion(self):
        embeddings = []

        class Clear:
            def __float__(self):
                embeddings.clear()
                return 1.0

        embeddings.extend([[Clear(), 2.0], [3.0]])
        # The outer list is read as its iterator would: after the first
        # embedding it is empty, so one embedding meets no detections.
        with pytest.raises(ValueError, match="^Number of detections and embeddings must match$"):
            kestrix.BOTSORT().update([], embeddings)


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_empty_frame_gives_empty_list(name):
    tracker = getattr(kestrix, name)()
    args = ([], []) if name == "DEEPSORT" else ([],)
    assert tracker.update(*args) == []


def test_failed_call_leaves_tracker_unchanged():
    frames = [[([0, 0, 10, 10], 0.9, 1)], [([1, 1, 10, 10], 0.9, 1)], [([2, 2, 10, 10], 0.9, 1)]]
    reference, tracker = kestrix.SORT(), kestrix.SORT()
    for frame in frames[:2]:
        reference.update(frame)
        tracker.update(frame)
    with pytest.raises(ValueError):
        tracker.update([([2, 2, 10, 10], 0.9, 1), ([1, 2], 0.5, 1)])
    assert tracker.update(frames[2]) == reference.update(frames[2])


def _stub_signatures():
    import ast
    from pathlib import Path

    # The stub of the source tree, or, where the tests run without one (against an
    # installed wheel), the stub installed beside the module.
    stub = Path(__file__).resolve().parents[2] / "kestrix.pyi"
    if not stub.exists():
        stub = Path(kestrix.__file__).with_name("kestrix.pyi")
    tree = ast.parse(stub.read_text())
    out = {}
    for cls in (n for n in tree.body if isinstance(n, ast.ClassDef)):
        for fn in (n for n in cls.body if isinstance(n, ast.FunctionDef)):
            args = fn.args.args[1:]
            defaults = [None] * (len(args) - len(fn.args.defaults)) + list(fn.args.defaults)
            out[cls.name, fn.name] = [
                (a.arg, None if d is None else ast.unparse(d)) for a, d in zip(args, defaults)
            ]
    return out


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_type_stub_matches_the_classes(name):
    stubs = _stub_signatures()
    cls = getattr(kestrix, name)
    tracker = cls()
    for method, sig in (
        ("__new__", inspect.signature(cls)),
        ("update", inspect.signature(tracker.update)),
        ("update_arrays", inspect.signature(tracker.update_arrays)),
        ("tracks", inspect.signature(tracker.tracks)),
    ):
        real = [
            (p.name, None if p.default is p.empty else ("..." if p.default is Ellipsis else repr(p.default)))
            for p in sig.parameters.values()
        ]
        assert stubs[name, method] == real


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_numpy_embeddings_read_like_lists(dtype):
    rng = np.random.default_rng(0)
    emb = rng.standard_normal((6, 9)).astype(dtype)
    dets = [([i * 3.0, i * 2.0, 10.0, 10.0], 0.9, 0) for i in range(6)]
    a, b = kestrix.DEEPSORT(n_init=1), kestrix.DEEPSORT(n_init=1)
    for f in range(3):
        shifted = [([x + f, y, w, h], s, c) for (x, y, w, h), s, c in dets]
        views = emb[:, ::2] if f == 2 else emb  # strided rows too
        assert a.update(shifted, views) == b.update(shifted, [[float(v) for v in e] for e in views])
