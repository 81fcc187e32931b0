"""Searches a kestrix tracker's constructor parameters for the best score on a set of sequences.

    kestrix-tune SORT                              # the sequences in ../shared/data/mot/ if present
    kestrix-tune BYTETRACK PATH [PATH ...] --trials 200 --jobs 2
    kestrix-tune OCSORT --holdout half             # search on every other sequence, score the rest
    kestrix-tune SORT --holdout TUD-Campus KITTI-13 --metric IDF1
    kestrix-tune SORT --scene --frames 200         # generated scenes (--scenes of them)

The search is Optuna's TPE sampler over the ranges in SPACES (narrow one with
--param name=low:high, keep one fixed with --fix name=value). Trials run in
--jobs processes that share one study stored in a local SQLite file
(--storage); the study is named after the tracker, the metric, the search
sequences and the ranges, so running the same command again resumes it: the
study grows to --trials finished trials in all (a trial cut short by Ctrl-C
does not count; one whose tracker raised does). The tracker's defaults are its first
trial. Sequences named by --holdout take no part in the search; the defaults
and the parameters found are scored on them separately.

Prints the scores of the defaults and of the best parameters on the search and
the held-out sequences, and the best parameters as a constructor call to paste.
Writes OUT/<TRACKER>.json.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import multiprocessing
import signal
import sys
import time
import warnings
from dataclasses import dataclass
from pathlib import Path

from kestrix_tools import scoring
from kestrix_tools.evaluate import add_sequence_arguments, command_line_sequences, score_rows
from kestrix_tools.interrupt import Interrupt
from kestrix_tools.paths import OUT
from kestrix_tools.runner import TRACKERS, USES_APPEARANCE, constructor_defaults, run_tracker
from kestrix_tools.scene import SceneConfig, generate
from kestrix_tools.sources import Source, scene_source
from kestrix_tools.table import format_table

METRICS = ("HOTA", "DetA", "AssA", "MOTA", "IDF1", "IDSW")
FAILED = "error"  # user attribute of a trial whose tracker run raised
LOWER_IS_BETTER = ("IDSW",)


@dataclass(frozen=True)
class Knob:
    """A searched constructor parameter: integers or floats on a grid of `step` between low and high."""

    low: float
    high: float
    integer: bool = False
    step: float | None = None
    log: bool = False

    def suggest(self, trial, name: str):
        if self.integer:
            return trial.suggest_int(name, int(self.low), int(self.high), log=self.log)
        return round(trial.suggest_float(name, self.low, self.high, step=self.step, log=self.log), 6)

    def describe(self) -> str:
        return f"{self.low:g}:{self.high:g}"


def Int(low, high, log=False):
    return Knob(low, high, integer=True, log=log)


def Float(low, high, step=0.01):
    return Knob(low, high, step=step)


AGE = Int(1, 120, log=True)
HITS = Int(1, 6)
SCORE = Float(0.05, 0.95)
COST = Float(0.3, 0.98)

SPACES = {
    "SORT": {"max_age": AGE, "min_hits": HITS, "iou_threshold": Float(0.05, 0.7)},
    "BYTETRACK": {"track_thresh": SCORE, "track_buffer": AGE, "match_thresh": COST, "det_thresh": SCORE,
                  "second_match_thresh": COST},
    "OCSORT": {"max_age": AGE, "min_hits": HITS, "iou_threshold": Float(0.05, 0.7), "delta_t": Int(1, 6),
               "inertia": Float(0.0, 0.6)},
    "BOTSORT": {"track_thresh": SCORE, "track_buffer": AGE, "match_thresh": COST, "det_thresh": SCORE,
                "second_match_thresh": COST, "proximity_thresh": Float(0.05, 0.95),
                "appearance_thresh": Float(0.05, 0.6)},
    "DEEPOCSORT": {"max_age": AGE, "min_hits": HITS, "iou_threshold": Float(0.05, 0.7), "delta_t": Int(1, 6),
                   "inertia": Float(0.0, 0.6), "appearance_weight": Float(0.0, 1.0),
                   "max_cosine_distance": Float(0.05, 0.6), "nn_budget": Int(1, 200, log=True)},
    "DEEPSORT": {"max_age": AGE, "n_init": HITS, "max_iou_distance": COST, "max_cosine_distance": Float(0.05, 0.6),
                 "nn_budget": Int(1, 200, log=True)},
    "TRACKTRACK": {"det_thresh": SCORE, "match_thresh": COST, "track_buffer": AGE, "min_hits": HITS,
                   "init_thresh": SCORE, "tai_thresh": Float(0.2, 0.95), "penalty_low": Float(0.0, 0.6),
                   "reduce_step": Float(0.0, 0.2)},
}
# Parameters that only act on appearance embeddings: without them they are left at their defaults.
APPEARANCE_ONLY = {
    "BOTSORT": ("proximity_thresh", "appearance_thresh"),
    "DEEPOCSORT": ("appearance_weight", "max_cosine_distance", "nn_budget"),
    "DEEPSORT": ("max_cosine_distance", "nn_budget"),
}


def constructor_call(tracker: str, params: dict) -> str:
    return f"kestrix.{tracker}(" + ", ".join(f"{k}={v!r}" for k, v in params.items()) + ")"


def parse_assignments(items: list[str], what: str) -> dict[str, str]:
    out = {}
    for item in items or []:
        name, sep, value = item.partition("=")
        if not sep or not name or not value:
            raise ValueError(f"{what} takes name=value, got {item!r}")
        out[name] = value
    return out


def build_space(tracker: str, default: dict, ranges: dict[str, str], fixed: dict[str, str], appearance: bool):
    """(space, fixed values): the knobs searched and the parameters held at a value."""
    space = dict(SPACES.get(tracker, {}))
    held = {}
    if not appearance:
        for name in APPEARANCE_ONLY.get(tracker, ()):
            space.pop(name, None)
    for name, text in ranges.items():
        if name not in default:
            raise ValueError(f"{tracker} has no parameter {name!r}")
        low, sep, high = text.partition(":")
        if not sep:
            raise ValueError(f"--param takes name=low:high, got {name}={text}")
        integer = isinstance(default[name], int)
        old = space.get(name)
        space[name] = Knob(float(low), float(high), integer, None if integer else (old.step if old else None),
                           bool(old and old.log and float(low) > 0))
    for name, text in fixed.items():
        if name not in default:
            raise ValueError(f"{tracker} has no parameter {name!r}")
        space.pop(name, None)
        held[name] = type(default[name])(float(text)) if isinstance(default[name], int) else float(text)
    return space, held


def score(tracker: str, params: dict, sources: list[Source]) -> dict:
    """scoring.summary of the tracker with these parameters over all the sources together."""
    per = {}
    for src in sources:
        run = run_tracker(tracker, src.inputs, params, arrays=True)
        per[src.name] = score_rows(src, run.rows)
    return scoring.summary(scoring.combine(per))


@dataclass
class Search:
    tracker: str
    sources: list[Source]
    space: dict
    fixed: dict
    default: dict
    metric: str

    def params(self, trial) -> dict:
        chosen = {name: knob.suggest(trial, name) for name, knob in self.space.items()}
        return {name: chosen.get(name, self.fixed.get(name, value)) for name, value in self.default.items()}

    def best_params(self, study) -> dict:
        found = study.best_trial.params
        return {
            name: (round(found[name], 6) if isinstance(found[name], float) else found[name]) if name in found
            else self.fixed.get(name, value)
            for name, value in self.default.items()
        }

    def objective(self, trial) -> float:
        params = self.params(trial)  # written to the storage, so not where Ctrl-C may cut in
        try:
            with Interrupt.trial():
                result = score(self.tracker, params, self.sources)
        except Exception as err:  # a trial that fails counts against --trials; one stopped by Ctrl-C does not
            trial.set_user_attr(FAILED, f"{type(err).__name__}: {err}")
            raise
        for key in METRICS:
            trial.set_user_attr(key, result[key])
        return result[self.metric]


def study_name(tracker: str, metric: str, search_names: list[str], space: dict, fixed: dict, extra: str) -> str:
    key = json.dumps([sorted(search_names), {k: v.describe() for k, v in space.items()}, fixed, extra], sort_keys=True)
    return f"{tracker}-{metric}-{hashlib.sha1(key.encode()).hexdigest()[:10]}"


def _storage(path: Path):
    import optuna

    path.parent.mkdir(parents=True, exist_ok=True)
    return optuna.storages.RDBStorage(
        f"sqlite:///{path}", engine_kwargs={"connect_args": {"timeout": 120}}
    )


def _open_study(name: str, storage, metric: str, seed: int):
    import optuna

    direction = "minimize" if metric in LOWER_IS_BETTER else "maximize"
    warnings.filterwarnings("ignore", category=optuna.exceptions.ExperimentalWarning)  # multivariate TPE
    return optuna.create_study(
        study_name=name, storage=storage, direction=direction, load_if_exists=True,
        sampler=optuna.samplers.TPESampler(seed=seed, multivariate=True),
    )


def _optimize(search: Search, name: str, storage_path: Path, count: int, seed: int, callbacks=()) -> None:
    """Runs `count` more trials of the study."""
    study = _open_study(name, _storage(storage_path), search.metric, seed)
    with Interrupt.deferred():
        study.optimize(search.objective, n_trials=count, callbacks=list(callbacks))


def _worker(search: Search, name: str, storage_path: Path, count: int, seed: int) -> None:
    import optuna

    optuna.logging.set_verbosity(optuna.logging.WARNING)
    try:
        _optimize(search, name, storage_path, count, seed)
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # the trial is recorded; a second Ctrl-C changes nothing


def counted(study) -> list:
    """The trials that count against --trials: finished, or failed by an error of the tracker run.
    A trial stopped by Ctrl-C, or left running by a killed process, does not count."""
    from optuna.trial import TrialState

    return [t for t in study.get_trials(deepcopy=False)
            if t.state == TrialState.COMPLETE or (t.state == TrialState.FAIL and FAILED in t.user_attrs)]


def _stop(workers) -> None:
    """Ctrl-C reached this process: passes it on to the workers (a terminal sends it to them too) and
    waits for them to record their trials as stopped."""
    import os

    workers = [w for w in workers if w.pid is not None]
    for w in workers:
        w.join(timeout=2)
    for w in workers:
        if w.is_alive():
            os.kill(w.pid, signal.SIGINT)
    for w in workers:
        w.join(timeout=30)
        if w.is_alive():
            w.terminate()
            w.join()


def _optimize_in_workers(search: Search, name: str, storage_path: Path, count: int, jobs: int, seed: int,
                         show) -> None:
    """Runs `count` more trials in `jobs` processes, calling show() while they run."""
    # each worker takes an exact share, so the study ends with `trials` trials
    shares = [count // jobs + (i < count % jobs) for i in range(min(jobs, count))]
    ctx = multiprocessing.get_context("fork")
    workers = [ctx.Process(target=_worker, args=(search, name, storage_path, share, seed + 1 + i))
               for i, share in enumerate(shares)]
    try:
        # Ctrl-C is taken between steps: not while a worker is being made, nor inside show()'s read of
        # the storage (which would keep it locked)
        with Interrupt.deferred():
            for w in workers:
                w.start()
            while any(w.is_alive() for w in workers) and not Interrupt.pending:
                show()
                time.sleep(0.5)
    except KeyboardInterrupt:
        _stop(workers)
        raise
    for w in workers:
        w.join()
    show()
    if any(w.exitcode for w in workers):
        print("a search worker stopped with an error; the same command resumes the study", file=sys.stderr)


def run_search(search: Search, name: str, storage_path: Path, trials: int, jobs: int, seed: int, progress: bool):
    """Grows the study to `trials` counted trials, in `jobs` processes; returns the study."""
    import optuna
    from optuna.trial import TrialState
    from tqdm import tqdm

    optuna.logging.set_verbosity(optuna.logging.WARNING)
    storage = _storage(storage_path)
    study = _open_study(name, storage, search.metric, seed)
    for t in study.get_trials(deepcopy=False, states=(TrialState.RUNNING,)):
        storage.set_trial_state_values(t._trial_id, TrialState.FAIL)  # left over by a stopped run
    if not counted(study):
        # the defaults are the first trial, run here so that no two workers take the same queued trial
        if not study.get_trials(deepcopy=False, states=(TrialState.WAITING,)):
            study.enqueue_trial({k: search.default[k] for k in search.space})
        if trials > 0:
            with Interrupt.deferred():
                study.optimize(search.objective, n_trials=1)
    bar = tqdm(total=trials, initial=min(len(counted(study)), trials), unit="trial", disable=not progress,
               file=sys.stderr, desc=f"{search.tracker} {search.metric}")

    def show(study, _trial=None):
        done = counted(study)
        bar.n = min(len(done), trials)
        if any(t.state == TrialState.COMPLETE for t in done):
            bar.set_postfix_str(f"best {study.best_value:.2f}")
        bar.refresh()

    left = trials - len(counted(study))
    try:
        if left > 0 and jobs <= 1:
            _optimize(search, name, storage_path, left, seed, callbacks=[show])
        elif left > 0:
            _optimize_in_workers(search, name, storage_path, left, jobs, seed, lambda: show(study))
    finally:
        bar.close()
    return optuna.load_study(study_name=name, storage=storage)


def split_holdout(sources: list[Source], holdout: list[str] | None) -> tuple[list[Source], list[Source]]:
    """(search, held out). 'half' holds out every second source in name order."""
    if not holdout:
        return sources, []
    ordered = sorted(sources, key=lambda s: s.name)
    if holdout == ["half"]:
        return ordered[0::2], ordered[1::2]
    missing = sorted(set(holdout) - {s.name for s in sources})
    if missing:
        raise ValueError("--holdout names unknown sequences: " + ", ".join(missing))
    return [s for s in ordered if s.name not in holdout], [s for s in ordered if s.name in holdout]


def report(tracker: str, metric: str, default: dict, best: dict, search: list[Source], held: list[Source],
           trials: int, markdown: bool = False, file=None) -> dict:
    file = file or sys.stdout
    keys = ("HOTA", "DetA", "AssA", "MOTA", "IDF1", "IDSW")
    results = {}
    rows = []
    for part, sources in (("search", search), ("holdout", held)):
        if not sources:
            continue
        results[part] = {"sequences": [s.name for s in sources]}
        for which, params in (("defaults", default), ("tuned", best)):
            m = score(tracker, params, sources)
            results[part][which] = m
            rows.append([f"{which}", f"{part} ({len(sources)})", *(m[k] for k in keys)])
    print(f"\n{tracker}: {trials} trials, best {metric} on the search sequences", file=file)
    print(format_table(["parameters", "sequences", *keys], rows, markdown), file=file)
    print(f"search:  {', '.join(results['search']['sequences'])}", file=file)
    if "holdout" in results:
        print(f"holdout: {', '.join(results['holdout']['sequences'])} (never seen by the search)", file=file)
    print(f"\ndefaults: {constructor_call(tracker, default)}", file=file)
    print(f"tuned:    {constructor_call(tracker, best)}", file=file)
    return results


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("tracker", choices=TRACKERS)
    add_sequence_arguments(ap)
    ap.add_argument("--holdout", nargs="+", metavar="NAME",
                    help="sequences kept out of the search and scored separately; 'half': every second one")
    ap.add_argument("--metric", choices=METRICS, default="HOTA")
    ap.add_argument("--trials", type=int, default=100, help="trials in the study in all (default 100)")
    ap.add_argument("--jobs", type=int, default=multiprocessing.cpu_count(), help="worker processes")
    ap.add_argument("--param", nargs="+", default=[], metavar="NAME=LOW:HIGH", help="search this range instead")
    ap.add_argument("--fix", nargs="+", default=[], metavar="NAME=VALUE", help="hold this parameter at a value")
    ap.add_argument("--scene", action="store_true", help="search on generated scenes instead")
    ap.add_argument("--scenes", type=int, default=2, help="generated scenes (seeds SEED, SEED+1, ...)")
    ap.add_argument("--objects", type=int, default=30, help="generated scene: objects per frame")
    ap.add_argument("--frames", type=int, default=200, help="generated scene: frames")
    ap.add_argument("--seed", type=int, default=0, help="sampler and scene seed")
    ap.add_argument("--storage", type=Path, default=OUT / "tune" / "studies.db", help="SQLite file")
    ap.add_argument("--study-name", help="name of the study (default: derived from the arguments)")
    ap.add_argument("--out", type=Path, default=OUT / "tune")
    ap.add_argument("--markdown", action="store_true")
    ap.add_argument("--no-progress", action="store_true")
    args = ap.parse_args(argv)

    if args.scene:
        sources = [
            scene_source(generate(SceneConfig(objects=args.objects, frames=args.frames, seed=args.seed + i,
                                              camera_motion=True), name=f"scene-{args.seed + i}"))
            for i in range(args.scenes)
        ]
        appearance = True
    else:
        sources = command_line_sequences(args)
        appearance = args.appearance == "simulated"
    try:
        search_set, held = split_holdout(sources, args.holdout)
        default = constructor_defaults(args.tracker)
        space, fixed = build_space(args.tracker, default, parse_assignments(args.param, "--param"),
                                   parse_assignments(args.fix, "--fix"), appearance or args.tracker not in USES_APPEARANCE)
    except ValueError as err:
        ap.error(str(err))
    if not search_set:
        ap.error("every sequence is held out: nothing left to search on")
    if not space:
        ap.error("nothing to search: every parameter is fixed")

    extra = f"frames={args.max_frames},appearance={args.appearance},scene={args.scene}"
    name = args.study_name or study_name(args.tracker, args.metric, [s.name for s in search_set], space, fixed, extra)
    search = Search(args.tracker, search_set, space, fixed, default, args.metric)
    print(f"study {name} in {args.storage}: {args.tracker}, {args.metric} on {len(search_set)} sequences,"
          f" {len(held)} held out; searching {', '.join(f'{k} {v.describe()}' for k, v in space.items())}"
          + (f"; fixed {fixed}" if fixed else ""))
    try:
        study = run_search(search, name, args.storage, args.trials, args.jobs, args.seed, not args.no_progress)
    except KeyboardInterrupt:
        print(f"kestrix-tune: stopped; the study keeps its finished trials and the same command resumes it"
              f" ({name} in {args.storage})", file=sys.stderr)
        return 130
    trials = len(counted(study))
    best = search.best_params(study)
    results = report(args.tracker, args.metric, default, best, search_set, held, trials, args.markdown)
    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / f"{args.tracker}.json"
    path.write_text(json.dumps({
        "tracker": args.tracker, "metric": args.metric, "study": name, "storage": str(args.storage),
        "trials": trials, "defaults": default, "tuned": best,
        "constructor": constructor_call(args.tracker, best), **results,
    }, indent=2))
    print(f"results: {path}")
    return 0


if __name__ == "__main__":
    from kestrix_tools.command import run

    sys.exit(run("tune", main=main))
