"""Garbage for the tool and for the package's functions.

The tool: command lines drawn from its own grammar, with values in and out of range, files of
drawn content and garbage tokens, run in this process in a fresh folder. Whatever the line, the
exit status is 0, 1 or 2, no traceback, internal error or warning reaches the user, and no file
changes but the outputs the line names.

The package: `solve`, `Preconditioner` and `Factorization.apply` with garbage arguments raise
only the documented TypeError, ValueError and MemoryError.
"""

import contextlib
import io
import json
import os
import tempfile
import warnings
from unittest import mock

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import morvane
import morvane._bench.command
import morvane._cli
from morvane import Config
from conftest import RING, a_report

EXAMPLES = settings(
    max_examples=60,
    deadline=None,
    database=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

# ---- the tool --------------------------------------------------------------------------------

INPUTS = ["ring.mtx", "b.npy", "B.npy", "none.npy", "drawn.mtx", "drawn.bin", "drawn.npy", "report.json", "drawn.json", "absent.mtx", "."]
# Outputs that can be written, and names that cannot (no folder, unknown format, a folder, none).
OUTPUTS = (["out.png", "out.pdf", "out.json", "ring.mtx"], ["out.xyz", "missing/out.png", ".", ""])

# Per option: values in range, and values that are not.
SOLVE_OPTIONS = {
    "--generate": (
        ["grid2d:50", "grid3d:27", "regular:40", "contrast:36", "mesh:10", "grid2d:1", "grid2d:1.5k"],
        ["grid2d:0", "grid2d", "torus:9", "grid2d:99999999999999M", ""],
    ),
    "--rtol": (["1e-8", "1e-3", "2.3e-16", "0.5"], ["0", "-1", "nan", "inf", "1e400", "x"]),
    "--maxiter": (["1", "3", "100", "99999999999999999999"], ["0", "-2", "1.5"]),
    "--seed": (["0", "7", "18446744073709551615"], ["18446744073709551616", "-1", "s"]),
    "--split": (["2", "3", "8", "4294967295"], ["1", "0", "4294967296"]),
    "--rhs": (INPUTS, []),
    "--plot": OUTPUTS,
    "--output": (["out.npy", "out.txt", "out.mtx", "ring.mtx", "b.npy"], ["out.xyz", "missing/out.npy", ".", ""]),
}
BENCH_OPTIONS = {
    "--json": OUTPUTS,
    "--plot": OUTPUTS,
    "--size": (["tiny", "small"], ["huge"]),
    "--peers": (["jacobi", "morvane,pyamg", "cholmod"], ["petsc", ""]),
    "--timeout": (["1", "0.5"], ["0", "-1", "inf"]),
    "--rhs": (["1", "4"], ["0"]),
    "--seed": (["0", "3"], ["-1", "18446744073709551616"]),
}
GARBAGE = st.one_of(
    st.sampled_from(["--", "-", "-h", "--help", "--version", "--rtol=", "--json", "--targets", "--js", "--generate"]),
    st.text(max_size=12),
)


def value(pool):
    """Mostly a value in range: a line with one bad value says no more than one bad value does."""
    valid, invalid = pool
    return st.sampled_from(valid) if not invalid else st.one_of(st.sampled_from(valid), st.sampled_from(valid),
                                                                  st.sampled_from(valid), st.sampled_from(invalid))


def options(table):
    return st.lists(st.sampled_from(sorted(table)).flatmap(lambda o: st.tuples(st.just(o), value(table[o]))),
                    max_size=4)


@st.composite
def command_lines(draw):
    if draw(st.booleans()):
        # Always a matrix or a generated problem: without either the tool solves a million unknowns.
        if draw(st.booleans()):
            head = ["solve", draw(st.one_of(st.just("ring.mtx"), st.sampled_from(INPUTS)))]
        else:
            head = ["solve", "--generate", draw(value(SOLVE_OPTIONS["--generate"]))]
        pairs = draw(options({k: v for k, v in SOLVE_OPTIONS.items() if k != "--generate"}))
        flags = draw(st.lists(st.just("--json"), max_size=1))
    else:
        # Always --load: a benchmark run would take minutes.
        head = ["bench", "--load", draw(st.one_of(st.sampled_from(["report.json", "drawn.json"]), st.sampled_from(INPUTS)))]
        pairs = draw(options(BENCH_OPTIONS))
        flags = draw(st.lists(st.just("--targets"), max_size=1))
    argv = head + [token for pair in pairs for token in pair] + flags
    # Garbage at the end only, where it cannot take the place of the matrix or of --load.
    garbage = st.one_of(st.just([]), st.just([]), st.lists(GARBAGE, min_size=1, max_size=2))
    return argv + draw(garbage)


def json_values():
    return st.recursive(
        st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=5)),
        lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(st.text(max_size=8), inner, max_size=3)),
        max_leaves=10,
    )


