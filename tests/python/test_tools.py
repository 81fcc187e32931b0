"""Smoke tests of the scene generator, the evaluation tool and the benchmark (kestrix_tools and bench/)."""

import importlib.util
import json
import sys
import time
import types
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from kestrix_tools.scene import SceneConfig, SceneGenerator, generate  # noqa: E402


def iou(a, b):
    ax2, ay2, bx2, by2 = a[0] + a[2], a[1] + a[3], b[0] + b[2], b[1] + b[3]
    inter = max(0.0, min(ax2, bx2) - max(a[0], b[0])) * max(0.0, min(ay2, by2) - max(a[1], b[1]))
    return inter / (a[2] * a[3] + b[2] * b[3] - inter)


# ---- scene generator ------------------------------------------------------------


@pytest.fixture(scope="module")
def scene():
    return generate(objects=30, frames=60, seed=3, camera_motion=True)


def test_same_seed_same_scene_other_seed_other_scene():
    a, b = generate(objects=20, frames=5, seed=1), generate(objects=20, frames=5, seed=1)
    c = generate(objects=20, frames=5, seed=2)
    for fa, fb in zip(a.frames, b.frames):
        for field in ("gt_ids", "gt_boxes", "det_boxes", "det_scores", "embeddings", "det_gt_ids"):
            np.testing.assert_array_equal(getattr(fa, field), getattr(fb, field))
    assert not np.array_equal(a.frames[-1].det_boxes, c.frames[-1].det_boxes)


@pytest.mark.parametrize("objects", [10, 10_000])
def test_every_frame_holds_the_requested_objects(objects):
    s = generate(objects=objects, frames=2, seed=0)
    for f in s.frames:
        assert len(f.gt_ids) == objects == len(np.unique(f.gt_ids))
        assert f.det_boxes.shape == (len(f.det_scores), 4)
        assert f.embeddings.shape == (len(f.det_scores), 64)


def test_detections_come_from_ground_truth(scene):
    for f in scene.frames:
        gt = dict(zip(f.gt_ids.tolist(), f.gt_boxes))
        assert set(f.det_gt_ids.tolist()) <= set(gt) | {0}
        for box, owner in zip(f.det_boxes, f.det_gt_ids):
            if owner:
                assert iou(box, gt[owner]) > 0.4  # jittered, never displaced
        assert np.all((f.gt_visibility >= 0) & (f.gt_visibility <= 1))
    dets = np.concatenate([f.det_gt_ids for f in scene.frames])
    scores = np.concatenate([f.det_scores for f in scene.frames])
    vis = np.concatenate([f.gt_visibility for f in scene.frames])
    gt_rows = sum(len(f.gt_ids) for f in scene.frames)
    assert 0 < (dets == 0).sum() < 0.2 * len(dets)  # some false positives
    assert 0.5 * gt_rows < (dets > 0).sum() < gt_rows  # some misses
    assert (scores < 0.5).sum() > 0.1 * len(scores) and (scores > 0.7).sum() > 0.3 * len(scores)
    assert np.all((scores > 0) & (scores <= 1))
    assert (vis < 0.5).any()  # objects hide each other


def test_objects_enter_and_leave(scene):
    first, last = set(scene.frames[0].gt_ids.tolist()), set(scene.frames[-1].gt_ids.tolist())
    assert first - last and last - first


def test_embeddings_identify_objects(scene):
    a, b = scene.frames[10], scene.frames[11]
    ea = {i: e for i, e in zip(a.det_gt_ids, a.embeddings) if i}
    hits = total = 0
    for i, e in zip(b.det_gt_ids, b.embeddings):
        if i and i in ea:
            sims = {j: float(e @ v) for j, v in ea.items()}
            hits += max(sims, key=sims.get) == i
            total += 1
    assert np.allclose(np.linalg.norm(b.embeddings, axis=1), 1.0, atol=1e-5)
    assert total > 10 and hits / total > 0.8


