"""Peers side by side, parameter search and tracks drawn on frames (kestrix_tools.peers, .tune, .render)."""

import importlib.util
import json
import sys
import types
from collections import namedtuple
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

pytestmark = pytest.mark.skipif(
    any(importlib.util.find_spec(m) is None for m in ("trackeval", "tqdm", "PIL")),
    reason="the eval extra (trackeval, tqdm, matplotlib) is not installed",
)
needs_optuna = pytest.mark.skipif(importlib.util.find_spec("optuna") is None, reason="the tune extra is not installed")
needs_imageio = pytest.mark.skipif(
    any(importlib.util.find_spec(m) is None for m in ("imageio", "imageio_ffmpeg")),
    reason="the render extra is not installed",
)

SEQINFO = "[Sequence]\nname={name}\nimDir=img1\nframeRate=25\nseqLength={frames}\nimWidth=900\nimHeight=200\n"


def write_sequence(folder: Path, objects: int, frames: int, score: float) -> None:
    """Objects side by side walking right; the detections are exactly the ground truth, always in id order."""
    folder.mkdir(parents=True)
    (folder / "seqinfo.ini").write_text(SEQINFO.format(name=folder.name, frames=frames))
    gt, det = [], []
    for t in range(1, frames + 1):
        for i in range(objects):
            box = [60.0 * i + 2 * t, 10.0 + 5 * i, 40.0, 80.0]
            gt.append([t, i + 1, *box, 1, -1, -1, -1])
            det.append([t, -1, *box, score, -1, -1, -1])
    np.savetxt(folder / "gt.txt", gt, delimiter=",", fmt="%g")
    np.savetxt(folder / "det.txt", det, delimiter=",", fmt="%g")


Result = namedtuple("Result", "track_ids boxes scores class_ids det_indices")


class Echo:
    """Stand-in tracker: detection i of a frame is track i + 1; `swap_from` swaps tracks 1 and 2 from that frame on."""

    swap_from = None

    def __init__(self, *args, **kwargs):
        self.frame = 0

    def ids(self, n):
        self.frame += 1
        ids = list(range(1, n + 1))
        if self.swap_from and self.frame >= self.swap_from and n >= 2:
            ids[0], ids[1] = 2, 1
        return ids

    def update(self, detections, embeddings=None, camera_motion=None):
        return [(tid, list(b), s, c, i) for tid, (i, (b, s, c)) in zip(self.ids(len(detections)), enumerate(detections))]

    def update_arrays(self, boxes, scores, class_ids=None, embeddings=None, camera_motion=None):
        n = len(boxes)
        return Result(np.array(self.ids(n)), np.asarray(boxes, float), np.asarray(scores, float),
                      np.zeros(n, np.int64), np.arange(n))


def fake_kestrix(cls):
    mod = types.ModuleType("kestrix")
    for name in ("SORT", "BYTETRACK", "OCSORT", "BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK"):
        setattr(mod, name, cls)
    return mod


@pytest.fixture
def two_walkers(tmp_path):
    write_sequence(tmp_path / "data" / "PAIR", objects=2, frames=4, score=0.9)
    from kestrix_tools.evaluate import sequence_sources

    return sequence_sources([tmp_path / "data"])


# ---- peers ---------------------------------------------------------------------------


def ioutrack_style_peer(swap_from):
    """A peer in ioutrack's own format ([x1, y1, x2, y2, score] in, [x1, y1, x2, y2, id] out), through
    the real conversion code, with a stand-in package."""
    from kestrix_tools import peers

    class Sort:
        def __init__(self, **kwargs):
            self.echo = Echo()
            self.echo.swap_from = swap_from

        def update(self, boxes):
            ids = self.echo.ids(len(boxes))
            return np.column_stack([boxes[:, :4], ids]) if len(boxes) else np.zeros((0, 5))

    peer = peers.Peer("ioutrack Sort", "SORT", "numpy", **peers._ioutrack("Sort"), matched=lambda p: {})
    return peer, types.SimpleNamespace(Sort=Sort)


