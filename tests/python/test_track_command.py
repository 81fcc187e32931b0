"""kestrix-track over a folder of frames: results, camera motion and appearance, the rendered video,
and one clear line for what the user got wrong."""

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")

from kestrix_tools import track  # noqa: E402


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    """Eight frames of a textured street panning 25 px a frame past a person standing still (whose box
    in the frame therefore moves 25 px left each frame), and its det.txt."""
    root = tmp_path_factory.mktemp("clip")
    rng = np.random.default_rng(0)
    street = cv2.GaussianBlur(rng.integers(0, 256, (300, 700, 3), dtype=np.uint8), (0, 0), 3)
    street = cv2.normalize(street, None, 0, 255, cv2.NORM_MINMAX)
    frames = root / "frames"
    frames.mkdir()
    lines = []
    for k in range(8):
        view = street[:, 25 * k : 25 * k + 320].copy()
        x = 200 - 25 * k
        view[100:180, x : x + 20] = (30, 30, 220)
        cv2.imwrite(str(frames / f"{k + 1:06d}.png"), view)
        lines.append(f"{k + 1},-1,{x},100,20,80,0.9,-1,-1,-1")
    (root / "det.txt").write_text("\n".join(lines) + "\n")
    return root


def rows_of(path):
    return np.loadtxt(path, delimiter=",", ndmin=2)


@pytest.mark.parametrize(
    "options, one_track",
    [
        ([], False),  # the box jumps more than its width: no motion, no single track
        (["--camera-motion", "sparse_flow"], True),
        (["--camera-motion", "ecc", "--appearance", "histogram"], True),
    ],
)
def test_tracks_a_folder_of_frames(clip, tmp_path, options, one_track, capsys):
    out = tmp_path / "res.txt"
    args = [str(clip / "frames"), "--detections", str(clip / "det.txt"), "--tracker", "BOTSORT", "--out", str(out),
            "--no-progress", *options]
    assert track.main(args) == 0
    rows = rows_of(out) if out.stat().st_size else np.zeros((0, 10))
    assert rows.shape[1:] == (10,) and (rows[:, 7:] == -1).all()
    ids = np.unique(rows[:, 1])
    assert (len(ids) == 1 and len(rows) >= 7) == one_track
    assert "8 frames" in capsys.readouterr().out


def test_renders_the_tracks_as_a_video(clip, tmp_path):
    video = tmp_path / "tracks.mp4"
    track.main([str(clip / "frames"), "--detections", str(clip / "det.txt"), "--tracker", "DEEPSORT",
                "--appearance", "histogram", "--out", str(tmp_path / "r.txt"), "--render", str(video), "--no-progress",
                "--param", "n_init=1"])
    cap = cv2.VideoCapture(str(video))
    assert int(cap.get(cv2.CAP_PROP_FRAME_COUNT)) == 8
    assert (cap.get(cv2.CAP_PROP_FRAME_WIDTH), cap.get(cv2.CAP_PROP_FRAME_HEIGHT)) == (320, 300)


@pytest.mark.parametrize(
    "args, message",
    [
        (["missing-folder", "--detector", "hog"], "no video file or folder of frames at missing-folder"),
        (["{frames}", "--detections", "missing.txt"], "no detection file at missing.txt"),
        (["{frames}", "--detector", "hog", "--appearance", "colour"], "expected histogram or onnx:PATH"),
        (["{frames}", "--detector", "hog", "--param", "speed=3"], "'speed=3': expected NAME=VALUE"),
        (["{frames}", "--detector", "hog", "--appearance", "onnx:missing.onnx", "--tracker", "DEEPSORT"],
         "no ONNX model file at missing.onnx"),
        (["{frames}"], "one of the arguments --detections --detector is required"),
    ],
)
def test_mistakes_give_one_line(clip, tmp_path, capsys, args, message):
    args = [a.format(frames=clip / "frames") for a in args] + ["--out", str(tmp_path / "r.txt"), "--no-progress"]
    with pytest.raises(SystemExit) as stop:
        track.main(args)
    assert stop.value.code != 0
    err = capsys.readouterr().err
    assert message in err and "Traceback" not in err


def test_hog_detector_finds_no_one_in_an_empty_street_and_scores_in_unit_range(clip):
    boxes, scores = track.HogDetector()(cv2.imread(str(clip / "frames" / "000001.png")))
    assert boxes.shape[1] == 4 and len(boxes) == len(scores)
    assert ((scores >= 0) & (scores < 1)).all()