def test_camera_motion_maps_previous_positions():
    s = generate(objects=15, frames=6, seed=4, camera_motion=True, speed=0.0)
    assert s.frames[0].camera_motion is None
    for prev, cur in zip(s.frames, s.frames[1:]):
        a, b, tx, c, d, ty = cur.camera_motion
        assert (a, b, c, d) != (1.0, 0.0, 0.0, 1.0)
        centres = dict(zip(prev.gt_ids.tolist(), prev.gt_boxes[:, :2] + prev.gt_boxes[:, 2:] / 2))
        for tid, box in zip(cur.gt_ids.tolist(), cur.gt_boxes):
            if tid in centres:
                x, y = centres[tid]
                np.testing.assert_allclose(box[:2] + box[2:] / 2, [a * x + b * y + tx, c * x + d * y + ty], atol=1e-6)
    assert all(f.camera_motion is None for f in generate(objects=5, frames=3).frames)


def test_visibility_of_a_box_half_hidden_by_a_nearer_one():
    gen = SceneGenerator(SceneConfig(objects=10, box_height=60))
    # the second box is lower in the picture, so nearer; it covers the left half of the first
    boxes = np.array([[100.0, 100.0, 40.0, 80.0], [100.0, 110.0, 20.0, 80.0], [300.0, 100.0, 40.0, 80.0]])
    vis = gen._visibility(boxes)
    assert vis[0] == pytest.approx(0.5, abs=0.1)
    assert vis[1] == pytest.approx(1.0) and vis[2] == pytest.approx(1.0)


# ---- MOT files and scoring --------------------------------------------------------

needs_eval = pytest.mark.skipif(
    any(importlib.util.find_spec(m) is None for m in ("trackeval", "tqdm", "matplotlib")),
    reason="the eval extra (trackeval, tqdm, matplotlib) is not installed",
)

from kestrix_tools import scoring  # noqa: E402
from kestrix_tools.motio import find_sequences, load_sequence, read_results, write_results  # noqa: E402
from kestrix_tools.sources import scene_gt_rows  # noqa: E402

SEQINFO = "[Sequence]\nname={name}\nimDir=img1\nframeRate=25\nseqLength={frames}\nimWidth=640\nimHeight=480\nimExt=.jpg\n"


def write_sequence(folder: Path, scene, flat: bool):
    """A generated scene as MOTChallenge files, in the flat or the det/, gt/ layout."""
    folder.mkdir(parents=True)
    (folder / "seqinfo.ini").write_text(SEQINFO.format(name=folder.name, frames=len(scene.frames)))
    det_dir, gt_dir = (folder, folder) if flat else (folder / "det", folder / "gt")
    det_dir.mkdir(exist_ok=True)
    gt_dir.mkdir(exist_ok=True)
    with (det_dir / "det.txt").open("w") as out:
        for f in scene.frames:
            for (x, y, w, h), s in zip(f.det_boxes, f.det_scores):
                out.write(f"{f.index},-1,{x:.3f},{y:.3f},{w:.3f},{h:.3f},{s:.4f}\n")
    np.savetxt(gt_dir / "gt.txt", scene_gt_rows(scene), fmt="%.3f", delimiter=",")


@pytest.fixture(scope="module")
def tiny():
    return generate(objects=8, frames=25, seed=5)


@pytest.fixture
def data_root(tmp_path, tiny):
    write_sequence(tmp_path / "data" / "SEQ-A", tiny, flat=True)
    write_sequence(tmp_path / "data" / "SEQ-B", tiny, flat=False)
    return tmp_path / "data"


def test_both_folder_layouts_load(data_root, tiny):
    folders = find_sequences(data_root)
    assert [p.name for p in folders] == ["SEQ-A", "SEQ-B"]
    a, b = (load_sequence(p) for p in folders)
    np.testing.assert_allclose(a.det, b.det)
    assert (a.frames, a.fps, a.width) == (25, 25.0, 640)
    assert len(a.det) == sum(len(f.det_boxes) for f in tiny.frames)
    assert find_sequences(data_root / "SEQ-B") == [data_root / "SEQ-B"]


def test_result_file_is_mot_format(tmp_path):
    path = tmp_path / "r" / "x.txt"
    write_results(path, [(1, 7, 10.0, 20.5, 30.25, 40.0, 0.9), (2, 7, 11.0, 21.0, 30.0, 40.0, 0.8)])
    lines = path.read_text().splitlines()
    assert lines[0] == "1,7,10.00,20.50,30.25,40.00,0.9000,-1,-1,-1"
    assert read_results(path).shape == (2, 10)