@pytest.mark.parametrize("swap_from, expected", [(None, (100.0, 100.0, 100.0, 0)), (3, (None, 75.0, 50.0, 2))])
@pytest.mark.parametrize("producer", ["kestrix lists", "kestrix arrays", "peer"])
def test_peers_and_kestrix_are_scored_alike(producer, swap_from, expected, two_walkers, tmp_path, monkeypatch):
    from kestrix_tools.evaluate import Contender, evaluate_sources, kestrix_contender

    class Tracker(Echo):
        pass

    Tracker.swap_from = swap_from
    monkeypatch.setitem(sys.modules, "kestrix", fake_kestrix(Tracker))
    if producer == "peer":
        peer, package = ioutrack_style_peer(swap_from)
        monkeypatch.setitem(sys.modules, "ioutrack", package)
        contender = Contender("peer", lambda frames, bar: peer.run(frames, {}, bar), "SORT")
    else:
        contender = kestrix_contender("SORT", arrays=producer == "kestrix arrays")
    report = evaluate_sources(two_walkers, [contender], tmp_path / "out", progress=False)
    m = report.outcomes[contender.label]["PAIR"].metrics
    hota, mota, idf1, idsw = expected
    assert (m["MOTA"], m["IDF1"], m["IDSW"]) == (pytest.approx(mota), pytest.approx(idf1), idsw)
    if hota is not None:
        assert m["HOTA"] == pytest.approx(hota)
    else:
        assert 50 < m["HOTA"] < 100


def test_missing_peer_is_listed_and_the_rest_still_run(tmp_path, monkeypatch, capsys):
    from kestrix_tools import evaluate, peers

    write_sequence(tmp_path / "data" / "ROW", objects=3, frames=6, score=0.9)
    monkeypatch.setitem(sys.modules, "kestrix", fake_kestrix(Echo))
    peer, package = ioutrack_style_peer(None)
    monkeypatch.setitem(sys.modules, "ioutrack", package)
    ghost = peers.Peer("ghost Sort", "SORT", "no-such-distribution-kx", **peers._ioutrack("Sort"), matched=lambda p: {})
    monkeypatch.setattr(peers, "PEERS", [ghost, peer])
    out = tmp_path / "out"
    evaluate.main([str(tmp_path / "data"), "--trackers", "SORT", "--peers", "--out", str(out), "--no-progress"])
    printed = capsys.readouterr().out
    summary = json.loads((out / "summary.json").read_text())["combined"]
    assert summary["ghost Sort (defaults)"]["status"] == summary["ghost Sort (matched)"]["status"] == "not installed"
    assert summary["ioutrack Sort (matched)"]["HOTA"] == pytest.approx(100) == summary["SORT"]["HOTA"]
    assert "HOTA per sequence" not in printed  # one sequence
    assert "reports a track in frame 1" in printed and "ghost Sort: not installed" in printed


def test_probe_tells_first_frame_and_box_source():
    from kestrix_tools.peers import behaviour, probe_frames
    from kestrix_tools.runner import Run

    frames = probe_frames()
    boxes = [f.arrays.boxes for f in frames]
    on_detections = [(t + 1, 1, *boxes[t][0], 0.9) for t in range(5)]
    late_and_smoothed = [(t + 1, 1, *(boxes[t][0] + [0.7, 0, 0, 0]), 0.9) for t in range(2, 5)]
    assert behaviour(Run(on_detections, 1.0, 5), frames) == {"first_frame": True, "box": "detection"}
    assert behaviour(Run(late_and_smoothed, 1.0, 5), frames) == {"first_frame": False, "box": "filter"}
    assert behaviour(Run([], 1.0, 5), frames) == {"first_frame": False, "box": "-"}


