"""Runs kestrix trackers over MOTChallenge sequences or generated scenes and scores them.

    kestrix-evaluate                       # the sequences in ../shared/data/mot/ if present
    kestrix-evaluate PATH [PATH ...]       # sequence folders, or folders holding them
    kestrix-evaluate --scene               # a generated scene instead
    kestrix-evaluate --appearance simulated --trackers DEEPSORT BOTSORT
    kestrix-evaluate --peers               # and the PyPI trackers of the same algorithms beside them

Writes one MOT result file per tracker and sequence (OUT/<tracker>/<sequence>.txt),
OUT/summary.json, and prints tables of trackers x sequences. Metrics are TrackEval's
HOTA, CLEAR (MOTA, ID switches) and Identity (IDF1).
"""

from __future__ import annotations

import argparse
import json
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from kestrix_tools import scoring
from kestrix_tools.command import ToolError
from kestrix_tools.paths import OUT, default_data
from kestrix_tools.motio import find_sequences, load_sequence, read_results, results_array, write_results
from kestrix_tools.runner import TRACKERS, USES_APPEARANCE, FrameInput, Run, constructor_defaults, run_tracker, status_of
from kestrix_tools.scene import SceneConfig, generate
from kestrix_tools.sources import Source, scene_source, sequence_source
from kestrix_tools.table import format_table

SIMULATED_MARK = "*"
NO_SEQUENCES = (
    "no sequences: {folder} does not exist. Download MOTChallenge sequences (e.g. MOT17 or MOT20 from"
    " https://motchallenge.net/data/), unpack them and give the folder as PATH or set KESTRIX_MOT_DATA to it;"
    " or use --scene for a generated scene"
)


@dataclass
class Outcome:
    status: str = "ok"
    fps: float = 0.0
    frames: int = 0
    seconds: float = 0.0
    metrics: dict = field(default_factory=dict)  # scoring.summary
    raw: dict | None = None  # TrackEval results, for combining


@dataclass
class Report:
    sequences: list[str]
    trackers: list[str]
    outcomes: dict  # tracker -> sequence -> Outcome
    notes: list[str]

    def combined(self, tracker: str) -> Outcome:
        done = {s: o for s, o in self.outcomes[tracker].items() if o.status == "ok"}
        if not done:
            statuses = {o.status for o in self.outcomes[tracker].values()}
            return Outcome(status=", ".join(sorted(statuses)))
        frames = sum(o.frames for o in done.values())
        seconds = sum(o.seconds for o in done.values())
        status = "ok" if len(done) == len(self.sequences) else f"ok on {len(done)}/{len(self.sequences)}"
        raw = scoring.combine({s: o.raw for s, o in done.items()})
        return Outcome(status, frames / seconds if seconds else 0.0, frames, seconds, scoring.summary(raw), raw)


@dataclass
class Contender:
    """Something that tracks: a kestrix tracker or a peer, under the label the tables show."""

    label: str
    run: Callable[[list[FrameInput], object], Run]  # (frames, progress bar) -> Run
    algorithm: str = ""  # the kestrix class it implements


def kestrix_contender(name: str, params: dict | None = None, arrays: bool = False) -> Contender:
    return Contender(name, lambda frames, bar: run_tracker(name, frames, params, progress=bar, arrays=arrays), name)


def folder_name(label: str) -> str:
    return re.sub(r"[^A-Za-z0-9._-]+", "-", label).strip("-")


def evaluate_sources(
    sources: list[Source], trackers: list, out_dir: Path, params: dict | None = None, progress: bool = True,
    arrays: bool = False,
) -> Report:
    """trackers: kestrix class names (run with params[name]) or Contenders. Each run's rows are
    written as a result file, read back and scored, whoever produced them."""
    from tqdm import tqdm

    out_dir = Path(out_dir)
    contenders = [
        t if isinstance(t, Contender) else kestrix_contender(t, (params or {}).get(t), arrays) for t in trackers
    ]
    outcomes = {c.label: {} for c in contenders}
    total = len(contenders) * sum(len(s.inputs) for s in sources)
    bar = tqdm(total=total, unit="frame", disable=not progress, file=sys.stderr, leave=False)
    for src in sources:
        for c in contenders:
            bar.set_description(f"{c.label} {src.name}")
            before = bar.n
            try:
                run = c.run(src.inputs, bar)
            except Exception as err:  # a tracker failing never stops the others
                outcomes[c.label][src.name] = Outcome(status=status_of(err))
                bar.update(len(src.inputs) - (bar.n - before))
                continue
            path = out_dir / folder_name(c.label) / f"{src.name}.txt"
            write_results(path, run.rows)
            raw = scoring.evaluate(src.timesteps(read_results(path)))
            outcomes[c.label][src.name] = Outcome("ok", run.fps, run.frames, run.seconds, scoring.summary(raw), raw)
    bar.close()
    notes = [n for s in sources for n in s.notes]
    return Report([s.name for s in sources], [c.label for c in contenders], outcomes, notes)