def _steps(gt_rows, result_rows, frames):
    return scoring.mot_timesteps(np.asarray(gt_rows, float), np.asarray(result_rows, float).reshape(-1, 10), frames)


@needs_eval
def test_perfect_output_scores_full_marks(tiny):
    gt = scene_gt_rows(tiny)
    m = scoring.summary(scoring.evaluate(_steps(gt, gt, len(tiny.frames))))
    assert m["MOTA"] == pytest.approx(100) and m["HOTA"] == pytest.approx(100) and m["IDF1"] == pytest.approx(100)
    assert m["IDSW"] == 0 and m["FP"] == 0 and m["FN"] == 0


@needs_eval
def test_swapped_identities_count_as_switches():
    # two objects over 4 frames; the tracker swaps their ids from frame 3 on
    gt, res = [], []
    for t in range(1, 5):
        for gid, x in ((1, 0.0), (2, 200.0)):
            gt.append([t, gid, x, 0, 50, 100, 1, -1, -1, -1])
            res.append([t, gid if t < 3 else 3 - gid, x, 0, 50, 100, 1, -1, -1, -1])
    m = scoring.summary(scoring.evaluate(_steps(gt, res, 4)))
    assert m["IDSW"] == 2 and m["MOTA"] == pytest.approx(75.0) and m["IDF1"] == pytest.approx(50.0)


@needs_eval
def test_mot17_rules_ignore_distractors_and_flag_zero():
    # frame 1: a scored pedestrian, a static person (class 7), a pedestrian with flag 0
    gt = [[1, 1, 0, 0, 50, 100, 1, 1, 1.0], [1, 2, 200, 0, 50, 100, 0, 7, 1.0], [1, 3, 400, 0, 50, 100, 0, 1, 1.0]]
    res = [[1, 10, 0, 0, 50, 100, 1, -1, -1, -1], [1, 11, 200, 0, 50, 100, 1, -1, -1, -1]]
    m = scoring.summary(scoring.evaluate(_steps(gt, res, 1)))
    assert (m["FP"], m["FN"], m["MOTA"]) == (0, 0, pytest.approx(100))


# ---- evaluation tool and demo ---------------------------------------------------------


def fake_kestrix(working=("SORT",)):
    """A stand-in module: the classes named echo each detection as its own track, the rest raise."""
    mod = types.ModuleType("kestrix")
    for name in ("SORT", "BYTETRACK", "OCSORT", "BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK"):

        class Tracker:
            works = name in working

            def __init__(self, *args, **kwargs):
                self.frame = 0

            def update(self, detections, embeddings=None, camera_motion=None):
                if not self.works:
                    raise RuntimeError("broken")
                self.frame += 1
                return [(1000 * self.frame + i, list(b), s, c, i) for i, (b, s, c) in enumerate(detections)]

        setattr(mod, name, Tracker)
    return mod


@pytest.fixture
def kestrix_module(monkeypatch):
    """The real module when it is built, else the stand-in."""
    try:
        import kestrix  # noqa: F401

        return "real"
    except ImportError:
        monkeypatch.setitem(sys.modules, "kestrix", fake_kestrix())
        return "fake"


@needs_eval
def test_evaluation_reports_a_failing_tracker_and_scores_the_rest(tmp_path, data_root, monkeypatch, capsys):
    from kestrix_tools import evaluate

    monkeypatch.setitem(sys.modules, "kestrix", fake_kestrix(working=("SORT",)))
    out = tmp_path / "out"
    evaluate.main([str(data_root), "--trackers", "SORT", "DEEPSORT", "--out", str(out), "--no-progress"])
    printed = capsys.readouterr().out
    assert "error: RuntimeError: broken" in printed and "HOTA per sequence" in printed
    summary = json.loads((out / "summary.json").read_text())
    assert summary["results"]["DEEPSORT"]["SEQ-A"]["status"] == "error: RuntimeError: broken"
    sort = summary["results"]["SORT"]["SEQ-A"]
    # every detection becomes a one-frame track: detection-level hits, no association at all
    assert sort["status"] == "ok" and sort["FP"] > 0 and sort["AssA"] < 20
    rows = read_results(out / "SORT" / "SEQ-B.txt")
    assert rows.shape[1] == 10 and set(rows[:, 0].astype(int)) <= set(range(1, 26))


