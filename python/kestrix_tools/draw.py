"""Picture of tracks: box centre x over time, one colour per identity, one panel per tracker."""

from __future__ import annotations

from pathlib import Path

import numpy as np


def draw_tracks(panels: dict[str, np.ndarray | str], path: Path, title: str = "") -> Path:
    """panels: name -> MOT rows (frame, id, x, y, w, h, ...) or a status text to show instead."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    n = len(panels)
    cols = min(4, n)
    rows = (n + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(4.2 * cols, 3.2 * rows), sharex=True, sharey=True, squeeze=False)
    cmap = plt.get_cmap("tab20")
    for ax, (name, data) in zip(axes.flat, panels.items()):
        ax.set_title(name, fontsize=10)
        if isinstance(data, str):
            ax.text(0.5, 0.5, data, ha="center", va="center", transform=ax.transAxes, color="grey")
            continue
        ids = data[:, 1].astype(np.int64)
        colours = cmap((ids * 7) % 20)  # neighbouring ids get distinct colours
        ax.scatter(data[:, 0], data[:, 2] + data[:, 4] / 2, s=0.6, c=colours, linewidths=0, rasterized=True)
        ax.text(0.02, 0.97, f"{len(np.unique(ids))} ids", transform=ax.transAxes, va="top", fontsize=8)
    for ax in axes.flat[n:]:
        ax.set_visible(False)
    for ax in axes[-1]:
        ax.set_xlabel("frame")
    for ax in axes[:, 0]:
        ax.set_ylabel("box centre x (px)")
    if title:
        fig.suptitle(title)
    fig.tight_layout()
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path
