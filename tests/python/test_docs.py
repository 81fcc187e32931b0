"""The documentation against the module: the parameter reference lists exactly the
real parameters with their real defaults, and every Python example in the README
and in docs/ runs."""

import ast
import inspect
import random
import re
import sys
from pathlib import Path

import pytest

import kestrix

ROOT = Path(__file__).resolve().parents[2]
REFERENCE = ROOT / "docs" / "reference.md"
if not REFERENCE.exists():
    pytest.skip("the documentation is not beside the tests", allow_module_level=True)

CLASSES = sorted(n for n, v in vars(kestrix).items() if isinstance(v, type) and hasattr(v, "update"))
TABLE_ROW = re.compile(r"^\|\s*`(\w+)`\s*\|\s*(\w+)\s*\|\s*`([^`]*)`\s*\|")
METHOD_LINE = re.compile(r"^ {4}([A-Z]+)\.(\w+)\((.*)\)$")


def sections(text):
    """Level-2 sections of a Markdown page, keyed by heading text."""
    out, name = {}, None
    for line in text.splitlines():
        if line.startswith("## "):
            name = line[3:].strip().strip("`")
            out[name] = []
        elif name is not None:
            out[name].append(line)
    return out


PAGE = sections(REFERENCE.read_text())


def public_methods(cls):
    return sorted(n for n in dir(cls) if not n.startswith("_") and callable(getattr(cls, n)))


def documented_methods():
    """{(class, method): argument text} from the signature lines of the Methods section."""
    out = {}
    for line in PAGE["Methods"]:
        match = METHOD_LINE.match(line)
        if match:
            out[match[1], match[2]] = match[3]
    return out


def test_every_class_has_a_section():
    documented = sorted(n for n in PAGE if n.isupper())
    assert documented == CLASSES


@pytest.mark.parametrize("name", CLASSES)
def test_parameters_match_the_class(name):
    cls = getattr(kestrix, name)
    lines = PAGE[name]
    signature = inspect.signature(cls)

    assert f"    {name}{cls.__text_signature__}" in lines
    rows = [m.groups() for m in map(TABLE_ROW.match, lines) if m]
    assert [r[0] for r in rows] == list(signature.parameters)
    for param, kind, default in rows:
        real = signature.parameters[param].default
        assert default == repr(real), param
        assert kind == type(real).__name__, param
        # each parameter's effect is described in the bullets below the table
        assert any(f"**`{param}`**" in line for line in lines if not line.startswith("|")), param


@pytest.mark.parametrize("name", CLASSES)
def test_methods_match_the_class(name):
    cls = getattr(kestrix, name)
    documented = {m: args for (c, m), args in documented_methods().items() if c == name}
    assert sorted(documented) == public_methods(cls)
    for method, args in documented.items():
        real = getattr(cls, method).__text_signature__
        real = real.replace("$self, /", "$self").replace("$self, ", "").replace("$self", "")
        assert real == f"({args})", method


def _scene(frames=30, objects=6, seed=7):
    """Objects on straight paths with jitter, misses, weak scores and embeddings."""
    rng = random.Random(seed)
    paths = [(rng.uniform(0, 400), rng.uniform(0, 300), rng.uniform(-4, 4), rng.uniform(-3, 3)) for _ in range(objects)]
    looks = [[rng.gauss(0, 1) for _ in range(8)] for _ in range(objects)]
    for f in range(frames):
        dets, embs = [], []
        for i, (x, y, vx, vy) in enumerate(paths):
            if rng.random() < 0.15:
                continue
            box = [x + vx * f + rng.gauss(0, 1), y + vy * f + rng.gauss(0, 1), 40.0, 90.0 + rng.gauss(0, 2)]
            dets.append((box, rng.choice([0.3, 0.55, 0.65, 0.75, 0.95]), i % 3))
            embs.append([v + rng.gauss(0, 0.2) for v in looks[i]])
        yield dets, embs, [1.0, 0.0, rng.uniform(-1, 1), 0.0, 1.0, 0.0]


def _run(tracker):
    rows = []
    for dets, embs, motion in _scene():
        if isinstance(tracker, (kestrix.SORT, kestrix.OCSORT, kestrix.BYTETRACK)):
            rows.append(tracker.update(dets))
        elif isinstance(tracker, kestrix.DEEPSORT):
            rows.append(tracker.update(dets, embs))
        else:
            rows.append(tracker.update(dets, embs, motion))
    return rows


def _stub_constructors():
    """Each class's `__new__` parameters in kestrix.pyi: {class: [(name, default source)]}."""
    tree = ast.parse((ROOT / "kestrix.pyi").read_text())
    out = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            for f in node.body:
                if isinstance(f, ast.FunctionDef) and f.name == "__new__":
                    args = f.args.args[1:]
                    defaults = [None] * (len(args) - len(f.args.defaults)) + f.args.defaults
                    out[node.name] = [(a.arg, ast.unparse(d) if d else None) for a, d in zip(args, defaults)]
    return out


@pytest.mark.parametrize("name", CLASSES)
def test_stub_constructor_matches_the_class(name):
    signature = inspect.signature(getattr(kestrix, name))
    real = [(p.name, repr(p.default)) for p in signature.parameters.values()]
    assert _stub_constructors()[name] == real


@pytest.mark.parametrize("name", CLASSES)
def test_documented_defaults_are_the_real_ones(name):
    """A tracker built with the page's defaults as keywords tracks exactly like one built
    with none, so the page (and the text signature it matches) states what the core uses."""
    cls = getattr(kestrix, name)
    documented = {m[1]: ast.literal_eval(m[3]) for m in map(TABLE_ROW.match, PAGE[name]) if m}
    baseline = _run(cls())
    assert sum(map(len, baseline)) > 0
    assert _run(cls(**documented)) == baseline


# ---- examples ---------------------------------------------------------------------------

FENCE = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def _blocks():
    pages = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
    for page in pages:
        text = page.read_text()
        for match in FENCE.finditer(text):
            line = text[: match.start()].count("\n") + 2
            yield pytest.param(match[1], id=f"{page.name}:{line}")


# Optional packages an example may use; without them the example is skipped, not failed.
OPTIONAL = {"supervision", "ultralytics", "ray", "torch", "cv2", "imageio", "matplotlib"}


@pytest.mark.parametrize("code", list(_blocks()))
def test_example_runs(code, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "argv", ["example"])
    try:
        exec(compile(code, "<example>", "exec"), {"__name__": "__example__"})
    except ModuleNotFoundError as error:
        if (error.name or "").split(".")[0] in OPTIONAL:
            pytest.skip(f"needs {error.name}")
        raise
