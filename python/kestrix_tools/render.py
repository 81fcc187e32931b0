"""Tracks drawn on frames: each track's box and id in a colour of its own, trackers side by side.

    kestrix-render                                   # the demo's generated scene, SORT, BYTETRACK, OCSORT
    kestrix-render --trackers SORT TRACKTRACK --ground-truth --format gif --frames 120
    kestrix-render PATH/MOT17-09-FRCNN --trackers BYTETRACK   # a MOTChallenge sequence; images from img1/
    kestrix-render --still 150 --no-video            # only the still PNG of frame 150
    kestrix-render --predicted                       # also lost tracks' predicted boxes, dashed

Writes OUT/tracks.mp4 (or OUT/tracks.gif), OUT/still.png (one chosen frame) and
each tracker's result file OUT/<tracker>.txt. A generated scene, or a sequence
without its img1/ folder, is drawn on a plain background. A track keeps its
colour for as long as it keeps its id, and every panel uses the same colour for
the same id. With --predicted, each tracker's lost tracks (held but not reported:
an occluded object, a missed detection) are drawn too, dashed at the box the
tracker predicts for them, from the tracker's tracks().
"""

from __future__ import annotations

import argparse
import colorsys
import sys
from pathlib import Path

import numpy as np

from kestrix_tools import scoring
from kestrix_tools.paths import OUT
from kestrix_tools.motio import load_sequence, results_array, write_results
from kestrix_tools.runner import TRACKERS, array_rows, extra_inputs, run_steps, run_tracker
from kestrix_tools.scene import SceneConfig, generate
from kestrix_tools.sources import scene_gt_rows, scene_source, sequence_source

BACKGROUND = (96, 96, 96)
TITLE_HEIGHT = 22
GAP = 6  # white space between panels


def colour(track_id: int) -> tuple[int, int, int]:
    """A bright colour that depends only on the id; neighbouring ids get hues far apart."""
    hue = (int(track_id) * 0.618033988749895) % 1.0
    return tuple(int(round(255 * c)) for c in colorsys.hsv_to_rgb(hue, 0.85, 1.0))


def by_frame(rows: np.ndarray) -> dict[int, np.ndarray]:
    """Result rows (frame, id, x, y, w, h, ...) split by frame number."""
    rows = np.asarray(rows, float)
    if rows.size == 0:
        return {}
    frames = rows[:, 0].astype(np.int64)
    return {int(f): rows[frames == f] for f in np.unique(frames)}


def scored_ground_truth(gt: np.ndarray) -> np.ndarray:
    """The ground-truth rows that scoring counts: flag 1, and pedestrians only where rows carry a class."""
    has_classes = gt.shape[1] == 9 and np.all(np.isin(gt[:, 7], np.arange(1, 13)))
    keep = gt[:, 6] != 0
    if has_classes:
        keep &= gt[:, 7] == scoring.PEDESTRIAN
    return gt[keep]


def dashed_rectangle(pen, corners, colour, width: int, dash: int = 6) -> None:
    """The outline of the rectangle (x0, y0, x1, y1) as dashes `dash` pixels long with gaps as long."""
    x0, y0, x1, y1 = corners
    for (ax, ay), (bx, by) in (((x0, y0), (x1, y0)), ((x1, y0), (x1, y1)), ((x1, y1), (x0, y1)), ((x0, y1), (x0, y0))):
        length = max(abs(bx - ax), abs(by - ay))
        for start in range(0, length + 1, 2 * dash):
            end = min(start + dash, length)
            t0, t1 = start / max(length, 1), end / max(length, 1)
            pen.line([(round(ax + (bx - ax) * t0), round(ay + (by - ay) * t0)),
                      (round(ax + (bx - ax) * t1), round(ay + (by - ay) * t1))], fill=colour, width=width)


def draw_boxes(image: np.ndarray, rows: np.ndarray, scale: float = 1.0, width: int = 2, labels: bool = True,
               dashed: bool = False):
    """Draws rows (frame, id, x, y, w, h, ...) on a copy of an RGB image scaled by `scale`; returns the copy.
    dashed: draw the outlines dashed (predicted boxes)."""
    from PIL import Image, ImageDraw, ImageFont

    picture = Image.fromarray(np.ascontiguousarray(image, np.uint8))
    pen = ImageDraw.Draw(picture)
    font = ImageFont.load_default()
    for row in np.asarray(rows, float).reshape(-1, np.shape(rows)[-1]) if np.size(rows) else ():
        tid = int(row[1])
        x0, y0 = row[2] * scale, row[3] * scale
        x1, y1 = (row[2] + row[4]) * scale, (row[3] + row[5]) * scale
        if not np.all(np.isfinite([x0, y0, x1, y1])) or x1 < x0 or y1 < y0:
            continue
        c = colour(tid)
        corners = [round(x0), round(y0), round(x1), round(y1)]
        if dashed:
            dashed_rectangle(pen, corners, c, width)
        else:
            pen.rectangle(corners, outline=c, width=width)
        if labels:
            text = str(tid)
            left, top, right, bottom = pen.textbbox((0, 0), text, font=font)
            tx, ty = max(0, round(x0)), max(0, round(y0) - (bottom - top) - 4)
            pen.rectangle([tx, ty, tx + right - left + 3, ty + bottom - top + 3], fill=c)
            pen.text((tx + 2 - left, ty + 2 - top), text, fill=(0, 0, 0), font=font)
    return np.asarray(picture)


