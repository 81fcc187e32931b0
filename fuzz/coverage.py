"""Edge coverage of the module alone, from libFuzzer's -print_full_coverage.

libFuzzer's `cov:` counts the module's edges together with those of the
instrumented Python helpers. Replaying a corpus with -print_full_coverage=1
lists every instrumented function of the module in one fixed order, each as
a line of its uncovered edges ("U") and one of its covered edges ("C"), an
edge given by its source line. Per harness the covered count is exact; for
several harnesses together (run against the same build) an edge is taken as
covered when some harness covered at least as many edges on its line of its
function, which can only undercount the union; a log named together.log, of
one process that replayed every harness's corpus (together.py), gives the
union exactly and is used instead.

With -print_coverage=1 in the same replay, the log also names each function
and its file, in the same order: the union is then broken down by source
file, with the functions that keep the most edges unreached (--functions N).

The fuzz build's switches (src/fuzz/: failing allocations, the vector
kernels) are the harnesses', not the module's: they are left out of its edges.

Usage: python3 fuzz/coverage.py [--functions N] LOG [LOG ...]   (one log per harness, named <harness>.log,
       and together.log)
"""

import re
import sys
from collections import Counter, defaultdict
from pathlib import Path

FUZZ_ONLY = "/src/fuzz/"
NAMED = re.compile(r"^(?:UN)?COVERED_FUNC: hits: \d+ edges: \d+/(\d+) (.*) (\S+?):(\d+)$")


def functions(log: Path):
    """[(uncovered line counts, covered line counts)] per function, in order."""
    out, lines, started, pending = [], log.read_text(errors="replace").splitlines(), False, None
    for line in lines:
        if line.startswith("FULL COVERAGE:"):
            started = True
            continue
        if not started or not line[:1] in ("U", "C") or line[1:2] not in ("", " "):
            continue
        counts = Counter(line.split()[1:])
        if line[0] == "U":
            pending = counts
        else:
            out.append((pending or Counter(), counts))
            pending = None
    return out


def names(log: Path):
    """[(function, file, edges)] per function, in the order of `functions`."""
    out = []
    for line in log.read_text(errors="replace").splitlines():
        m = NAMED.match(line)
        if m:
            out.append((m.group(2), m.group(3), int(m.group(1))))
    return out


def by_file(named, union, top: int) -> None:
    """The union's covered edges per source file, and the `top` functions
    with the most edges no harness reached."""
    files, missed = defaultdict(lambda: [0, 0]), []
    for (func, path, _), (total, covered) in zip(named, union):
        short = path.split("/src/", 1)[-1] if "/src/" in path else path
        files[short][0] += covered
        files[short][1] += total
        missed.append((total - covered, total, short, func))
    print("\nper file (together):")
    for short, (covered, total) in sorted(files.items(), key=lambda kv: kv[1][0] - kv[1][1]):
        print(f"  {covered:6d} / {total:6d}  {100 * covered / total:5.1f} %  {short}")
    print(f"\nfunctions with the most edges unreached (together), top {top}:")
    for gap, total, short, func in sorted(missed, reverse=True)[:top]:
        print(f"  {gap:5d} of {total:5d}  {short}  {func[:110]}")


def main(paths, top: int = 40):
    per = {Path(p).stem: functions(Path(p)) for p in paths}
    if any(not f for f in per.values()):
        sys.exit("a log without a full coverage listing: " + ", ".join(k for k, f in per.items() if not f))
    named = names(Path(paths[0]))
    if len(named) == len(next(iter(per.values()))):
        keep = [i for i, (_, path, _) in enumerate(named) if FUZZ_ONLY not in path]
        per = {k: [f[i] for i in keep] for k, f in per.items()}
        named = [named[i] for i in keep]
    exact = per.pop("together", None)
    total = sum(sum(u.values()) + sum(c.values()) for u, c in next(iter(per.values())))
    print(f"module edges: {total}")
    for name, funcs in per.items():
        covered = sum(sum(c.values()) for _, c in funcs)
        print(f"{name:>14}: {covered:6d} edges  {100 * covered / total:5.1f} %")
    if len(per) > 1:
        lengths = {len(f) for f in per.values()}
        if len(lengths) != 1:
            sys.exit("logs from different builds: the function lists differ")
    if exact is not None:  # one process replayed every corpus (together.py)
        union = [(sum(u.values()) + sum(c.values()), sum(c.values())) for u, c in exact]
        how = "(every corpus in one process)"
    else:
        union = []
        for parts in zip(*per.values()):
            best = Counter()
            for _, covered in parts:
                best |= covered
            union.append((sum(parts[0][0].values()) + sum(parts[0][1].values()), sum(best.values())))
        how = "(at least)"
    together = sum(c for _, c in union)
    if len(per) > 1 or exact is not None:
        print(f"{'together':>14}: {together:6d} edges  {100 * together / total:5.1f} %  {how}")
    if len(named) != len(union):
        return
    by_file(named, union, top)


if __name__ == "__main__":
    args = sys.argv[1:]
    if args[:1] == ["--functions"]:
        main(args[2:], int(args[1]))
    else:
        main(args)