@needs_eval
def test_simulated_appearance_follows_ground_truth(data_root):
    from kestrix_tools.sources import sequence_source

    seq = load_sequence(data_root / "SEQ-A")
    src = sequence_source(seq, appearance="simulated")
    frame = src.inputs[3]
    emb = np.array(frame.embeddings)
    assert emb.shape == (len(frame.detections), 64)
    again = sequence_source(seq, appearance="simulated").inputs[3].embeddings
    np.testing.assert_array_equal(emb, np.array(again))
    assert sequence_source(seq).inputs[3].embeddings == []


@needs_eval
def test_demo_runs_all_seven_and_draws(tmp_path, kestrix_module, capsys):
    from kestrix_tools import demo

    demo.main(["--objects", "6", "--frames", "15", "--out", str(tmp_path), "--no-progress"])
    printed = capsys.readouterr().out
    for name in ("SORT", "BYTETRACK", "OCSORT", "BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK"):
        assert name in printed
    assert (tmp_path / "tracks.png").stat().st_size > 10_000
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert summary["results"]["SORT"]["demo"]["status"] == "ok"


# ---- benchmark ------------------------------------------------------------------------

from bench.measure import measure  # noqa: E402
from bench.subjects import Subject  # noqa: E402


def _subject(step, package="numpy"):
    return Subject("probe", "SORT", package, lambda: step, lambda f: len(f.det_boxes))


@pytest.mark.parametrize(
    "step, status",
    [
        (lambda n: n, "ok"),
        (lambda n: 1 / 0, "crashed: ZeroDivisionError"),
        (lambda n: (_ for _ in ()).throw(NotImplementedError()), "not implemented"),
        (lambda n: time.sleep(0.3), "skipped: too slow"),
    ],
)
def test_measure_reports_every_outcome(step, status):
    frames = generate(objects=5, frames=3).frames
    res = measure(_subject(step), frames, warmup=1, repeats=2, budget_s=0.1)
    assert res["status"].startswith(status)
    if status == "ok":
        assert 0 < res["min_ns"] <= res["median_ns"] <= res["max_ns"]


@needs_eval
def test_benchmark_smoke_writes_json_and_plot(tmp_path, kestrix_module, capsys):
    from bench import benchmark

    benchmark.main(["--sizes", "10", "30", "--repeats", "2", "--frames", "3", "--warmup", "2", "--trackers", "SORT",
                    "--peers", "no-such-peer", "--out", str(tmp_path)])
    data = json.loads((tmp_path / "benchmark.json").read_text())
    rows = [r for r in data["results"] if r["subject"] == "kestrix SORT"]
    assert [r["objects"] for r in rows] == [10, 30] and all(r["status"] == "ok" for r in rows)
    assert all(r["ns_per_detection"] > 0 and r["prepare_ns"] > 0 for r in rows)
    assert (tmp_path / "benchmark.png").stat().st_size > 10_000
    assert "Per-frame update() time" in capsys.readouterr().out


@needs_eval
def test_benchmark_reports_missing_peer(monkeypatch, tmp_path, kestrix_module):
    from bench import benchmark, peers

    missing = Subject("ghost Sort", "SORT", "no-such-distribution-kx", lambda: None, lambda f: None)
    monkeypatch.setattr(benchmark, "peer_subjects", lambda: [missing, *peers.peer_subjects()[:0]])
    benchmark.main(["--sizes", "10", "--repeats", "1", "--frames", "2", "--warmup", "1", "--trackers", "SORT",
                    "--out", str(tmp_path)])
    data = json.loads((tmp_path / "benchmark.json").read_text())
    ghost = [r for r in data["results"] if r["subject"] == "ghost Sort"]
    assert ghost and ghost[0]["status"].startswith("not installed")