def score_rows(src: Source, rows: list[tuple]) -> dict:
    """TrackEval results of one run's rows (frame, track_id, x, y, w, h, score) on a source."""
    return scoring.evaluate(src.timesteps(results_array(rows)))


def sequence_sources(
    roots: list[Path], names: list[str] | None = None, appearance: str = "none", max_frames: int | None = None,
    seed: int = 0,
) -> list[Source]:
    """The MOTChallenge sequences under the roots (only those named, when names are given), as sources."""
    folders = [p for root in roots for p in find_sequences(root)]
    if names:
        folders = [p for p in folders if p.name in names]
    return [sequence_source(load_sequence(p), appearance, max_frames, seed) for p in folders]


def add_sequence_arguments(ap: argparse.ArgumentParser) -> None:
    """The arguments that choose sequences, read by `command_line_sequences` (with `--seed`)."""
    ap.add_argument("paths", nargs="*", type=Path,
                    help="sequence folders (default: $KESTRIX_MOT_DATA or ../shared/data/mot, if present)")
    ap.add_argument("--sequences", nargs="+", help="only sequences with these names")
    ap.add_argument("--appearance", choices=("none", "simulated"), default="none",
                    help="embeddings on real sequences: none (motion only) or simulated from ground truth")
    ap.add_argument("--max-frames", type=int, help="only the first N frames of each sequence")


def command_line_sequences(args: argparse.Namespace) -> list[Source]:
    """The sequences that the arguments `paths`, `--sequences`, `--appearance`, `--max-frames` and `--seed`
    name (the default sequence folder when no path is given); ToolError when there are none."""
    roots = args.paths or [default_data()]
    if not args.paths and not roots[0].is_dir():
        raise ToolError(NO_SEQUENCES.format(folder=roots[0]))
    sources = sequence_sources(roots, args.sequences, args.appearance, args.max_frames, args.seed)
    if not sources:
        raise ToolError("no sequence folders (with seqinfo.ini and det.txt) under " + ", ".join(map(str, roots)))
    return sources


def with_peers(trackers: list[str], packages: list[str] | None = None) -> tuple[list[Contender], list[list[str]], dict]:
    """Each kestrix tracker (fed numpy arrays) followed by its peers at their defaults and with matched
    parameters; the label groups; and what each does, probed (kestrix and installed peers)."""
    from kestrix_tools.peers import peers_of, probe_kestrix, probe_peer

    contenders, groups, behaviour = [], [], {}
    for name in trackers:
        group = [kestrix_contender(name, arrays=True)]
        behaviour[name] = probe_kestrix(name)
        matched_to = constructor_defaults(name)
        for peer in peers_of([name]):
            if packages and peer.package not in packages:
                continue
            try:
                behaviour[peer.label] = {**probe_peer(peer), "note": peer.note}
            except Exception as err:
                behaviour[peer.label] = {"note": status_of(err)}
            for variant in ("defaults", "matched"):
                kwargs = peer.kwargs(variant, matched_to)
                label = f"{peer.label} ({variant})"
                group.append(Contender(label, lambda frames, bar, p=peer, kw=kwargs: p.run(frames, kw, bar), name))
        contenders.extend(group)
        groups.append([c.label for c in group])
    return contenders, groups, behaviour


PEER_FPS_NOTE = (
    "FPS counts time inside the update call only; each tracker's input (kestrix: numpy arrays; a peer: its own"
    " format) is built beforehand."
)


def label(tracker: str, simulated: bool) -> str:
    return tracker + (SIMULATED_MARK if simulated and tracker in USES_APPEARANCE else "")


