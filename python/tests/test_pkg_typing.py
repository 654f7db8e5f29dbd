"""The type information ships where type checkers look, and the stubs describe the real module."""

import ast
import textwrap
from importlib import metadata
from pathlib import Path

import pytest

import _morvane
import morvane


def installed(name):
    """Where the installed distribution put a file of its own: the path type checkers search."""
    (path,) = [f.locate() for f in metadata.files("morvane") if f.as_posix() == name]
    return Path(path)


def stub_tree():
    stub = installed("_morvane-stubs/__init__.pyi")
    # Type checkers look for stub packages in site-packages, where the morvane package is.
    assert stub.parent.parent == Path(morvane.__file__).parent.parent
    return ast.parse(stub.read_text())


def test_package_is_marked_typed():
    assert installed("morvane/py.typed") == Path(morvane.__file__).parent / "py.typed"


def test_stub_publishes_the_modules_names():
    tree = stub_tree()
    (exported,) = [n.value for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__"]
    assert ast.literal_eval(exported) == _morvane.__all__
    public = {
        n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef)) and not n.name.startswith("_")
    }
    assert public == set(_morvane.__all__)


def _missing(cls_node, runtime, path):
    """Names that the stub class declares and the runtime class lacks, nested classes included."""
    for node in cls_node.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            name = node.name
        elif isinstance(node, ast.AnnAssign):
            name = node.target.id
        else:
            continue
        if name.startswith("__"):
            continue
        if not hasattr(runtime, name):
            yield f"{path}.{name}"
        elif isinstance(node, ast.ClassDef):
            yield from _missing(node, getattr(runtime, name), f"{path}.{name}")


def test_every_stubbed_member_exists():
    missing = []
    for node in stub_tree().body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            missing += _missing(node, getattr(_morvane, node.name), node.name)
    assert missing == []


def test_mypy_accepts_typical_use(tmp_path):
    api = pytest.importorskip("mypy.api")
    script = tmp_path / "use.py"
    script.write_text(
        textwrap.dedent("""
        import pickle

        import numpy as np
        import morvane
        from morvane import Backend, Config, ExactFailure, Fallback, problems

        config = Config(seed=1, split=2, backend=Backend.ExactBelow(24, ExactFailure.Error))
        factor = morvane.factorize(problems.make("grid2d", 100).A, config, parts=2, reorder="none")
        x: np.ndarray = factor.apply(np.ones(factor.shape[0]), threads=None)
        y: np.ndarray = factor @ x
        for fallback in factor.fallbacks:
            match fallback:
                case Fallback.WillNotFit(dim):
                    print(dim + 1)
        result = morvane.solve(problems.make("grid2d", 100).A, np.ones(100), method="factor")
        total: float = result.factor_time + result.solve_time
        M = morvane.Preconditioner(factor)
        n: int = M.factor.n
        copy: morvane.Factorization = pickle.loads(pickle.dumps(factor))
        labels: np.ndarray = factor.components
        edges: float = factor.entries_per_edge
        same: bool = Config.of(None) == config
    """)
    )
    stdout, stderr, status = api.run(["--strict", "--ignore-missing-imports", "--no-incremental", str(script)])
    assert status == 0, stdout + stderr


def test_mypy_refuses_an_unknown_method(tmp_path):
    api = pytest.importorskip("mypy.api")
    script = tmp_path / "use.py"
    script.write_text("import numpy as np, morvane\nmorvane.solve(np.eye(2), np.ones(2), method='cholesky')\n")
    stdout, stderr, status = api.run(["--strict", "--ignore-missing-imports", "--no-incremental", str(script)])
    assert status == 1 and '"method"' in stdout