@pytest.mark.skipif(
    any(importlib.util.find_spec(m) is None for m in ("trackers", "ioutrack")), reason="peers not installed"
)
def test_installed_peers_run_on_a_generated_scene():
    from kestrix_tools.peers import PEERS, probe_peer
    from kestrix_tools.scene import generate
    from kestrix_tools.sources import scene_source

    src = scene_source(generate(objects=8, frames=12, seed=2))
    for peer in PEERS:
        for variant in ("defaults", "matched"):
            kwargs = peer.kwargs(variant, {"max_age": 30, "min_hits": 3, "iou_threshold": 0.3, "delta_t": 3,
                                           "inertia": 0.2, "track_thresh": 0.5, "track_buffer": 30,
                                           "match_thresh": 0.8, "det_thresh": 0.6, "second_match_thresh": 0.5})
            run = peer.run(src.inputs, kwargs)
            assert run.frames == 12 and run.rows, peer.label
            assert all(r[1] >= 1 and r[4] > 0 and r[5] > 0 for r in run.rows)
    # the capability notes the report prints
    assert probe_peer(PEERS[1]) == {"first_frame": True, "box": "filter"}  # ioutrack Sort
    assert probe_peer(PEERS[0]) == {"first_frame": False, "box": "detection"}  # trackers SORTTracker


# ---- parameter search -------------------------------------------------------------------

PLANTED = {"max_age": 7, "min_hits": 2}
OBJECTS = 14


class Planted(Echo):
    """Reports fewer of the (perfectly tracked) objects the further its parameters are from PLANTED;
    keeps every instance to show which detections it was given."""

    made = []

    def __init__(self, max_age=1, min_hits=3, iou_threshold=0.3):
        super().__init__()
        self.params = {"max_age": max_age, "min_hits": min_hits, "iou_threshold": iou_threshold}
        miss = abs(max_age - PLANTED["max_age"]) + 2 * abs(min_hits - PLANTED["min_hits"])
        self.keep = max(1, OBJECTS - miss)
        self.scores = set()
        Planted.made.append(self)

    def update(self, detections, embeddings=None, camera_motion=None):
        self.scores.update(round(s, 3) for _, s, _ in detections)
        return super().update(detections)[: self.keep]

    def update_arrays(self, boxes, scores, class_ids=None, embeddings=None, camera_motion=None):
        self.scores.update(np.round(np.asarray(scores, float), 3).tolist())
        r = super().update_arrays(boxes, scores)
        return Result(*(a[: self.keep] for a in r))


@pytest.fixture
def planted(tmp_path, monkeypatch):
    # the held-out sequence is told apart by its detection scores
    for name, score in (("SEQ-A", 0.9), ("SEQ-B", 0.8), ("SEQ-C", 0.5)):
        write_sequence(tmp_path / "data" / name, objects=OBJECTS, frames=8, score=score)
    Planted.made = []
    monkeypatch.setitem(sys.modules, "kestrix", fake_kestrix(Planted))
    return tmp_path


def tune_args(root, trials, jobs=1):
    return ["SORT", str(root / "data"), "--holdout", "SEQ-C", "--trials", str(trials), "--jobs", str(jobs),
            "--param", "max_age=1:12", "min_hits=1:4", "--fix", "iou_threshold=0.5",
            "--storage", str(root / "study.db"), "--out", str(root / "out"), "--no-progress"]


@needs_optuna
def test_search_finds_planted_optimum_and_scores_holdout_apart(planted, capsys):
    from kestrix_tools import tune

    tune.main(tune_args(planted, trials=30))
    printed = capsys.readouterr().out
    result = json.loads((planted / "out" / "SORT.json").read_text())
    assert result["tuned"] == {"max_age": 7, "min_hits": 2, "iou_threshold": 0.5}
    assert result["defaults"] == {"max_age": 1, "min_hits": 3, "iou_threshold": 0.3}
    assert "kestrix.SORT(max_age=7, min_hits=2, iou_threshold=0.5)" in printed
    assert result["search"]["sequences"] == ["SEQ-A", "SEQ-B"] and result["holdout"]["sequences"] == ["SEQ-C"]
    assert result["search"]["tuned"]["HOTA"] == pytest.approx(100)
    assert result["search"]["defaults"]["HOTA"] < 90
    # only the two final scorings ever saw the held-out sequence
    saw_holdout = [t.params for t in Planted.made if 0.5 in t.scores]
    assert saw_holdout == [result["defaults"], result["tuned"]]
    assert all(t.scores <= {0.9, 0.8} for t in Planted.made if t.params not in saw_holdout)
    assert result["holdout"]["tuned"]["HOTA"] == pytest.approx(100)
    assert result["holdout"]["defaults"]["HOTA"] == pytest.approx(result["search"]["defaults"]["HOTA"])  # same loss


