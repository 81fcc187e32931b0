"""The tools as a user meets them: the console commands' one-line errors (missing extras, bad paths,
Ctrl-C), a search that resumes after Ctrl-C, and the demo's picture of who follows whom."""

import importlib.util
import json
import os
import signal
import subprocess
import sys
import time
from collections import Counter
from pathlib import Path

import numpy as np
import pytest

pytestmark = pytest.mark.skipif(
    any(importlib.util.find_spec(m) is None for m in ("kestrix_tools", "trackeval", "tqdm", "PIL")),
    reason="kestrix_tools with the eval extra (trackeval, tqdm, matplotlib) is not installed",
)
needs_optuna = pytest.mark.skipif(importlib.util.find_spec("optuna") is None, reason="the tune extra is not installed")

ROOT = Path(__file__).resolve().parents[2]


def run_command(tool, argv, capsys):
    """(exit status, stderr lines) of kestrix-<tool> run in this process."""
    from kestrix_tools.command import run

    status = run(tool, argv)
    return status, capsys.readouterr().err.splitlines()


# ---- missing extras -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "tool, argv, hidden, extras",
    [
        ("render", ["--frames", "5"], "imageio", "render"),
        ("render", ["--frames", "5"], "trackeval", "eval"),
        ("tune", ["SORT", "--scene"], "optuna", "tune"),
        ("evaluate", ["--scene"], "scipy", "eval"),
        ("demo", [], "matplotlib", "eval"),
    ],
)
def test_missing_extra_is_named_before_any_work(tool, argv, hidden, extras, tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, hidden, None)  # import fails as if not installed
    status, err = run_command(tool, [*argv, "--out", str(tmp_path / "out")], capsys)
    assert (status, err) == (1, [f"kestrix-{tool}: needs the {extras} extra: pip install 'kestrix[{extras}]'"])
    assert not (tmp_path / "out").exists()  # nothing half written


def test_missing_extras_are_named_together(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "optuna", None)
    monkeypatch.setitem(sys.modules, "trackeval", None)
    assert run_command("tune", ["SORT"], capsys) == (
        1, ["kestrix-tune: needs the eval and tune extras: pip install 'kestrix[eval,tune]'"])


def test_a_module_missing_later_is_still_named_as_its_extra(monkeypatch, capsys):
    def main(argv):
        import imageio  # noqa: F401

    monkeypatch.setitem(sys.modules, "imageio", None)
    from kestrix_tools.command import run

    assert run("evaluate", [], main=main) == 1
    assert capsys.readouterr().err.startswith("kestrix-evaluate: needs the render extra: pip install 'kestrix[render]'")


def test_help_needs_no_extra(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "optuna", None)
    from kestrix_tools.command import run

    with pytest.raises(SystemExit) as stop:
        run("tune", ["--help"])
    assert stop.value.code == 0 and "usage: " in capsys.readouterr().out


# ---- bad paths ------------------------------------------------------------------------------


def test_bad_paths_give_one_line(tmp_path, monkeypatch, capsys):
    missing = tmp_path / "nowhere"
    (tmp_path / "empty").mkdir()
    (tmp_path / "file.txt").write_text("x")
    (tmp_path / "noinfo").mkdir()
    (tmp_path / "noinfo" / "seqinfo.ini").write_text("[Other]\n")
    (tmp_path / "noinfo" / "det.txt").write_text("")
    cases = [
        ("evaluate", [str(missing)], f"kestrix-evaluate: {missing}: no such folder"),
        ("evaluate", [str(tmp_path / "file.txt")], f"kestrix-evaluate: {tmp_path / 'file.txt'}: not a folder"
         " (give a MOTChallenge sequence folder, or a folder holding them)"),
        ("evaluate", [str(tmp_path / "empty")],
         f"kestrix-evaluate: no sequence folders (with seqinfo.ini and det.txt) under {tmp_path / 'empty'}"),
        ("render", [str(missing)], f"kestrix-render: {missing}: no such folder"),
        ("render", [str(tmp_path / "empty")], f"kestrix-render: {tmp_path / 'empty'}: not a MOTChallenge sequence"
         " folder (it needs seqinfo.ini and det/det.txt or det.txt)"),
        ("render", [str(tmp_path / "noinfo")],
         f"kestrix-render: {tmp_path / 'noinfo' / 'seqinfo.ini'}: no [Sequence] section with a seqLength ('Sequence')"),
    ]
    for tool, argv in (("evaluate", ["--scene", "--frames", "3"]), ("demo", ["--frames", "3", "--trackers", "SORT"])):
        # results asked for under a file
        cases.append((tool, [*argv, "--no-progress", "--out", str(tmp_path / "file.txt" / "out")],
                      f"kestrix-{tool}: {tmp_path / 'file.txt' / 'out' / 'SORT'}: Not a directory"))
    if importlib.util.find_spec("optuna"):
        cases.append(("tune", ["SORT", str(missing)], f"kestrix-tune: {missing}: no such folder"))
    for tool, argv, line in cases:
        if "--out" not in argv:
            argv = [*argv, "--out", str(tmp_path / "out")]
        assert run_command(tool, argv, capsys) == (2, [line]), (tool, argv)