@st.composite
def reports(draw):
    """A report with one field somewhere replaced by a drawn value, or any JSON at all."""
    if draw(st.booleans()):
        return draw(json_values())
    report = a_report()
    item = report
    while isinstance(item, (dict, list)) and item and draw(st.booleans()):
        key = draw(st.sampled_from(sorted(item) if isinstance(item, dict) else range(len(item))))
        if not isinstance(item[key], (dict, list)) or draw(st.booleans()):
            item[key] = draw(json_values())
            break
        item = item[key]
    return report


def write_inputs(folder, drawn_mtx, drawn_bin, drawn_report):
    scipy.io.mmwrite(os.path.join(folder, "ring.mtx"), RING, symmetry="symmetric")
    np.save(os.path.join(folder, "b.npy"), np.arange(6.0))
    np.save(os.path.join(folder, "B.npy"), np.arange(12.0).reshape(6, 2))
    np.save(os.path.join(folder, "none.npy"), np.ones((6, 0)))
    with open(os.path.join(folder, "drawn.mtx"), "w") as fh:
        fh.write(drawn_mtx)
    for name in ("drawn.bin", "drawn.npy"):
        with open(os.path.join(folder, name), "wb") as fh:
            fh.write(drawn_bin)
    with open(os.path.join(folder, "report.json"), "w") as fh:
        json.dump(a_report(), fh)
    with open(os.path.join(folder, "drawn.json"), "w") as fh:
        json.dump(drawn_report, fh)


def snapshot(folder):
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as fh:
                files[os.path.relpath(path, folder)] = fh.read()
    return files


def run_in(folder, argv):
    out, err = io.StringIO(), io.StringIO()
    cwd = os.getcwd()
    os.chdir(folder)
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err), warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            try:
                status = morvane._cli.main(argv)
            except SystemExit as e:
                status = e.code
    finally:
        os.chdir(cwd)
    return status, out.getvalue(), err.getvalue(), seen


def _never(*args, **kwargs):
    raise AssertionError("a benchmark suite must not run here")


MATRIX_MARKET_LINES = st.lists(
    st.one_of(
        st.sampled_from(["6 6 3", "2 2 1", "1 1 1.0", "2 1 -1", "3 3 nan", "1 1 inf", "0 0 1", "9 9 9"]),
        st.text(max_size=15),
    ),
    max_size=5,
)