@needs_optuna
def test_search_resumes_its_study_in_parallel_workers(planted):
    from kestrix_tools import tune

    tune.main(tune_args(planted, trials=4))
    first = json.loads((planted / "out" / "SORT.json").read_text())
    tune.main(tune_args(planted, trials=9, jobs=2))
    again = json.loads((planted / "out" / "SORT.json").read_text())
    assert (first["trials"], again["trials"]) == (4, 9)  # grew to 9 trials in all, not 4 + 9
    assert first["study"] == again["study"]


@needs_optuna
@pytest.mark.parametrize(
    "args, message",
    [
        (["--holdout", "NOPE"], "unknown sequences: NOPE"),
        (["--holdout", "SEQ-A", "SEQ-B", "SEQ-C"], "every sequence is held out"),
        (["--param", "max_age=3"], "name=low:high"),
        (["--fix", "speed=3"], "no parameter 'speed'"),
        (["--fix", "max_age=3", "min_hits=2", "iou_threshold=0.2"], "nothing to search"),
    ],
)
def test_search_refuses_bad_arguments(planted, args, message, capsys):
    from kestrix_tools import tune

    with pytest.raises(SystemExit):
        tune.main(["SORT", str(planted / "data"), "--storage", str(planted / "s.db"), *args])
    assert message in capsys.readouterr().err


# ---- tracks on frames ---------------------------------------------------------------------


def test_boxes_are_drawn_where_the_rows_put_them():
    from kestrix_tools.render import BACKGROUND, TITLE_HEIGHT, colour, render_frame

    background = np.full((120, 200, 3), BACKGROUND, np.uint8)
    rows_a = {3: np.array([[3, 5, 20, 30, 40, 60, -1, -1, -1, -1], [3, 9, 120, 40, 30, 50, -1, -1, -1, -1]])}
    rows_b = {3: np.array([[3, 9, 60, 30, 40, 60, -1, -1, -1, -1]]), 4: np.array([[4, 1, 0, 0, 10, 10]])}
    picture, origins = render_frame(background, {"A": rows_a, "B": rows_b}, 3, scale=1.0)
    assert origins[0] == (0, TITLE_HEIGHT) and origins[1][1] == TITLE_HEIGHT and origins[1][0] >= 200

    def at(panel, x, y):
        ox, oy = origins[panel]
        return tuple(picture[oy + y, ox + x])

    # panel A, id 5 at (20, 30, 40, 60): left, right, top-middle and bottom-middle edges
    for x, y in ((20, 60), (60, 60), (40, 30), (40, 90), (21, 70)):
        assert at(0, x, y) == colour(5), (x, y)
    for x, y in ((40, 60), (18, 60), (62, 60), (40, 92)):  # inside, and just outside
        assert at(0, x, y) == BACKGROUND, (x, y)
    assert at(0, 120, 65) == colour(9) == at(1, 60, 60)  # same id, same colour in every panel
    assert at(1, 20, 60) == BACKGROUND  # panel B has no id 5 and draws frame 3 only
    assert colour(5) != colour(9) and colour(5) == colour(5)


