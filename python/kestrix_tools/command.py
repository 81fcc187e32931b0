"""The console commands: each tool's main run so that the user meets one line, not a traceback,
when an extra is missing, a path is wrong or the run is stopped with Ctrl-C.

    kestrix-demo, kestrix-evaluate, kestrix-tune, kestrix-render

(`python -m kestrix_tools.<tool>` runs the same.) Exit status: 0 done, 1 an extra is missing,
2 a path or an argument is wrong (or a file cannot be read or written), 130 stopped by Ctrl-C.
"""

from __future__ import annotations

import importlib
import sys

# The modules each extra brings (pyproject.toml's optional dependencies), by import name.
EXTRAS = {
    "eval": ("numpy", "scipy", "trackeval", "tqdm", "matplotlib", "PIL"),
    "tune": ("optuna", "tqdm"),
    "render": ("imageio", "imageio_ffmpeg", "PIL"),
}
# The extras each command needs before it starts (so that none fails halfway, its work half written).
NEEDS = {
    "demo": ("eval",),
    "evaluate": ("eval",),
    "tune": ("eval", "tune"),
    "render": ("eval", "render"),
}


class ToolError(Exception):
    """A mistake the user can mend (a path, a file, an argument): shown as one line, exit status 2."""


class MissingExtra(Exception):
    """Modules of an extra are not installed: shown as one line naming the extra, exit status 1."""

    def __init__(self, extras: list[str]):
        self.extras = extras
        super().__init__(f"needs the {' and '.join(extras)} extra{'s' if len(extras) > 1 else ''}:"
                         f" pip install 'kestrix[{','.join(extras)}]'")


def _importable(module: str) -> bool:
    try:
        importlib.import_module(module)
    except ImportError:
        return False
    return True


def require(*extras: str) -> None:
    """Raises MissingExtra naming every extra of which a module cannot be imported."""
    missing = [extra for extra in extras if not all(_importable(m) for m in EXTRAS[extra])]
    if missing:
        raise MissingExtra(missing)


def extra_of(error: ModuleNotFoundError) -> str | None:
    top = (error.name or "").split(".")[0]
    return next((extra for extra, modules in EXTRAS.items() if top in modules), None)


def run(tool: str, argv: list[str] | None = None, main=None) -> int:
    """Runs kestrix_tools.<tool>.main(argv) (or the main given) as the command kestrix-<tool>; returns
    the exit status."""
    prog = f"kestrix-{tool}"
    try:
        wants_help = any(a in ("-h", "--help") for a in (sys.argv[1:] if argv is None else argv))
        if not wants_help:
            require(*NEEDS.get(tool, ()))
        main = main or importlib.import_module(f"kestrix_tools.{tool}").main
        return main(argv)
    except MissingExtra as err:
        print(f"{prog}: {err}", file=sys.stderr)
        return 1
    except ModuleNotFoundError as err:
        extra = extra_of(err)
        if extra is None:
            raise
        print(f"{prog}: {MissingExtra([extra])} ({err.name} is missing)", file=sys.stderr)
        return 1
    except ToolError as err:
        print(f"{prog}: {err}", file=sys.stderr)
        return 2
    except OSError as err:  # a file or folder the command cannot read or write
        where = f"{err.filename}: " if err.filename else ""
        print(f"{prog}: {where}{err.strerror or err}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{prog}: stopped", file=sys.stderr)
        return 130


def demo() -> int:
    return run("demo")


def evaluate() -> int:
    return run("evaluate")


def tune() -> int:
    return run("tune")


def render() -> int:
    return run("render")
