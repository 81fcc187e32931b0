"""Edge coverage of the module alone, from libFuzzer's -print_full_coverage.

libFuzzer's `cov:` counts the module's edges together with those of the
instrumented Python helpers. Replaying a corpus with -print_full_coverage=1
lists every instrumented function of the module in one fixed order, each as
a line of its uncovered edges ("U") and one of its covered edges ("C"), an
edge given by its source line. Per harness the covered count is exact; for
several harnesses together (run against the same build) an edge is taken as
covered when some harness covered at least as many edges on its line of its
function, which can only undercount the union.

Usage: python3 fuzz/coverage.py LOG [LOG ...]   (one log per harness, named <harness>.log)
"""

import sys
from collections import Counter
from pathlib import Path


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


def main(paths):
    per = {Path(p).stem: functions(Path(p)) for p in paths}
    if any(not f for f in per.values()):
        sys.exit("a log without a full coverage listing: " + ", ".join(k for k, f in per.items() if not f))
    total = sum(sum(u.values()) + sum(c.values()) for u, c in next(iter(per.values())))
    print(f"module edges: {total}")
    for name, funcs in per.items():
        covered = sum(sum(c.values()) for _, c in funcs)
        print(f"{name:>14}: {covered:6d} edges  {100 * covered / total:5.1f} %")
    if len(per) > 1:
        lengths = {len(f) for f in per.values()}
        if len(lengths) != 1:
            sys.exit("logs from different builds: the function lists differ")
        union = 0
        for parts in zip(*per.values()):
            best = Counter()
            for _, covered in parts:
                best |= covered
            union += sum(best.values())
        print(f"{'together':>14}: {union:6d} edges  {100 * union / total:5.1f} %  (at least)")


if __name__ == "__main__":
    main(sys.argv[1:])