@settings(EXAMPLES, max_examples=100)
@given(
    argv=command_lines(),
    drawn_mtx=st.one_of(
        MATRIX_MARKET_LINES.map(lambda lines: "%%MatrixMarket matrix coordinate real symmetric\n" + "\n".join(lines)),
        st.text(max_size=60),
    ),
    drawn_bin=st.binary(max_size=200),
    drawn_report=reports(),
)
def test_any_command_line_ends_cleanly(argv, drawn_mtx, drawn_bin, drawn_report):
    with tempfile.TemporaryDirectory() as folder:
        write_inputs(folder, drawn_mtx, drawn_bin, drawn_report)
        before = snapshot(folder)
        with mock.patch.object(morvane._cli, "DEFAULT_PROBLEM", "grid2d:64"), mock.patch.object(
            morvane._bench.command, "run_suite", _never
        ):
            status, out, err, seen = run_in(folder, argv)
        after = snapshot(folder)

    event(f"{argv[0]} exit status {status}")
    assert status in (0, 1, 2), (status, err)
    assert "Traceback" not in out + err, err
    assert "internal error" not in err, err
    # Warnings are the tool's own lines, never Python's "file:line: SomeWarning: ..." and source.
    assert not [str(w.message) for w in seen] and "Warning: " not in err, err
    if status == 1:
        assert err and all(line.startswith("morvane: ") for line in err.splitlines()), err
    if status == 2:
        # argparse's usage, then its error (more than one line only where a token holds a newline).
        assert err.startswith("usage: morvane") and "error: " in err, err
    named = {os.path.normpath(t.split("=", 1)[-1]) for t in argv if t}
    changed = {path for path in after if before.get(path) != after[path]}
    assert changed <= named, (changed, argv)
    assert set(before) <= set(after), "an input file was removed"


# ---- the package -----------------------------------------------------------------------------

DOCUMENTED = (TypeError, ValueError, MemoryError)

DTYPES = st.sampled_from([np.float64, np.float32, np.int64, np.uint8, np.bool_, np.complex128, "U2", object, "<M8[s]"])
ARRAYS = hnp.arrays(DTYPES, hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=7))
MATRICES = st.one_of(
    st.sampled_from(
        [
            RING,
            RING.astype(np.int64),
            RING.toarray(),
            sp.coo_array(RING),
            sp.csr_matrix(RING),
            sp.csr_array((0, 0)),
            sp.csr_array((2, 3)),
            sp.csr_array(np.eye(2, dtype=complex)),
            sp.csr_array(np.array([[1.0, 1.0], [1.0, 1.0]])),
            sp.csr_array(np.array([[1.0, 0.0], [np.nan, 1.0]])),
        ]
    ),
    ARRAYS,
    st.none(),
    st.text(max_size=3),
    st.lists(st.floats(), max_size=3),
)
VECTORS = st.one_of(
    ARRAYS,
    hnp.arrays(np.float64, st.sampled_from([(6,), (6, 2), (6, 0), (5,), (0,)]), elements=st.floats(width=64)),
    st.lists(st.floats(), max_size=7),
    st.lists(st.integers(-(2**70), 2**70), max_size=7),
    st.none(),
    st.text(max_size=3),
    st.integers(),
)
NUMBERS = st.one_of(
    st.floats(), st.integers(-(10**30), 10**400), st.none(), st.booleans(), st.text(max_size=3),
    st.just(np.float32(1e-6)), st.just([1e-8]),
)
CONFIGS = st.one_of(
    st.none(),
    st.builds(
        Config,
        seed=st.integers(0, 2**64 - 1),
        split=st.one_of(st.none(), st.sampled_from([0, 1, 2, 3, 1000, 2**32 - 1])),
    ),
    st.text(max_size=2),
    st.integers(),
)
CALLBACKS = st.one_of(st.none(), st.just(lambda xk: None), st.integers(), st.text(max_size=2))


@pytest.fixture(scope="module")
def factor():
    return morvane.Preconditioner(RING).factor


