"""Tracks from a video: any kestrix tracker over a video file or a folder of frames.

    kestrix-track VIDEO --detections det.txt --tracker BOTSORT --camera-motion sparse_flow \\
        --appearance histogram --out out/track/results.txt --render out/track/tracks.mp4
    kestrix-track FRAMES_FOLDER --detector hog --tracker BYTETRACK     # fully offline, no detection file

Detections come from a MOTChallenge det.txt (frame, id, x, y, w, h, score, ...; frames counted from
1; scores outside [0, 1] are rescaled to it) or from OpenCV's HOG people detector. With
--camera-motion the camera's motion is estimated from the frames (detections masked out) and
given to the trackers that take it (BOTSORT, DEEPOCSORT, TRACKTRACK); with --appearance each
detection's crop is embedded, by colour (histogram) or by your ONNX re-identification model
(onnx:PATH), for the trackers that take embeddings (BOTSORT, DEEPOCSORT, DEEPSORT, TRACKTRACK).
Writes MOTChallenge result lines (frame, id, x, y, w, h, score, -1, -1, -1).
"""

from __future__ import annotations

import argparse
import importlib.util
import sys
from pathlib import Path

from kestrix_tools.paths import OUT

if importlib.util.find_spec("numpy"):  # else main() says which extra to install
    import numpy as np

VISION_HINT = "kestrix-track needs numpy and OpenCV: pip install 'kestrix[vision]'"


class HogDetector:
    """OpenCV's built-in HOG + linear SVM people detector (no weights to fetch).

    It finds people at least 128 pixels tall; `upscale` enlarges the frame first for smaller ones.
    Scores are 1 - exp(-margin) of the SVM's margin, so they lie in [0, 1)."""

    def __init__(self, upscale: float = 1.0, hit_threshold: float = 0.0, stride: int = 8):
        import cv2

        if not hasattr(cv2, "HOGDescriptor_getDefaultPeopleDetector"):
            raise ImportError(f"OpenCV {cv2.__version__} has no HOG people detector (it is in the 4.x line): "
                              "pip install 'opencv-python-headless>=4.8,<5'")
        self.hog = cv2.HOGDescriptor()
        self.hog.setSVMDetector(cv2.HOGDescriptor_getDefaultPeopleDetector())
        self.upscale, self.hit_threshold, self.stride = float(upscale), float(hit_threshold), int(stride)

    def __call__(self, frame: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """(N x 4 boxes x, y, w, h in the frame's pixels, N scores)."""
        import cv2

        image = frame if self.upscale == 1 else cv2.resize(frame, None, fx=self.upscale, fy=self.upscale)
        rects, weights = self.hog.detectMultiScale(
            image, hitThreshold=self.hit_threshold, winStride=(self.stride, self.stride), padding=(8, 8), scale=1.05
        )
        if len(rects) == 0:
            return np.zeros((0, 4)), np.zeros(0)
        boxes = np.asarray(rects, float).reshape(-1, 4) / self.upscale
        return boxes, 1.0 - np.exp(-np.maximum(np.asarray(weights, float).reshape(-1), 0.0))


def detections_by_frame(path: Path) -> tuple[dict[int, np.ndarray], str | None]:
    """A det.txt's rows per frame (x, y, w, h, score) in file order, and a note when scores were rescaled."""
    from kestrix_tools.sources import unit_scores

    rows = np.loadtxt(path, delimiter=",", ndmin=2)
    if rows.size == 0:
        return {}, None
    if rows.shape[1] < 7:
        raise ValueError(f"{path}: a detection line has at least 7 columns (frame, id, x, y, w, h, score)")
    scores, note = unit_scores(rows[:, 6])
    frames = rows[:, 0].astype(np.int64)
    rows = np.column_stack([rows[:, 2:6], scores])
    return {int(f): rows[frames == f] for f in np.unique(frames)}, note


def parse_params(items: list[str], tracker: str) -> dict:
    """NAME=VALUE pairs, each value of the type of that parameter's default."""
    from kestrix_tools.runner import constructor_defaults

    defaults = constructor_defaults(tracker)
    params = {}
    for item in items:
        name, sep, value = item.partition("=")
        if not sep or name not in defaults:
            raise ValueError(f"{item!r}: expected NAME=VALUE with NAME one of {', '.join(defaults)}")
        params[name] = type(defaults[name])(value)
    return params


def track(args, progress) -> tuple[list, dict]:
    """Runs the tracker over the frames; (result rows, counts)."""
    from kestrix_tools.frames import read_frames
    from kestrix_tools.runner import USES_APPEARANCE, USES_CAMERA_MOTION, frame_input, make_update

    dets, note = (detections_by_frame(args.detections) if args.detections else ({}, None))
    detector = HogDetector(args.hog_upscale) if args.detector == "hog" else None
    estimator = embedder = None
    if args.camera_motion and args.tracker in USES_CAMERA_MOTION:
        from kestrix_tools.camera_motion import CameraMotion

        estimator = CameraMotion(args.camera_motion, downscale=args.downscale)
    if args.appearance and args.tracker in USES_APPEARANCE:
        from kestrix_tools.embedders import embedder_from_spec

        embedder = embedder_from_spec(args.appearance)
    step = make_update(args.tracker, **args.params)
    rows, writer, number = [], None, 0
    for number, frame in enumerate(read_frames(args.frames, args.max_frames), start=1):
        if detector is not None:
            boxes, scores = detector(frame)
        else:
            d = dets.get(number, np.zeros((0, 5)))
            boxes, scores = d[:, :4], d[:, 4]
        keep = scores >= args.min_score
        boxes, scores = boxes[keep], scores[keep]
        motion = estimator(frame, boxes) if estimator is not None else None
        emb = embedder(frame, boxes) if embedder is not None else None
        out = step(frame_input(boxes, scores, np.zeros(len(boxes), int), emb, motion))
        frame_rows = [(number, tid, *box, score) for tid, box, score, *_ in out]
        rows.extend(frame_rows)
        if args.render:
            writer = writer or VideoOut(args.render, frame.shape, args.fps)
            writer.write(frame, frame_rows)
        progress.update(1)
    if writer is not None:
        writer.close()
    counts = {"frames": number, "notes": [note] if note else []}
    if estimator is not None:
        counts["notes"].append(f"camera motion fell back to the identity on {estimator.failures} of "
                               f"{estimator.frames - 1} frames")
    return rows, counts


class VideoOut:
    """An MP4 of the frames with each track's box and id, a colour per id (OpenCV's encoder)."""

    def __init__(self, path: Path, shape, fps: float):
        import cv2

        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        self.writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"mp4v"), fps, (shape[1], shape[0]))
        if not self.writer.isOpened():
            raise ValueError(f"cannot write the video {path}")

    def write(self, frame: np.ndarray, rows) -> None:
        import cv2

        from kestrix_tools.render import colour

        picture = frame.copy()
        for _, tid, x, y, w, h, _ in rows:
            r, g, b = colour(tid)
            p0, p1 = (int(round(x)), int(round(y))), (int(round(x + w)), int(round(y + h)))
            cv2.rectangle(picture, p0, p1, (b, g, r), 2)
            cv2.putText(picture, str(tid), (p0[0], max(12, p0[1] - 4)), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (b, g, r), 1)
        self.writer.write(picture)

    def close(self) -> None:
        self.writer.release()