def compose(panels: list[tuple[str, np.ndarray]], columns: int | None = None) -> tuple[np.ndarray, list[tuple]]:
    """Panels of equal size in a grid, each under its title. Returns the picture and each panel's
    image origin (x, y) in it."""
    from PIL import Image, ImageDraw

    h, w = panels[0][1].shape[:2]
    cols = columns or min(len(panels), 4)
    rows = (len(panels) + cols - 1) // cols
    cell_w, cell_h = w + GAP, h + TITLE_HEIGHT
    out = Image.new("RGB", (cols * cell_w - GAP, rows * cell_h), (255, 255, 255))
    pen = ImageDraw.Draw(out)
    origins = []
    for i, (title, image) in enumerate(panels):
        x, y = (i % cols) * cell_w, (i // cols) * cell_h
        out.paste(Image.fromarray(image), (x, y + TITLE_HEIGHT))
        pen.text((x + 6, y + 5), title, fill=(0, 0, 0))
        origins.append((x, y + TITLE_HEIGHT))
    picture = np.asarray(out)
    # video encoders want even sizes
    return np.pad(picture, ((0, picture.shape[0] % 2), (0, picture.shape[1] % 2), (0, 0)), constant_values=255), origins


class Backgrounds:
    """Frame images: a sequence's img1/ pictures or a video file when they exist, else a plain canvas."""

    def __init__(self, width: int, height: int, images: Path | None = None):
        self.width, self.height = width, height
        self.files = sorted(p for p in images.iterdir() if p.is_file()) if images and images.is_dir() else []
        self.video = VideoFrames(images) if images and images.is_file() else None

    def __call__(self, frame: int, scale: float) -> np.ndarray:
        h, w = max(1, round(self.height * scale)), max(1, round(self.width * scale))
        picture = self.video(frame) if self.video else None
        if picture is not None:
            from PIL import Image

            return np.asarray(Image.fromarray(picture).resize((w, h)))
        if frame - 1 < len(self.files):
            import imageio.v3 as iio
            from PIL import Image

            picture = Image.fromarray(iio.imread(self.files[frame - 1])).convert("RGB")
            return np.asarray(picture.resize((w, h)))
        return np.full((h, w, 3), BACKGROUND, np.uint8)


class VideoFrames:
    """Frames of a video file by number (from 1), as RGB; read in order, sought otherwise."""

    def __init__(self, path: Path):
        import cv2

        self.cv2, self.capture, self.next = cv2, cv2.VideoCapture(str(path)), 1

    def __call__(self, frame: int) -> np.ndarray | None:
        if frame != self.next:
            self.capture.set(self.cv2.CAP_PROP_POS_FRAMES, frame - 1)
        ok, picture = self.capture.read()
        self.next = frame + 1
        return picture[:, :, ::-1].copy() if ok else None


def render_frame(background: np.ndarray, panels: dict[str, dict[int, np.ndarray]], frame: int, scale: float,
                 columns: int | None = None, predicted: dict[str, dict[int, np.ndarray]] | None = None
                 ) -> tuple[np.ndarray, list[tuple]]:
    """One picture: the frame with each panel's rows of that frame drawn on it, panels side by side.
    predicted: per panel, rows of predicted boxes, drawn dashed and without labels under the rows."""
    empty = np.zeros((0, 10))
    drawn = []
    for name, rows in panels.items():
        image = draw_boxes(background, (predicted or {}).get(name, {}).get(frame, empty), scale, labels=False,
                           dashed=True)
        drawn.append((f"{name}  frame {frame}", draw_boxes(image, rows.get(frame, empty), scale)))
    return compose(drawn, columns)


def run_with_predictions(name: str, inputs: list) -> tuple:
    """Runs a kestrix tracker on the frames' arrays. Returns its Run and, as rows (frame, id, x, y, w, h),
    the box it predicts for each lost track after each frame (kestrix.LOST in tracks())."""
    import kestrix

    tracker, frame, predicted = getattr(kestrix, name)(), 0, []

    def step(f):
        nonlocal frame
        frame += 1
        a = f.arrays
        out = tracker.update_arrays(a.boxes, a.scores, a.class_ids,
                                    **extra_inputs(name, len(a.boxes), a.embeddings, a.camera_motion, arrays=True))
        held = tracker.tracks()
        lost = held.states == kestrix.LOST
        predicted.extend((frame, tid, *box) for tid, box in zip(held.track_ids[lost].tolist(),
                                                                 held.filter_boxes[lost].tolist()))
        return out

    return run_steps(step, inputs, rows_of=array_rows), predicted


def write_video(path: Path, pictures, fps: float) -> Path:
    """MP4 (imageio's ffmpeg plugin) or animated GIF, by the path's suffix."""
    import imageio.v2 as imageio

    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.suffix.lower() == ".gif":
        frames = list(pictures)
        imageio.mimsave(path, frames, duration=1000.0 / fps, loop=0)
        return path
    with imageio.get_writer(path, format="FFMPEG", fps=fps, codec="libx264", macro_block_size=2,
                            quality=7, pixelformat="yuv420p") as writer:
        for picture in pictures:
            writer.append_data(picture)
    return path


def save_still(path: Path, picture: np.ndarray) -> Path:
    from PIL import Image

    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.fromarray(picture).save(path)
    return path


def sequence_frames(seq) -> Path | None:
    """Where a sequence's frames are, if anywhere: its img1/ folder or, for PETS09-S2L1, the fetched footage."""
    from kestrix_tools.pixels import frames_of

    try:
        return frames_of(seq)
    except FileNotFoundError:
        return None


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("sequence", nargs="?", type=Path, help="a MOTChallenge sequence folder (default: generated scene)")
    ap.add_argument("--trackers", nargs="+", default=["SORT", "BYTETRACK", "OCSORT"], choices=TRACKERS,
                    metavar="NAME")
    ap.add_argument("--ground-truth", action="store_true", help="add a panel with the ground truth")
    ap.add_argument("--predicted", action="store_true",
                    help="also draw each lost track's predicted box, dashed")
    ap.add_argument("--objects", type=int, default=40, help="generated scene: objects per frame")
    ap.add_argument("--frames", type=int, default=300, help="frames to draw (generated scene: its length)")
    ap.add_argument("--seed", type=int, default=7, help="generated scene: seed")
    ap.add_argument("--still-camera", action="store_true", help="generated scene: no camera motion")
    ap.add_argument("--appearance", choices=("none", "simulated"), default="none", help="real sequence embeddings")
    ap.add_argument("--format", choices=("mp4", "gif"), default="mp4")
    ap.add_argument("--no-video", action="store_true", help="only the still")
    ap.add_argument("--still", type=int, help="frame number of the still (default: the middle frame)")
    ap.add_argument("--scale", type=float, help="size of each panel relative to the frame (default: 480 px wide)")
    ap.add_argument("--columns", type=int, help="panels per row (default: up to 4)")
    ap.add_argument("--fps", type=float, help="video frame rate (default: the sequence's)")
    ap.add_argument("--video", type=Path,
                    help="the sequence's frames: a video file or a folder of images (default: its img1/ folder;"
                         " for PETS09-S2L1 the footage scripts/fetch_footage.sh fetches)")
    ap.add_argument("--out", type=Path, default=OUT / "render")
    args = ap.parse_args(argv)
    if args.video is not None and not args.video.exists():
        ap.error(f"no video file or folder of frames at {args.video}")

    if args.sequence:
        seq = load_sequence(args.sequence)
        source = sequence_source(seq, args.appearance, args.frames, args.seed)
        gt = seq.gt
        backgrounds = Backgrounds(seq.width or 1920, seq.height or 1080, args.video or sequence_frames(seq))
        fps = seq.fps
    else:
        cfg = SceneConfig(objects=args.objects, frames=args.frames, seed=args.seed,
                          camera_motion=not args.still_camera)
        scene = generate(cfg, name="demo")
        source = scene_source(scene)
        gt = scene_gt_rows(scene)
        backgrounds = Backgrounds(scene.width, scene.height)
        fps = scene.fps
    frames = len(source.inputs)
    if frames == 0:
        ap.error("the sequence has no frames")
    scale = args.scale or min(1.0, 480.0 / backgrounds.width)

    panels, predicted = {}, {}
    if args.ground_truth and gt is not None:
        panels["ground truth"] = by_frame(scored_ground_truth(gt[gt[:, 0] <= frames]))
    args.out.mkdir(parents=True, exist_ok=True)
    for name in args.trackers:
        if args.predicted:
            run, lost = run_with_predictions(name, source.inputs)
            predicted[name] = by_frame(lost)
        else:
            run = run_tracker(name, source.inputs, arrays=True)
        write_results(args.out / f"{name}.txt", run.rows)
        panels[name] = by_frame(results_array(run.rows))

    still = min(max(args.still or (frames + 1) // 2, 1), frames)
    picture, _ = render_frame(backgrounds(still, scale), panels, still, scale, args.columns, predicted)
    print(f"still of frame {still}: {save_still(args.out / 'still.png', picture)}")
    if not args.no_video:
        pictures = (render_frame(backgrounds(f, scale), panels, f, scale, args.columns, predicted)[0]
                    for f in range(1, frames + 1))
        video = write_video(args.out / f"tracks.{args.format}", pictures, args.fps or fps)
        print(f"{args.format.upper()} of {frames} frames: {video}")
    return 0


if __name__ == "__main__":
    from kestrix_tools.command import run

    sys.exit(run("render", main=main))
