"""Log-log plot of time per frame against objects per frame."""

from __future__ import annotations

from pathlib import Path

from kestrix_tools.draw import pyplot, save_figure


def plot(results: list[dict], path: Path) -> Path:
    plt = pyplot()
    fig, ax = plt.subplots(figsize=(9, 6))
    labels = list(dict.fromkeys(r["subject"] for r in results))
    cmap = plt.get_cmap("tab20")
    for i, label in enumerate(labels):
        rows = [r for r in results if r["subject"] == label and r["status"] == "ok"]
        if not rows:
            continue
        x = [r["objects"] for r in rows]
        y = [r["median_ns"] / 1e6 for r in rows]
        err = [[(r["median_ns"] - r["min_ns"]) / 1e6 for r in rows], [(r["max_ns"] - r["median_ns"]) / 1e6 for r in rows]]
        kestrix = rows[0]["package"] == "kestrix"
        ax.errorbar(
            x, y, yerr=err, label=label, color=cmap(i % 20), marker="o" if kestrix else "s",
            linestyle="-" if kestrix else "--", linewidth=2 if kestrix else 1, markersize=4, capsize=2,
        )
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("objects per frame")
    ax.set_ylabel("time per frame, update() (ms)")
    ax.set_title("Per-frame update time (median of repeats, bars: min to max)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, loc="upper left")
    return save_figure(fig, path, dpi=110)
