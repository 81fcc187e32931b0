"""The trackers on real frames: PETS09-S2L1 with its footage (vtest.avi), still and seen by a moving camera.

    kestrix-evaluate --real-footage                     # all three studies, the whole sequence
    kestrix-evaluate --real-footage --max-frames 30     # a smoke run

1. Appearance: BOTSORT, DEEPOCSORT, DEEPSORT and TRACKTRACK on motion only, then with the
   weight-free colour descriptor of each detection's crop.
2. A moving camera: a virtual camera pans, zooms, rolls and shakes over the real frames along a
   known path; ground truth and public detections are moved by the same warp. BOTSORT, DEEPOCSORT
   and TRACKTRACK get no camera motion, the motion estimated from the frames, and the true motion.
3. The estimator against the known warps: its error over the frame (mean distance between where the
   estimate and the truth put a 5 x 5 lattice of points, in pixels: median and 95th percentile) and
   its processor time per frame on one core at 768 x 576 and 1920 x 1080.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np

from kestrix_tools.camera_motion import METHODS, CameraMotion
from kestrix_tools.embedders import HistogramEmbedder
from kestrix_tools.evaluate import evaluate_sources
from kestrix_tools.frames import read_frames
from kestrix_tools.motio import load_sequence
from kestrix_tools.paths import OUT, default_data
from kestrix_tools.pixels import pixel_extras, warped_frames, warped_sequence
from kestrix_tools.sources import sequence_source
from kestrix_tools.table import format_table
from kestrix_tools.virtual_camera import CameraPath, endpoint_error

APPEARANCE_TRACKERS = ("BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK")
MOTION_TRACKERS = ("BOTSORT", "DEEPOCSORT", "TRACKTRACK")
KEYS = ("HOTA", "IDF1", "IDSW")


def appearance_study(seq, video: Path, frames: int, out: Path, progress: bool) -> dict:
    """tracker -> {'motion only': metrics, 'histogram': metrics}."""
    sources = [
        sequence_source(seq, max_frames=frames),
        sequence_source(seq, max_frames=frames, extras=pixel_extras(read_frames(video, frames), HistogramEmbedder())),
    ]
    sources[0].name, sources[1].name = "motion only", "histogram"
    report = evaluate_sources(sources, list(APPEARANCE_TRACKERS), out / "appearance", progress=progress)
    return {t: {s: report.outcomes[t][s].metrics for s in report.sequences} for t in report.trackers}


def moving_camera_study(seq, video: Path, frames: int, out: Path, progress: bool, method: str = "sparse_flow"):
    """(tracker -> {'none' | 'estimated' | 'true': metrics}, the estimates of each frame)."""
    path = CameraPath()
    moving = warped_sequence(seq, path, frames)
    estimates: list = []
    estimator = CameraMotion(method)
    sources = {
        "none": sequence_source(moving),
        "estimated": sequence_source(
            moving, extras=pixel_extras(warped_frames(read_frames(video, frames), path), estimator=estimator,
                                        record=estimates),
        ),
        "true": sequence_source(moving, extras=pixel_extras(None, motions=path.motion)),
    }
    for name, src in sources.items():
        src.name = name
    report = evaluate_sources(list(sources.values()), list(MOTION_TRACKERS), out / "moving", progress=progress)
    table = {t: {s: report.outcomes[t][s].metrics for s in report.sequences} for t in report.trackers}
    return table, estimates, estimator.failures


def estimator_errors(video: Path, frames: int, method: str, path: CameraPath, downscale: float = 2,
                     det: np.ndarray | None = None) -> tuple[np.ndarray, int]:
    """The error over the frame of each estimate after the first, and the failures; det: detection
    rows (frame, id, x, y, w, h, ...) in the virtual camera's pixels, masked out when given."""
    est = CameraMotion(method, downscale=downscale)
    errors = []
    for t, frame in enumerate(warped_frames(read_frames(video, frames), path)):
        m = est(frame, None if det is None else det[det[:, 0] == t + 1][:, 2:6])
        if t:
            errors.append(endpoint_error(m, path.motion(t), path.view))
    return np.asarray(errors), est.failures


def time_per_frame(video: Path, frames: int, method: str, size: tuple[int, int], downscale: float = 2) -> float:
    """Milliseconds of this thread's processor time per call, the frames resized to size (w, h)."""
    import cv2

    est = CameraMotion(method, downscale=downscale)
    spent, n = 0.0, 0
    for frame in read_frames(video, frames):
        if (frame.shape[1], frame.shape[0]) != size:
            frame = cv2.resize(frame, size, interpolation=cv2.INTER_LINEAR)
        t0 = time.thread_time()
        est(frame)
        spent += time.thread_time() - t0
        n += 1
    return 1e3 * spent / max(1, n)