def test_without_the_default_folder_says_how_to_get_sequences(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("KESTRIX_MOT_DATA", str(tmp_path / "mot"))
    status, err = run_command("evaluate", ["--out", str(tmp_path / "out")], capsys)
    assert status == 2 and len(err) == 1
    assert err[0].startswith(f"kestrix-evaluate: no sequences: {tmp_path / 'mot'} does not exist.")
    assert "https://motchallenge.net/data/" in err[0] and "KESTRIX_MOT_DATA" in err[0] and "--scene" in err[0]


def test_default_folder_comes_from_the_environment(tmp_path, monkeypatch, capsys):
    from kestrix_tools import evaluate
    from kestrix_tools.scene import generate
    from kestrix_tools.sources import scene_gt_rows

    scene = generate(objects=3, frames=6, seed=1)
    seq = tmp_path / "mot" / "SEQ"
    seq.mkdir(parents=True)
    (seq / "seqinfo.ini").write_text("[Sequence]\nname=SEQ\nseqLength=6\n")
    det = [[f.index, -1, *b, s] for f in scene.frames for b, s in zip(f.det_boxes, f.det_scores)]
    np.savetxt(seq / "det.txt", det, delimiter=",")
    np.savetxt(seq / "gt.txt", scene_gt_rows(scene), delimiter=",")
    monkeypatch.setenv("KESTRIX_MOT_DATA", str(tmp_path / "mot"))
    assert evaluate.main(["--trackers", "SORT", "--no-progress", "--out", str(tmp_path / "out")]) == 0
    assert json.loads((tmp_path / "out" / "summary.json").read_text())["results"]["SORT"]["SEQ"]["status"] == "ok"


# ---- the search space ------------------------------------------------------------------------


@needs_optuna
def test_search_space_covers_each_class_parameter_by_its_name():
    """The search ranges are keyed by the class's own parameter names, as its signature lists
    them: a parameter added to a class, or renamed, shows here instead of being left out of
    the search or failing in the middle of one."""
    import inspect

    import kestrix
    from kestrix_tools.runner import TRACKERS
    from kestrix_tools.tune import APPEARANCE_ONLY, SPACES

    assert sorted(SPACES) == sorted(TRACKERS)
    for name in TRACKERS:
        assert list(SPACES[name]) == list(inspect.signature(getattr(kestrix, name)).parameters), name
        assert set(APPEARANCE_ONLY.get(name, ())) <= set(SPACES[name]), name


# ---- Ctrl-C in a search ---------------------------------------------------------------------


def tune_args(tmp_path, trials, jobs=1):
    return ["SORT", "--scene", "--scenes", "1", "--objects", "4", "--frames", "12", "--trials", str(trials),
            "--jobs", str(jobs), "--param", "max_age=1:12", "--fix", "min_hits=1", "iou_threshold=0.3",
            "--storage", str(tmp_path / "study.db"), "--out", str(tmp_path / "out"), "--no-progress"]


def study_states(tmp_path):
    import optuna

    storage = f"sqlite:///{tmp_path / 'study.db'}"
    (name,) = optuna.get_all_study_names(storage)
    return Counter(t.state.name for t in optuna.load_study(study_name=name, storage=storage).trials)


def finished(tmp_path) -> int:
    try:
        return study_states(tmp_path).get("COMPLETE", 0)
    except Exception:  # the study is not made yet
        return 0


@needs_optuna
@pytest.mark.parametrize(
    "fault, status, states",
    [
        # a stopped trial is kept as failed but does not count: the study still grows to 5 finished trials
        (KeyboardInterrupt, 130, {"COMPLETE": 5, "FAIL": 1}),
        # a trial whose run raised counts against --trials
        (RuntimeError, RuntimeError, {"COMPLETE": 4, "FAIL": 1}),
    ],
)
def test_resumed_search_counts_only_trials_that_ran_to_an_end(fault, status, states, tmp_path, monkeypatch, capsys):
    from kestrix_tools import tune

    real, calls = tune.score, []

    def third_fails(*args):
        calls.append(args)
        if len(calls) == 3:
            raise fault("stop")
        return real(*args)

    monkeypatch.setattr(tune, "score", third_fails)
    if status is RuntimeError:
        with pytest.raises(RuntimeError):
            tune.main(tune_args(tmp_path, trials=5))
    else:
        assert tune.main(tune_args(tmp_path, trials=5)) == status
        (line,) = capsys.readouterr().err.splitlines()
        assert line.startswith("kestrix-tune: stopped; the study keeps its finished trials and the same command"
                               " resumes it (SORT-HOTA-")
    assert not (tmp_path / "out").exists()
    monkeypatch.setattr(tune, "score", real)
    assert tune.main(tune_args(tmp_path, trials=5)) == 0
    assert json.loads((tmp_path / "out" / "SORT.json").read_text())["trials"] == 5
    assert study_states(tmp_path) == states


@needs_optuna
def test_ctrl_c_stops_parallel_search_with_one_line(tmp_path):
    """A real SIGINT to the command's process group, as a terminal sends it, while two workers search."""
    args = tune_args(tmp_path, trials=100_000, jobs=2)
    proc = subprocess.Popen([sys.executable, "-m", "kestrix_tools.tune", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True, cwd=tmp_path)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and finished(tmp_path) < 2:
        time.sleep(0.2)
    os.killpg(proc.pid, signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 130
    (line,) = err.strip().splitlines()
    assert line.startswith("kestrix-tune: stopped; the study keeps its finished trials")
    assert not (tmp_path / "out").exists()
    states = study_states(tmp_path)
    assert set(states) <= {"COMPLETE", "FAIL"} and states["COMPLETE"] >= 2  # nothing left running


# ---- the demo's picture ---------------------------------------------------------------------


def mot(rows):
    return np.array([[f, i, x, 0, 10, 10, 1, -1, -1, -1] for f, i, x in rows], float)


def test_timeline_marks_switches_misses_and_false_tracks():
    from kestrix_tools.draw import identity_timeline

    # two people 50 px apart over 5 frames; person 8 leaves after frame 4, person 3 arrives in frame 2
    gt = mot([(f, 8, 0) for f in range(1, 5)] + [(f, 3, 50) for f in range(2, 6)])
    rows = mot([
        (1, 21, 0),
        (2, 21, 0), (2, 22, 50),
        (3, 22, 1), (3, 21, 50),          # the two tracks swap people
        (4, 22, 50), (4, 30, 200),        # person 8 missed, track 22 goes back to person 3; one false track
        (5, 22, 50), (5, 31, 120),        # and one more false track
    ])
    t = identity_timeline(gt, rows, frames=5)
    assert t.people.tolist() == [8, 3]
    assert t.tracks.tolist() == [[21, 21, 22, -1, 0], [0, 22, 21, 22, 22]]
    assert t.switches == [(3, 0), (3, 1), (4, 1)]
    assert (t.missed, t.false.tolist()) == (1, [0, 0, 0, 1, 1])


def test_timeline_adds_up_to_the_scores_of_a_real_run():
    from kestrix_tools import scoring
    from kestrix_tools.draw import identity_timeline
    from kestrix_tools.motio import results_array
    from kestrix_tools.runner import run_tracker
    from kestrix_tools.scene import generate
    from kestrix_tools.sources import scene_gt_rows, scene_source

    pytest.importorskip("kestrix")
    scene = generate(objects=25, frames=80, seed=11, camera_motion=True)
    src = scene_source(scene)
    rows = results_array(run_tracker("SORT", src.inputs).rows)
    scores = scoring.summary(scoring.evaluate(src.timesteps(rows)))
    t = identity_timeline(scene_gt_rows(scene), rows, frames=80)
    assert scores["IDSW"] > 5  # the scene makes SORT switch
    assert (len(t.switches), t.missed, int(t.false.sum())) == (scores["IDSW"], scores["FN"], scores["FP"])


# ---- pictures the documentation shows -------------------------------------------------------

IMAGE = __import__("re").compile(r"!\[[^\]]*\]\(([^)\s]+)\)")


def test_pictures_in_the_docs_are_small_committed_files():
    pages = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
    if not pages[0].exists():
        pytest.skip("the documentation is not beside the tests")
    shown = [(page, page.parent / target) for page in pages for target in IMAGE.findall(page.read_text())]
    assert shown
    for page, picture in shown:
        assert "out" not in picture.relative_to(ROOT).parts[:1], (page.name, picture)
        assert picture.is_file() and picture.stat().st_size < 400_000, (page.name, picture)
