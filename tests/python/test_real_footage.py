"""Embeddings and frames reaching the evaluation's sequences, and the real footage of PETS09-S2L1 (skipped
where it has not been fetched: bash scripts/fetch_footage.sh)."""

import os
from pathlib import Path

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")
pytest.importorskip("trackeval")

from kestrix_tools import footage  # noqa: E402
from kestrix_tools.evaluate import sequence_sources  # noqa: E402

DATA = Path(os.environ.get("KESTRIX_MOT_DATA") or Path(__file__).resolve().parents[3] / "shared" / "data" / "mot")


def write_sequence(root, det_lines, images=0):
    seq = root / "TINY"
    seq.mkdir(parents=True)
    (seq / "seqinfo.ini").write_text("[Sequence]\nname=TINY\nframeRate=10\nseqLength=3\nimWidth=64\nimHeight=48\n")
    (seq / "det.txt").write_text("\n".join(det_lines) + "\n")
    (seq / "gt.txt").write_text("1,1,5,5,10,20,1,-1,-1,-1\n")
    if images:
        (seq / "img1").mkdir()
        for k in range(images):
            frame = np.zeros((48, 64, 3), np.uint8)
            frame[:, : 16 * (k + 1)] = (0, 0, 255)
            cv2.imwrite(str(seq / "img1" / f"{k + 1:06d}.png"), frame)
    return seq


DET = ["2,-1,1,1,5,5,0.5", "1,-1,2,2,5,5,0.6", "3,-1,3,3,5,5,0.7", "1,-1,4,4,5,5,0.8"]


def test_embeddings_from_a_file_reach_the_detection_of_their_line(tmp_path):
    write_sequence(tmp_path, DET)
    rows = np.arange(4 * 3, dtype=np.float32).reshape(4, 3) + 1
    np.save(tmp_path / "emb.npy", rows)
    (src,) = sequence_sources([tmp_path], appearance=f"file:{tmp_path / 'emb.npy'}")
    got = [(f.arrays.boxes[:, 0].tolist(), f.arrays.embeddings.tolist()) for f in src.inputs]
    assert got == [([2.0, 4.0], [rows[1].tolist(), rows[3].tolist()]), ([1.0], [rows[0].tolist()]),
                   ([3.0], [rows[2].tolist()])]


def test_embeddings_from_the_frames_and_what_goes_wrong(tmp_path):
    seq = write_sequence(tmp_path, DET, images=3)
    (src,) = sequence_sources([seq], appearance="histogram")
    assert [len(f.embeddings) for f in src.inputs] == [2, 1, 1]
    # frame 1 crops (x 2 and 4, 5 wide) are red in frame 1's image; frame 2's crop too
    assert src.inputs[0].embeddings == src.inputs[1].embeddings[:1] * 2
    np.save(tmp_path / "short.npy", np.ones((3, 2)))
    with pytest.raises(ValueError, match=r"one embedding row per line of TINY's det.txt \(4\)"):
        sequence_sources([seq], appearance=f"file:{tmp_path / 'short.npy'}")
    (seq / "img1" / "000003.png").unlink()
    with pytest.raises(ValueError, match="the frames end before the detections"):
        sequence_sources([seq], appearance="histogram")


@pytest.fixture(scope="module")
def video():
    path = footage.footage_path()
    if path is None:
        pytest.skip(f"the footage of PETS09-S2L1 is not fetched: {footage.FETCH_HINT}")
    if not (DATA / footage.SEQUENCE).is_dir():
        pytest.skip(f"no {DATA / footage.SEQUENCE}")
    return path


def test_footage_lines_up_with_the_sequence_frame_by_frame(video):
    """People differ from the still background; the ground truth of frame k covers them in the video's
    frame k, and less in the frames beside it."""
    from kestrix_tools.frames import read_frames
    from kestrix_tools.motio import load_sequence

    seq = load_sequence(DATA / footage.SEQUENCE)
    small = np.stack([cv2.cvtColor(cv2.resize(f, (192, 144), interpolation=cv2.INTER_AREA), cv2.COLOR_BGR2GRAY)
                      for f in read_frames(video)]).astype(np.float32)
    assert (len(small), seq.frames, seq.width, seq.height) == (footage.FRAMES, 795, *footage.SIZE)
    moving = np.abs(small - np.median(small[::10], axis=0))

    def inside(frame, gt_frame):
        g = seq.gt[seq.gt[:, 0] == gt_frame][:, 2:6] / 4
        g[:, 2:] += g[:, :2]
        g = np.clip(g, 0, [192, 144, 192, 144]).astype(int)
        return np.mean([moving[frame - 1, y0:y1, x0:x1].mean()
                        for x0, y0, x1, y1 in g if x1 - x0 >= 2 and y1 - y0 >= 2])

    frames = range(20, 780, 40)
    score = {off: np.mean([inside(k + off, k) for k in frames]) for off in (-6, -3, 0, 3, 6)}
    assert max(score, key=score.get) == 0


def test_estimator_meets_its_goal_on_the_moving_camera(video):
    from kestrix_tools.realfootage import estimator_errors
    from kestrix_tools.virtual_camera import CameraPath

    errors, failures = estimator_errors(video, 150, "sparse_flow", CameraPath())
    assert failures == 0
    assert np.median(errors) <= 0.5 and np.percentile(errors, 95) <= 2.0