def main(argv=None) -> int:
    import cv2

    from kestrix_tools import footage

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--real-footage", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--sequence", type=Path, help=f"the {footage.SEQUENCE} folder (default: under the MOT data)")
    ap.add_argument("--frames", type=Path, help="vtest.avi (default: the fetched footage)")
    ap.add_argument("--max-frames", type=int, help="only the first N frames")
    ap.add_argument("--methods", nargs="+", choices=METHODS, default=list(METHODS), help="estimators to measure")
    ap.add_argument("--timing-frames", type=int, default=100, help="frames timed per method and size")
    ap.add_argument("--out", type=Path, default=OUT / "real-footage")
    ap.add_argument("--markdown", action="store_true")
    ap.add_argument("--no-progress", action="store_true")
    args = ap.parse_args(argv)

    folder = args.sequence or default_data() / footage.SEQUENCE
    if not folder.is_dir():
        ap.error(f"no sequence folder {folder}: give --sequence, or set KESTRIX_MOT_DATA to the MOT data")
    try:
        video = args.frames or footage.require_footage()
    except FileNotFoundError as err:
        ap.error(str(err))
    cv2.setNumThreads(1)
    seq = load_sequence(folder)
    frames = min(seq.frames, args.max_frames or seq.frames)
    progress = not args.no_progress
    show = lambda title, headers, rows: print(f"\n{title}\n" + format_table(headers, rows, args.markdown))

    appearance = appearance_study(seq, video, frames, args.out, progress)
    show(f"{seq.name}, real frames ({frames}): motion only against the colour descriptor of the crops",
         ["tracker", *(f"{k} motion" for k in KEYS), *(f"{k} colour" for k in KEYS)],
         [[t, *(m["motion only"][k] for k in KEYS), *(m["histogram"][k] for k in KEYS)] for t, m in appearance.items()])

    moving, estimates, failures = moving_camera_study(seq, video, frames, args.out, progress)
    rows = []
    for t, m in moving.items():
        none, est, true = (m[s]["HOTA"] for s in ("none", "estimated", "true"))
        gain = true - none
        rows.append([t, none, est, true, f"{100 * (est - none) / gain:.0f} %" if abs(gain) > 1e-9 else "-",
                     m["none"]["IDSW"], m["estimated"]["IDSW"], m["true"]["IDSW"]])
    show(f"{seq.name} seen by a moving camera ({frames} frames, 640 x 480): HOTA and ID switches by camera motion",
         ["tracker", "HOTA none", "HOTA estimated", "HOTA true", "of true's gain", "IDsw none", "IDsw est.",
          "IDsw true"], rows)

    path = CameraPath()
    moving_det = warped_sequence(seq, path, frames).det
    timing_frames = min(frames, args.timing_frames)
    rows, measured = [], {}
    for method, downscale in [(m, 2) for m in args.methods] + [("sparse_flow", 4)] * ("sparse_flow" in args.methods):
        key = f"{method}/{downscale}"
        errors, fails = estimator_errors(video, frames, method, path, downscale)
        masked, masked_fails = estimator_errors(video, frames, method, path, downscale, moving_det)
        measured[key] = {
            "median_px": float(np.median(errors)), "p95_px": float(np.percentile(errors, 95)), "failures": fails,
            "masked_median_px": float(np.median(masked)), "masked_p95_px": float(np.percentile(masked, 95)),
            "masked_failures": masked_fails,
            "ms_768x576": time_per_frame(video, timing_frames, method, (768, 576), downscale),
            "ms_1920x1080": time_per_frame(video, timing_frames, method, (1920, 1080), downscale),
        }
        m = measured[key]
        rows.append([method + (" (default)" if key == "sparse_flow/2" else ""), downscale,
                     *(f"{m[k]:.3f}" for k in ("median_px", "p95_px", "masked_median_px", "masked_p95_px")),
                     fails + masked_fails, f"{m['ms_768x576']:.2f}", f"{m['ms_1920x1080']:.2f}"])
    show(f"Camera motion estimated on the moving camera's {frames} frames against the known warps (error over"
         f" the frame in px, without and with the detections masked; processor ms per frame on one core, over"
         f" {timing_frames} frames)",
         ["method", "downscale", "median", "95th pct", "median masked", "95th pct masked", "failures",
          "ms 768x576", "ms 1920x1080"], rows)

    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "summary.json").write_text(json.dumps(
        {"frames": frames, "appearance": appearance, "moving_camera": moving, "estimator": measured}, indent=2,
        default=float))
    print(f"\nresults: {args.out}/, {args.out / 'summary.json'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