def main(argv=None) -> int:
    if not (importlib.util.find_spec("numpy") and importlib.util.find_spec("cv2")):
        print(VISION_HINT, file=sys.stderr)
        return 2
    from kestrix_tools.runner import TRACKERS

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("frames", type=Path, help="a video file or a folder of frames (in the order of their names)")
    ap.add_argument("--tracker", default="BYTETRACK", choices=TRACKERS)
    source = ap.add_mutually_exclusive_group(required=True)
    source.add_argument("--detections", type=Path, help="a MOTChallenge det.txt for these frames")
    source.add_argument("--detector", choices=("hog",), help="detect people in the frames: OpenCV's HOG detector")
    ap.add_argument("--hog-upscale", type=float, default=1.0,
                    help="enlarge frames by this for the HOG detector (it finds people 128 px tall or taller)")
    ap.add_argument("--min-score", type=float, default=0.0, help="drop detections scoring below this")
    ap.add_argument("--camera-motion", metavar="METHOD", choices=("sparse_flow", "affine", "ecc", "orb"),
                    help="estimate the camera's motion from the frames: sparse_flow, affine, ecc or orb")
    ap.add_argument("--downscale", type=float, default=2, help="camera motion: shrink frames by this first")
    ap.add_argument("--appearance", metavar="histogram|onnx:PATH", help="embed each detection's crop")
    ap.add_argument("--param", dest="params", nargs="+", default=[], metavar="NAME=VALUE",
                    help="tracker parameters other than the defaults")
    ap.add_argument("--max-frames", type=int, help="only the first N frames")
    ap.add_argument("--out", type=Path, default=OUT / "track" / "results.txt", help="the result file")
    ap.add_argument("--render", type=Path, help="also write the frames with the tracks drawn, as an MP4")
    ap.add_argument("--fps", type=float, help="frame rate of the rendered video (default: the input's, else 25)")
    ap.add_argument("--no-progress", action="store_true")
    args = ap.parse_args(argv)

    from kestrix_tools.frames import frame_count, frame_rate
    from kestrix_tools.motio import write_results

    if not args.frames.exists():
        ap.error(f"no video file or folder of frames at {args.frames}")
    if args.detections and not args.detections.is_file():
        ap.error(f"no detection file at {args.detections}")
    if args.appearance and args.appearance != "histogram" and not args.appearance.startswith("onnx:"):
        ap.error(f"--appearance: expected histogram or onnx:PATH, not {args.appearance!r}")
    try:
        args.params = parse_params(args.params, args.tracker)
    except ValueError as err:
        ap.error(str(err))
    args.fps = args.fps or frame_rate(args.frames)
    total = frame_count(args.frames)
    total = min(total, args.max_frames) if args.max_frames else total
    try:
        from tqdm import tqdm

        progress = tqdm(total=total or None, unit="frame", disable=args.no_progress, file=sys.stderr)
    except ImportError:
        progress = _Counter()
    try:
        rows, counts = track(args, progress)
    except (ValueError, FileNotFoundError, ImportError) as err:
        progress.close()
        ap.exit(1, f"kestrix-track: {err}\n")
    except KeyboardInterrupt:
        progress.close()
        ap.exit(130, "kestrix-track: interrupted; nothing written\n")
    progress.close()
    write_results(args.out, rows)
    for note in counts["notes"]:
        print(f"note: {note}")
    ids = len({r[1] for r in rows})
    print(f"{args.tracker}: {counts['frames']} frames, {len(rows)} rows, {ids} tracks: {args.out}")
    if args.render:
        print(f"video: {args.render}")
    return 0


class _Counter:
    """Stands in for a progress bar when tqdm is not installed."""

    n = 0

    def update(self, k: int) -> None:
        self.n += k

    def close(self) -> None:
        pass


if __name__ == "__main__":
    sys.exit(main())
