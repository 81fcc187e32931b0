"""Picture of what each tracker does to each person: one row per ground-truth person, coloured by
the track id that covers it frame by frame, with its misses, its identity switches and the false
tracks per frame, one panel per tracker.

Ground truth and tracks are matched frame by frame as the CLEAR MOT metrics match them (IoU at
least 0.5, a pair matched in the previous frame kept first), so the switches, misses and false
tracks drawn add up to the IDSW, FN and FP columns of the tables.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import numpy as np

MISSED = (0.72, 0.72, 0.72)
SWITCH = "#d62728"


@dataclass
class Timeline:
    """How one tracker covered the ground truth. Row i of `tracks` is person `people[i]`; column j is
    frame j + 1; 0 where the person is not in view, -1 where the person is missed, else the track id."""

    people: np.ndarray  # ground-truth ids, in order of first appearance
    tracks: np.ndarray  # (people, frames) int64
    switches: list[tuple[int, int]]  # (frame, row) where a person's track id changes from its last one
    false: np.ndarray  # (frames,) tracker boxes matched to nobody

    @property
    def missed(self) -> int:
        return int((self.tracks == -1).sum())


def identity_timeline(gt: np.ndarray, rows: np.ndarray, frames: int, threshold: float = 0.5) -> Timeline:
    """gt and rows: MOT rows (frame, id, x, y, w, h, ...); every ground-truth row is scored."""
    from scipy.optimize import linear_sum_assignment

    from kestrix_tools.scoring import EPS, box_iou

    gt, rows = np.asarray(gt, float).reshape(-1, np.shape(gt)[-1]), np.asarray(rows, float)
    rows = rows.reshape(-1, rows.shape[-1]) if rows.size else np.zeros((0, 10))
    gt_ids = gt[:, 1].astype(np.int64)
    first = {}
    for frame, pid in zip(gt[:, 0].astype(np.int64), gt_ids):
        first.setdefault(int(pid), int(frame))
    people = np.array(sorted(first, key=lambda p: (first[p], p)), np.int64)
    row_of = {int(p): i for i, p in enumerate(people)}
    tracks = np.zeros((len(people), frames), np.int64)
    false = np.zeros(frames, np.int64)
    switches = []
    last = {}  # person -> the track id last matched to it
    before = {}  # person -> the track id matched to it in the previous frame
    for f in range(1, frames + 1):
        g, r = gt[gt[:, 0] == f], rows[rows[:, 0] == f]
        pids, tids = g[:, 1].astype(np.int64), r[:, 1].astype(np.int64)
        sim = box_iou(g[:, 2:6], r[:, 2:6])
        kept = np.array([[before.get(int(p)) == int(t) for t in tids] for p in pids], bool).reshape(sim.shape)
        score = 1000 * kept + sim
        score[sim < threshold - EPS] = 0
        gi, ti = linear_sum_assignment(-score)
        ok = score[gi, ti] > EPS
        gi, ti = gi[ok], ti[ok]
        for p in pids:
            tracks[row_of[int(p)], f - 1] = -1
        before = {}
        for a, b in zip(gi, ti):
            p, t = int(pids[a]), int(tids[b])
            tracks[row_of[p], f - 1] = t
            if p in last and last[p] != t:
                switches.append((f, row_of[p]))
            last[p] = before[p] = t
        false[f - 1] = len(tids) - len(ti)
    return Timeline(people, tracks, switches, false)


def pyplot():
    """matplotlib.pyplot drawing to files only (no display needed)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def save_figure(fig, path: Path, dpi: int = 100) -> Path:
    """Lays the figure out, writes it (making the folder) and closes it."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.tight_layout()
    fig.savefig(path, dpi=dpi)
    pyplot().close(fig)
    return path


def _runs(values: np.ndarray):
    """(start, length, value) of each run of equal values."""
    cuts = np.flatnonzero(np.diff(values)) + 1
    starts = np.concatenate([[0], cuts])
    lengths = np.diff(np.concatenate([starts, [len(values)]]))
    return zip(starts.tolist(), lengths.tolist(), values[starts].tolist())


def _draw_panel(ax, timeline: Timeline, colour) -> None:
    n = len(timeline.people)
    for row, values in enumerate(timeline.tracks):
        spans, colours = [], []
        for start, length, tid in _runs(values):
            if tid != 0:
                spans.append((start + 0.5, length))
                colours.append(MISSED if tid == -1 else tuple(c / 255 for c in colour(tid)))
        ax.broken_barh(spans, (row - 0.4, 0.8), facecolors=colours, linewidth=0)
    if timeline.switches:
        f, r = np.array(timeline.switches).T
        ax.scatter(f, r, marker="x", s=14, c=SWITCH, linewidths=1, zorder=3)
    # false tracks per frame, as a band under the people
    band = max(3.0, n / 8)
    peak = max(1, int(timeline.false.max(initial=0)))
    ax.bar(np.arange(1, len(timeline.false) + 1), timeline.false / peak * band, bottom=n + 0.5, width=1.0,
           color="black", linewidth=0)
    ax.axhline(n + 0.5, color="grey", linewidth=0.5)
    ax.set_ylim(n + 0.5 + band, -0.5)
    ax.set_xlim(0.5, len(timeline.false) + 0.5)
    ax.text(0.01, 0.99, f"{len(timeline.switches)} switches  {timeline.missed} missed  {int(timeline.false.sum())}"
            " false", transform=ax.transAxes, va="top", fontsize=7, bbox=dict(fc="white", ec="none", alpha=0.8))


def draw_tracks(gt: np.ndarray, panels: dict[str, np.ndarray | str], frames: int, path: Path, title: str = "") -> Path:
    """gt: ground-truth MOT rows; panels: tracker name -> its MOT rows, or a status text to show instead."""
    from kestrix_tools.render import colour

    plt = pyplot()

    n = len(panels) + 1  # and the key
    cols = min(4, n)
    rows = (n + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(4.2 * cols, 3.4 * rows), sharex=True, sharey=True, squeeze=False)
    for ax, (name, data) in zip(axes.flat, panels.items()):
        ax.set_title(name, fontsize=10)
        if isinstance(data, str):
            ax.text(0.5, 0.5, data, ha="center", va="center", transform=ax.transAxes, color="grey")
            continue
        _draw_panel(ax, identity_timeline(gt, data, frames), colour)
    key = axes.flat[len(panels)]
    key.axis("off")
    key.text(0.0, 0.95, "each row: one ground-truth person\n"
             "colour: the track id following it\n"
             "light grey: in view but missed\n"
             "red x: its track id changed (a switch)\n"
             "black bars below: false tracks per frame\n\n"
             "one colour per row from start to end\nis a perfect track", va="top", fontsize=8,
             transform=key.transAxes)
    for ax in axes.flat[n:]:
        ax.set_visible(False)
    for ax in axes[-1]:
        ax.set_xlabel("frame")
    for ax in axes[:, 0]:
        ax.set_ylabel("person (by first frame)")
        ax.set_yticks([])
    if title:
        fig.suptitle(title)
    return save_figure(fig, path)