def print_report(
    report: Report, simulated: bool, markdown: bool = False, long: bool = False, file=None,
    groups: list[list[str]] | None = None, behaviour: dict | None = None, fps_note: str | None = None,
) -> None:
    """groups: labels shown together in per-sequence tables (default: all in one).
    behaviour: tracker -> {'first_frame', 'box', 'note'}, shown as a table when given."""
    file = file or sys.stdout
    def show(title, headers, rows):
        print(f"\n{title}\n" + format_table(headers, rows, markdown), file=file)

    combined = {t: report.combined(t) for t in report.trackers}
    if len(report.sequences) > 1:
        for group in groups or [report.trackers]:
            rows = [
                [s, *(o.metrics["HOTA"] if (o := report.outcomes[t][s]).status == "ok" else "-" for t in group)]
                for s in report.sequences
            ]
            rows.append(["ALL", *(combined[t].metrics.get("HOTA", "-") for t in group)])
            title = "HOTA per sequence" + (f": {group[0]} and its peers" if groups and len(group) > 1 else "")
            show(title, ["sequence", *(label(t, simulated) for t in group)], rows)
    keys = ("HOTA", "DetA", "AssA", "MOTA", "IDF1", "IDSW", "FP", "FN")
    rows = []
    for t in report.trackers:
        o = combined[t]
        m = o.metrics
        if m:
            rows.append([label(t, simulated), *(m[k] for k in keys), o.fps, o.status])
        else:
            rows.append([label(t, simulated), *("-" for _ in keys), "-", o.status])
    title = "All sequences combined" if len(report.sequences) > 1 else f"Sequence {report.sequences[0]}"
    show(title, ["tracker", "HOTA", "DetA", "AssA", "MOTA", "IDF1", "IDsw", "FP", "FN", "FPS", "status"], rows)
    if long:
        rows = [
            [label(t, simulated), s, *(o.metrics[k] for k in keys), o.fps]
            for t in report.trackers
            for s in report.sequences
            if (o := report.outcomes[t][s]).status == "ok"
        ]
        show("Per sequence", ["tracker", "sequence", "HOTA", "DetA", "AssA", "MOTA", "IDF1", "IDsw", "FP", "FN", "FPS"],
             rows)
    if behaviour:
        rows = [
            [label(t, simulated), {True: "yes", False: "no"}.get(b.get("first_frame"), "-"), b.get("box", "-")]
            for t, b in behaviour.items()
        ]
        show("What each tracker can do (probed on a clear scene, its confirmation set as low as it goes)",
             ["tracker", "reports a track in frame 1", "box in its rows"], rows)
        for t, b in behaviour.items():
            if b.get("note"):
                print(f"{t}: {b['note']}", file=file)
    if simulated:
        print(
            f"\n{SIMULATED_MARK} simulated appearance: each detection's embedding comes from the ground-truth identity it"
            " overlaps best, plus noise. These scores are optimistic; no real appearance model was used.",
            file=file,
        )
    for note in report.notes:
        print(f"note: {note}", file=file)
    print(fps_note or "FPS counts time inside update() only, input lists built beforehand.", file=file)


def save_report(report: Report, path: Path, extra: dict) -> None:
    data = {
        **extra,
        "notes": report.notes,
        "results": {
            t: {s: {"status": o.status, "fps": o.fps, **o.metrics} for s, o in report.outcomes[t].items()}
            for t in report.trackers
        },
        "combined": {t: {"status": (o := report.combined(t)).status, "fps": o.fps, **o.metrics} for t in report.trackers},
    }
    Path(path).write_text(json.dumps(data, indent=2))


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_sequence_arguments(ap)
    ap.add_argument("--trackers", nargs="+", default=list(TRACKERS), choices=TRACKERS, metavar="NAME")
    ap.add_argument("--scene", action="store_true", help="evaluate on a generated scene")
    ap.add_argument("--objects", type=int, default=40, help="generated scene: objects per frame")
    ap.add_argument("--frames", type=int, default=300, help="generated scene: frames")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--camera-motion", action="store_true", help="generated scene: moving camera")
    ap.add_argument("--out", type=Path, default=OUT / "eval")
    ap.add_argument("--markdown", action="store_true", help="print tables as Markdown")
    ap.add_argument("--long", action="store_true", help="also print every metric per sequence")
    ap.add_argument("--peers", nargs="*", metavar="PACKAGE",
                    help="also run the PyPI trackers of the same algorithms (trackers, ioutrack; or only those named)")
    ap.add_argument("--no-progress", action="store_true")
    args = ap.parse_args(argv)

    if args.scene:
        cfg = SceneConfig(objects=args.objects, frames=args.frames, seed=args.seed, camera_motion=args.camera_motion)
        sources = [scene_source(generate(cfg))]
        simulated = False
    else:
        sources = command_line_sequences(args)
        simulated = args.appearance == "simulated"

    groups = behaviour = fps_note = None
    trackers = args.trackers
    if args.peers is not None:
        trackers, groups, behaviour = with_peers(args.trackers, args.peers)
        fps_note = PEER_FPS_NOTE
    report = evaluate_sources(sources, trackers, args.out, progress=not args.no_progress)
    if not args.scene and not simulated:
        report.notes.append(
            "no appearance: BOTSORT, DEEPOCSORT and TRACKTRACK got no embeddings (motion only), DEEPSORT got the same"
            " vector for every detection; --appearance simulated gives them embeddings from the ground truth"
        )
    if args.peers is not None:
        report.notes.append(
            "peers get exactly kestrix's detections; '(matched)' maps kestrix's default parameters onto the peer's"
            " corresponding knobs (kestrix_tools/peers.py lists the mapping)"
        )
    print_report(report, simulated, args.markdown, args.long, groups=groups, behaviour=behaviour, fps_note=fps_note)
    args.out.mkdir(parents=True, exist_ok=True)
    save_report(report, args.out / "summary.json",
                {"appearance": "simulated" if simulated else "given or none", "behaviour": behaviour or {}})
    print(f"results: {args.out}/<tracker>/<sequence>.txt, {args.out / 'summary.json'}")
    return 0


if __name__ == "__main__":
    from kestrix_tools.command import run

    sys.exit(run("evaluate", main=main))