def only_documented_errors(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # fallbacks are announced, not raised
        try:
            call()
        except DOCUMENTED:
            pass


@EXAMPLES
@given(
    A=MATRICES, b=VECTORS, rtol=NUMBERS, atol=NUMBERS,
    maxiter=st.one_of(st.none(), st.integers(-5, 10**25), st.floats(), st.text(max_size=2), st.booleans()),
    config=CONFIGS, callback=CALLBACKS, x0=st.one_of(st.none(), VECTORS),
    method=st.one_of(st.sampled_from(["auto", "factor", "jacobi"]), st.text(max_size=3), st.none()),
    threads=st.one_of(st.none(), st.integers(-2, 2**40), st.floats(), st.text(max_size=2), st.booleans()),
    progress=CALLBACKS,
)
def test_solve_raises_only_documented_errors(A, b, rtol, atol, maxiter, config, callback, x0, method, threads,
                                             progress):
    only_documented_errors(
        lambda: morvane.solve(A, b, rtol=rtol, atol=atol, maxiter=maxiter, config=config, callback=callback,
                              x0=x0, method=method, threads=threads, progress=progress)
    )


@EXAMPLES
@given(A=MATRICES, use_factor=st.booleans(), config=CONFIGS,
       threads=st.one_of(st.none(), st.integers(-2, 2**40), st.floats(), st.text(max_size=2)))
def test_preconditioner_raises_only_documented_errors(factor, A, use_factor, config, threads):
    only_documented_errors(lambda: morvane.Preconditioner(factor if use_factor else A, config, threads=threads))


@EXAMPLES
@given(b=VECTORS, out=st.one_of(st.none(), ARRAYS, VECTORS))
def test_apply_raises_only_documented_errors(factor, b, out):
    only_documented_errors(lambda: factor.apply(b, out))


# ---- the graph functions ---------------------------------------------------------------------

EDGE_LISTS = st.one_of(
    ARRAYS,
    hnp.arrays(st.sampled_from([np.int64, np.int32]), st.sampled_from([(4, 2), (0, 2), (3,), (2, 3)]),
               elements=st.integers(-1, 9)),
    st.lists(st.lists(st.integers(-3, 9), max_size=3), max_size=4),
)
KINDS = st.one_of(st.sampled_from(["conductance", "resistance"]), st.none(), st.text(max_size=3), st.integers())
PAIRS = st.one_of(
    VECTORS,
    hnp.arrays(np.int64, st.sampled_from([(3, 2), (0, 2), (2,), (1, 3)]), elements=st.integers(-2, 8)),
    st.lists(st.tuples(st.integers(-1, 7), st.integers(-1, 7)), max_size=4),
)


@EXAMPLES
@given(graph=st.one_of(EDGE_LISTS, MATRICES), weights=st.one_of(st.none(), VECTORS), weights_are=KINDS,
       n=st.one_of(st.none(), NUMBERS, st.integers(-2, 2**33)))
def test_laplacian_raises_only_documented_errors(graph, weights, weights_are, n):
    only_documented_errors(lambda: morvane.laplacian(graph, weights, weights_are=weights_are, n=n))


@EXAMPLES
@given(graph=MATRICES, pairs=PAIRS, boundary=PAIRS, values=VECTORS, currents=st.one_of(st.none(), VECTORS),
       rtol=NUMBERS, shift=NUMBERS, kind=KINDS)
def test_electrical_and_spectral_functions_raise_only_documented_errors(graph, pairs, boundary, values, currents,
                                                                         rtol, shift, kind):
    only_documented_errors(lambda: morvane.effective_resistance(graph, pairs, rtol=rtol))
    only_documented_errors(lambda: morvane.potentials(graph, boundary, values, currents=currents))
    only_documented_errors(lambda: morvane.normalized_laplacian_preconditioner(graph, shift))
    only_documented_errors(lambda: morvane.shifted_laplacian_preconditioner(graph, shift, shift_by=kind))


@EXAMPLES
@given(data=ARRAYS, labels=st.one_of(ARRAYS, EDGE_LISTS), beta=NUMBERS, tol=NUMBERS,
       mode=st.one_of(st.none(), st.sampled_from(["bf", "cg_mg", "cg_j", "factor"]), st.text(max_size=3)),
       spacing=st.one_of(st.none(), VECTORS), channel_axis=st.one_of(st.none(), st.integers(-4, 4), NUMBERS))
def test_random_walker_raises_only_documented_errors(data, labels, beta, tol, mode, spacing, channel_axis):
    only_documented_errors(lambda: morvane.random_walker(data, labels, beta=beta, mode=mode, tol=tol,
                                                         spacing=spacing, channel_axis=channel_axis))
