"""Timing and memory of one subject at one size, in a forked child process.

The child builds a fresh tracker per repeat, runs warm-up frames untimed, then
times every `step` call with perf_counter_ns. Input conversion (`prepare`) is
timed separately and never inside the step. Peak memory is the growth of the
child's resident set (VmHWM after the runs minus VmRSS before them, with the
high-water mark reset through /proc/self/clear_refs), so it counts C, C++ and
Python allocations alike. A child that crashes, hangs or runs slower than the
budget is reported, never dropped.
"""

from __future__ import annotations

import gc
import multiprocessing as mp
import time
import traceback
from pathlib import Path

import numpy as np

from bench.subjects import Subject
from kestrix_tools.scene import Frame


def _rss_kib(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def _reset_peak() -> bool:
    try:
        Path("/proc/self/clear_refs").write_text("5")
        return True
    except OSError:
        return False


def _child(conn, subject: Subject, frames: list[Frame], warmup: int, repeats: int, budget_s: float) -> None:
    started = time.perf_counter()
    # objects inherited from the parent stay out of garbage collection: a collection
    # walking them would copy the parent's pages into the child and bill that to the subject
    gc.freeze()
    try:
        prep_ns = []
        repeat_ns = []
        peak_ok = _reset_peak()
        base = _rss_kib("VmRSS")
        for r in range(repeats):
            inputs = []
            for f in frames:
                t0 = time.perf_counter_ns()
                inputs.append(subject.prepare(f))
                if r == 0:
                    prep_ns.append(time.perf_counter_ns() - t0)
            gc.collect()
            step = subject.make()
            times = []
            last_beat = time.perf_counter_ns()
            for i, inp in enumerate(inputs):
                t0 = time.perf_counter_ns()
                step(inp)
                dt = time.perf_counter_ns() - t0
                # A sign of life for the parent's patience, at most once a second:
                # a message after every frame would put a system call and the
                # parent's wake-up between every two timed steps.
                if t0 + dt - last_beat > 1_000_000_000:
                    conn.send(("beat", None))
                    last_beat = t0 + dt
                if dt > budget_s * 1e9:
                    conn.send(("slow", dt))
                    return
                if i >= warmup:
                    times.append(dt)
            repeat_ns.append(float(np.mean(times)))
            del step, inputs
            if time.perf_counter() - started > max(10 * budget_s, 30.0):
                break  # slow subjects get fewer repeats; the count is reported
        peak = (_rss_kib("VmHWM") - base) * 1024 if peak_ok else None
        conn.send(("done", dict(repeat_ns=repeat_ns, prepare_ns=float(np.mean(prep_ns[warmup:])), peak_bytes=peak)))
    except NotImplementedError as err:
        conn.send(("error", f"not implemented ({err})" if str(err) else "not implemented"))
    except BaseException as err:  # noqa: BLE001 - every failure is a result
        conn.send(("error", f"crashed: {type(err).__name__}: {err}".splitlines()[0][:300]))
        traceback.print_exc()


def measure(subject: Subject, frames: list[Frame], warmup: int, repeats: int, budget_s: float) -> dict:
    """Result: status ('ok', 'not implemented', 'skipped: too slow ...', 'crashed: ...') and numbers when ok."""
    ctx = mp.get_context("fork")
    parent, child = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=_child, args=(child, subject, frames, warmup, repeats, budget_s), daemon=True)
    proc.start()
    child.close()
    result = {"status": "crashed: no result"}
    # the first frame may also pay for imports and set-up, hence the extra slack
    patience = 2 * budget_s + 30
    try:
        while True:
            if not parent.poll(patience):
                result = {"status": f"skipped: too slow (>{budget_s:g}s/frame, no frame finished in {patience:g}s)"}
                break
            kind, value = parent.recv()
            if kind == "beat":
                continue
            if kind == "slow":
                result = {"status": f"skipped: too slow (>{budget_s:g}s/frame, a frame took {value / 1e9:.1f}s)"}
            elif kind == "error":
                result = {"status": value}
            else:
                rep = np.array(value["repeat_ns"])
                result = {
                    "status": "ok",
                    "median_ns": float(np.median(rep)),
                    "min_ns": float(rep.min()),
                    "max_ns": float(rep.max()),
                    "repeats": len(rep),
                    "prepare_ns": value["prepare_ns"],
                    "peak_bytes": value["peak_bytes"],
                }
            break
    except EOFError:
        proc.join(5)
        result = {"status": f"crashed: process exited with code {proc.exitcode}"}
    finally:
        if proc.is_alive():
            proc.kill()
        proc.join()
    return result
