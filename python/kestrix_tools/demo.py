"""The kestrix demo: all seven trackers on one generated scene, scored, timed and drawn.

    kestrix-demo [--objects 40] [--frames 300] [--seed 7] [--out out/demo]

The scene is made at run time from a fixed seed (no downloads, no data files):
people walking in and out of view, crossing and hiding each other, seen by a
slowly panning, shaking and zooming camera, with an imperfect detector and
appearance embeddings. Prints HOTA, MOTA, IDF1, ID switches and frames per
second per tracker and saves a picture of each person's track ids over time,
switches, misses and false tracks marked (tracks.png), and a still of one frame
with every tracker's boxes drawn on it (tracks-still.png).
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from kestrix_tools.draw import draw_tracks
from kestrix_tools.evaluate import evaluate_sources, print_report, save_report
from kestrix_tools.paths import OUT
from kestrix_tools.motio import read_results
from kestrix_tools.render import Backgrounds, by_frame, render_frame, save_still
from kestrix_tools.runner import TRACKERS
from kestrix_tools.scene import SceneConfig, generate
from kestrix_tools.sources import scene_gt_rows, scene_source


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--objects", type=int, default=40)
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--still-camera", action="store_true", help="no camera motion")
    ap.add_argument("--trackers", nargs="+", default=list(TRACKERS), choices=TRACKERS, metavar="NAME")
    ap.add_argument("--out", type=Path, default=OUT / "demo")
    ap.add_argument("--no-progress", action="store_true")
    args = ap.parse_args(argv)

    cfg = SceneConfig(objects=args.objects, frames=args.frames, seed=args.seed, camera_motion=not args.still_camera)
    scene = generate(cfg, name="demo")
    dets = sum(len(f.det_boxes) for f in scene.frames)
    print(
        f"Scene: {cfg.frames} frames of {scene.width}x{scene.height} px, {cfg.objects} people per frame,"
        f" {scene.frames[-1].gt_ids.max()} identities, {dets} detections,"
        f" camera {'moving' if cfg.camera_motion else 'still'}, seed {cfg.seed}"
    )
    report = evaluate_sources([scene_source(scene)], args.trackers, args.out, progress=not args.no_progress)
    print_report(report, simulated=False)
    save_report(report, args.out / "summary.json", {"scene": cfg.__dict__})

    gt = scene_gt_rows(scene)
    panels = {}
    for name in args.trackers:
        outcome = report.outcomes[name]["demo"]
        panels[name] = read_results(args.out / name / "demo.txt") if outcome.status == "ok" else outcome.status
    picture = draw_tracks(gt, panels, cfg.frames, args.out / "tracks.png",
                          f"Who follows whom on the demo scene (seed {cfg.seed})")
    print(f"picture of each person's track ids over time: {picture}")

    still = (cfg.frames + 1) // 2
    boxes = {"ground truth": by_frame(gt)}
    boxes.update((name, by_frame(rows)) for name, rows in panels.items() if not isinstance(rows, str))
    backgrounds = Backgrounds(scene.width, scene.height)
    scale = min(1.0, 480.0 / scene.width)
    frame, _ = render_frame(backgrounds(still, scale), boxes, still, scale, columns=4)
    print(f"still of frame {still} with each tracker's boxes: {save_still(args.out / 'tracks-still.png', frame)}")
    return 0


if __name__ == "__main__":
    from kestrix_tools.command import run

    sys.exit(run("demo", main=main))