def test_predicted_boxes_are_drawn_dashed_under_the_rows():
    from kestrix_tools.render import BACKGROUND, colour, render_frame

    background = np.full((120, 200, 3), BACKGROUND, np.uint8)
    rows = {3: np.array([[3, 9, 120, 40, 30, 50]])}
    predicted = {3: np.array([[3, 5, 20, 30, 40, 60], [3, 9, 110, 40, 30, 50]])}
    picture, origins = render_frame(background, {"A": rows}, 3, scale=1.0, predicted={"A": predicted})
    ox, oy = origins[0]

    def at(x, y):
        return tuple(picture[oy + y, ox + x])

    # id 5's top edge from x = 20: dashes of 6 pixels, gaps of 6; no label above it
    assert [at(x, 30) == colour(5) for x in (21, 24, 29, 30, 34, 37, 42)] == [True, True, False, False, True, True, False]
    assert at(40, 60) == at(23, 24) == BACKGROUND  # inside, and where a label would be
    assert at(120, 65) == colour(9) and at(110, 41) == colour(9)  # the row over its own prediction


def test_predictions_are_the_lost_tracks_of_each_frame():
    from kestrix_tools.render import run_with_predictions
    from kestrix_tools.runner import frame_input, run_tracker

    still = [[10.0, 20.0, 40.0, 80.0], [200.0, 20.0, 40.0, 80.0]]
    frames = [frame_input(still[: 1 if t == 3 else 2], [0.9] * (1 if t == 3 else 2), [0] * (1 if t == 3 else 2))
              for t in range(5)]
    run, predicted = run_with_predictions("BYTETRACK", frames)
    assert predicted == [(4, 2, 200.0, 20.0, 40.0, 80.0)]  # frame 4 (from 1): object 2 unseen, predicted still
    assert run.rows == run_tracker("BYTETRACK", frames, arrays=True).rows


@needs_imageio
@pytest.mark.parametrize("fmt", ["gif", "mp4"])
def test_render_writes_video_and_a_still_of_the_rows(fmt, tmp_path):
    import imageio.v3 as iio

    from kestrix_tools import render
    from kestrix_tools.motio import read_results

    render.main(["--objects", "4", "--frames", "12", "--trackers", "SORT", "--format", fmt, "--still", "9",
                 "--scale", "0.5", "--out", str(tmp_path)])
    video = iio.imread(tmp_path / f"tracks.{fmt}", index=None)
    still = iio.imread(tmp_path / "still.png")[..., :3]
    assert len(video) == 12 and video.shape[1:3] == still.shape[:2]
    rows = read_results(tmp_path / "SORT.txt")
    rows = rows[rows[:, 0] == 9]
    assert len(rows)
    # a box edge that no other box or label touches has its id's colour
    checked = 0
    for r in rows:
        x, y, w, h = r[2:6] * 0.5
        others = [o[2:6] * 0.5 for o in rows if o[1] != r[1]]
        px, py = round(x), round(y + h / 2)
        if 0 <= px < still.shape[1] and 0 < py < still.shape[0] - render.TITLE_HEIGHT and not any(
            ox - 2 <= px <= ox + ow + 2 and oy - 16 <= py <= oy + oh + 2 for ox, oy, ow, oh in others
        ):
            assert tuple(still[render.TITLE_HEIGHT + py, px]) == render.colour(int(r[1]))
            checked += 1
    assert checked


# ---- kestrix fed arrays -------------------------------------------------------------------


@pytest.mark.parametrize("appearance", [True, False])
def test_array_feed_gives_the_rows_of_the_list_feed(appearance):
    kestrix = pytest.importorskip("kestrix")
    if not hasattr(kestrix.SORT, "update_arrays"):
        pytest.skip("kestrix without update_arrays")
    from kestrix_tools.runner import TRACKERS, frame_input, run_tracker
    from kestrix_tools.scene import generate

    scene = generate(objects=12, frames=25, seed=4, camera_motion=True)
    frames = [
        frame_input(f.det_boxes, f.det_scores, f.det_classes, f.embeddings if appearance else None, f.camera_motion)
        for f in scene.frames
    ]
    for name in TRACKERS:
        lists, arrays = (run_tracker(name, frames, arrays=a).rows for a in (False, True))
        assert lists == arrays and len(lists) > 50, name
