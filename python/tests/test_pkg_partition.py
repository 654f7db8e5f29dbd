"""Partitioned factors (parts=k): METIS parts, the interiors eliminated in parallel, the interface
after. They must converge like the ordinary factor, give the same bits on any thread count,
pickle, and refuse a bad part count with a clear message."""

import copy
import pickle
import re
import sys
import time

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.linalg import cg

import morvane
import morvane._partition
from morvane import problems
from morvane import _engine, _plan
from morvane._partition import (
    AUTO_PARTS_ROWS,
    MAX_INTERFACE_SHARE,
    STRIPE_INTERFACE_SHARE,
    choose_partition,
    interface_share,
    partition,
)

from morvane._input import engine_matrix

from conftest import bits


@pytest.fixture(scope="module")
def grid():
    return problems.make("grid2d", 4_000)


@pytest.mark.parametrize("kind", sorted(problems.KINDS))
def test_converges_like_the_single_factor(kind):
    p = problems.make(kind, 3_000)
    single = morvane.solve(p.A, p.b, method="factor")
    for parts in (2, 5):
        r = morvane.solve(p.A, p.b, method="factor", parts=parts)
        assert r.converged.all(), (parts, r)
        assert r.residuals[0] <= 1e-8
        # The ordinary factor is made where most rows would lie on the interface.
        narrow = choose_partition(p.A, parts)[1] <= MAX_INTERFACE_SHARE
        assert r.factor.parts == (parts if narrow else 1)
        assert morvane.factorize(p.A, parts=parts).parts == r.factor.parts
        # Another elimination order, not a worse one: the orders of magnitude must agree.
        assert r.iterations[0] <= 2 * single.iterations[0] + 10, (parts, r.iterations, single.iterations)


def test_parts_1_is_the_ordinary_factor(grid):
    default = morvane.solve(grid.A, grid.b, method="factor")
    one = morvane.solve(grid.A, grid.b, method="factor", parts=1)
    assert (one.factor.parts, one.factor.levels, one.factor.interface_rows) == (1, 0, 0)
    assert one.factor.interface_rows_by_level == ()
    assert np.array_equal(bits(default.x), bits(one.x))


@pytest.mark.parametrize("parts", [2, 3, 8])
def test_bits_do_not_depend_on_threads(grid, parts):
    b = np.random.default_rng(1).standard_normal((grid.A.shape[0], 2))
    results = [morvane.solve(grid.A, b, method="factor", parts=parts, threads=t) for t in (1, 2, 3)]
    for r in results[1:]:
        assert np.array_equal(bits(r.x), bits(results[0].x))
        assert r.iterations.tolist() == results[0].iterations.tolist()
    M1 = morvane.Preconditioner(grid.A, parts=parts, threads=1)
    M2 = morvane.Preconditioner(grid.A, parts=parts, threads=2)
    # Every column of a block application is its own single application.
    single = np.column_stack([M1.factor.apply(np.ascontiguousarray(b[:, j])) for j in range(2)])
    for Z in (M1 @ b, M2 @ b, M2.factor.apply(b, threads=2)):
        assert np.array_equal(bits(Z), bits(single))


def test_partition_is_deterministic(grid):
    a = partition(grid.A, 6)
    assert a.dtype == np.uint32 and a.shape == (grid.A.shape[0],)
    assert np.array_equal(a, partition(grid.A, 6))
    assert set(np.unique(a).tolist()) == set(range(6))


def test_ranges_of_rows_serve_where_they_cut_few_rows(monkeypatch):
    # A 200 x 200 grid numbered row by row: two ranges cut 200 rows (0.5%), four 600 (1.5%),
    # sixteen 3,000 (7.5%: METIS's then). Renumbered at random, ranges cut almost every row.
    A = sp.csr_array(problems.make("grid2d", 40_000).A)
    n = A.shape[0]
    shuffle = np.random.default_rng(0).permutation(n)
    shuffled = sp.csr_array(A[shuffle][:, shuffle])
    for matrix, parts, ranges in [(A, 2, True), (A, 4, True), (A, 16, False), (shuffled, 2, False)]:
        labels, share = choose_partition(matrix, parts)
        assert share == interface_share(matrix, labels)
        contiguous = np.array_equal(labels, np.arange(n) * parts // n)
        assert contiguous == ranges, (parts, share)
        assert share <= (STRIPE_INTERFACE_SHARE if ranges else 0.2)
        assert set(np.unique(labels).tolist()) == set(range(parts))
    # Ranges need no METIS; a matrix that needs it says which extra to install.
    monkeypatch.setitem(sys.modules, "pymetis", None)
    assert np.array_equal(partition(A, 4), np.arange(n) * 4 // n)
    with pytest.raises(ImportError, match=re.escape("pip install 'morvane[partition]'")):
        partition(shuffled, 2)


def test_metis_in_its_own_process_gives_the_same_partition(monkeypatch):
    # A random numbering, so that METIS partitions it; once here, once in a child process.
    A = sp.csr_array(problems.make("grid3d", 8_000).A)
    order = np.random.default_rng(1).permutation(A.shape[0])
    A = sp.csr_array(A[order][:, order])
    here = partition(A, 5)
    monkeypatch.setattr(morvane._partition, "IN_PROCESS_ROWS", 0)
    assert np.array_equal(partition(A, 5), here)


def test_preconditioner_for_scipy_cg_and_pickling(grid):
    M = morvane.Preconditioner(grid.A, parts=4, threads=2)
    assert M.factor.parts == 4
    assert M.factor.n == grid.A.shape[0] + 1  # the Dirichlet boundary's ground vertex
    assert 0 < M.factor.interface_rows < grid.A.shape[0] // 10
    x, info = cg(grid.A, grid.b, rtol=1e-8, M=M)
    assert info == 0
    assert np.linalg.norm(grid.b - grid.A @ x) <= 1e-8 * np.linalg.norm(grid.b) * 1.01
    z = M @ grid.b
    for other in (pickle.loads(pickle.dumps(M)), copy.deepcopy(M), morvane.Preconditioner(M.factor)):
        assert np.array_equal(bits(other @ grid.b), bits(z))
    restored = pickle.loads(pickle.dumps(M.factor))
    assert (restored.parts, restored.interface_rows, restored.n_steps) == (
        M.factor.parts, M.factor.interface_rows, M.factor.n_steps)


def repartitioned(A, parts, labels=None):
    """The partitioned factor of A whose interface is partitioned again down to one group,
    whatever its size (solve and Preconditioner do so from thousands of rows)."""
    A = sp.csr_array(A)
    plan = _engine.FactorPlan(part_of=partition(A, parts) if labels is None else labels, parts=parts, repartition_rows=1)
    return morvane.Factorization(_engine.factorize(engine_matrix(A), morvane.Config(), plan, 2))


def test_repartitioned_interface_pickles_and_applies_on_any_thread_count(grid):
    f = repartitioned(grid.A, 8)
    assert f.levels >= 2
    b = np.random.default_rng(3).standard_normal((grid.A.shape[0], 3))
    z = f.apply(b)
    for threads in (2, 3):
        assert np.array_equal(bits(f.apply(b, threads=threads)), bits(z))
    restored = pickle.loads(pickle.dumps(f))
    assert restored.levels == f.levels
    # One count per level, the parts' interface first, each level's smaller than the one below.
    by_level = f.interface_rows_by_level
    assert len(by_level) == f.levels and by_level[0] == f.interface_rows
    assert all(upper < lower for lower, upper in zip(by_level, by_level[1:]))
    assert restored.interface_rows_by_level == by_level
    assert (restored.n_steps, restored.entries, restored.nbytes) == (f.n_steps, f.entries, f.nbytes)
    assert np.array_equal(bits(restored.apply(b, threads=2)), bits(z))
    x, info = cg(grid.A, grid.b, rtol=1e-8, M=morvane.Preconditioner(f))
    assert info == 0


def test_singular_and_disconnected():
    # A singular grid Laplacian and, beside it, a grounded path and an isolated vertex.
    s = 30
    t = sp.diags_array([-np.ones(s - 1), np.r_[1.0, 2 * np.ones(s - 2), 1.0], -np.ones(s - 1)], offsets=[-1, 0, 1])
    L = sp.kron(sp.eye_array(s), t) + sp.kron(t, sp.eye_array(s))
    path = sp.diags_array([-np.ones(49), 2 * np.ones(50), -np.ones(49)], offsets=[-1, 0, 1])
    A = sp.csr_array(sp.block_diag([L, path, sp.csr_array((1, 1))]))
    n = A.shape[0]
    b = np.random.default_rng(2).standard_normal(n)
    for parts in (2, 4, 7):
        r = morvane.solve(A, b, method="factor", parts=parts, threads=2)
        assert r.converged.all()
        assert r.singular_components == 2
        assert abs(r.x[: s * s].mean()) < 1e-12
        assert r.x[-1] == 0.0


@pytest.mark.parametrize(
    ("parts", "error", "message"),
    [
        (0, ValueError, "parts must be at least 1, got 0"),
        (-1, ValueError, "parts must be at least 1, got -1"),
        (2.5, TypeError, "parts must be a positive integer or 'auto', got float"),
        (None, TypeError, "parts must be a positive integer or 'auto', got NoneType"),
        ("2", ValueError, "parts must be a positive integer or 'auto', got '2'"),
        ("many", ValueError, "parts must be a positive integer or 'auto', got 'many'"),
        ("Auto", ValueError, "parts must be a positive integer or 'auto', got 'Auto'"),
        (True, TypeError, "parts must be a positive integer or 'auto', got bool"),
        (65, ValueError, "parts must be at most the number of rows (64), got 65"),
    ],
)
def test_bad_parts(parts, error, message):
    A = path(64)
    calls = (
        lambda: morvane.solve(A, np.ones(64), parts=parts),
        lambda: morvane.factorize(A, parts=parts),
        lambda: morvane.Preconditioner(A, parts=parts),
    )
    for call in calls:
        with pytest.raises(error) as excinfo:
            call()
        assert str(excinfo.value) == message


def path(n):
    """A path with excess on its diagonal: its rows in order are two ranges with one row between."""
    return sp.csr_array(sp.diags_array([-np.ones(n - 1), 3 * np.ones(n), -np.ones(n - 1)], offsets=[-1, 0, 1]))


def shuffled(A):
    order = np.random.default_rng(0).permutation(A.shape[0])
    return sp.csr_array(A[order][:, order])


# What parts="auto" makes of a matrix: the matrix alone decides, the threads never.
AUTO_CASES = [
    ("path just below the size", lambda: path(AUTO_PARTS_ROWS - 1), "none", 1),
    ("path at the size", lambda: path(AUTO_PARTS_ROWS), "none", 2),
    ("grid2d 10^4", lambda: problems.make("grid2d", 10_000).A, "none", 1),
    ("grid2d 10^5", lambda: problems.make("grid2d", 100_000).A, "auto", 1),
    ("grid2d 10^6", lambda: problems.make("grid2d", 1_000_000).A, "none", 2),
    ("grid2d 10^6, reorder auto", lambda: problems.make("grid2d", 1_000_000).A, "auto", 2),
    ("grid2d 10^6, renumbered", lambda: problems.make("grid2d", 1_000_000).A, "rcm", 1),
    ("grid3d 10^6", lambda: problems.make("grid3d", 1_000_000).A, "none", 2),
    # Ranges of a scattered numbering cut most rows; METIS is not run for "auto".
    ("grid2d 10^6 shuffled", lambda: shuffled(problems.make("grid2d", 1_000_000).A), "none", 1),
]


@pytest.mark.parametrize(("name", "matrix", "reorder", "parts"), AUTO_CASES, ids=[c[0] for c in AUTO_CASES])
def test_auto_parts_choice(monkeypatch, name, matrix, reorder, parts):
    def no_metis(*args, **kwargs):
        raise AssertionError("parts='auto' ran METIS")

    monkeypatch.setattr(morvane._partition, "metis_partition", no_metis)
    plan = _plan.factor_plan(matrix(), "auto", reorder)
    assert plan.parts == parts
    assert plan.renumbered == (reorder == "rcm")


def test_auto_parts_bits_do_not_depend_on_threads():
    A = path(AUTO_PARTS_ROWS)
    b = np.random.default_rng(3).standard_normal(A.shape[0])
    two = morvane.factorize(A, parts=2, threads=1)
    for threads in (1, 2, 3):
        f = morvane.factorize(A, parts="auto", threads=threads)
        assert f.parts == 2
        assert np.array_equal(bits(f.apply(b, threads=threads)), bits(two.apply(b)))
        M = morvane.Preconditioner(A, parts="auto", threads=threads)
        assert np.array_equal(bits(M @ b), bits(two.apply(b)))
    results = [morvane.solve(A, b, method="factor", parts="auto", threads=t) for t in (1, 2)]
    assert results[0].factor.parts == 2
    assert np.array_equal(bits(results[0].x), bits(results[1].x))
    assert results[0].iterations.tolist() == results[1].iterations.tolist()


def test_auto_parts_is_the_default_of_factorize_and_solve_not_of_preconditioner():
    # Preconditioner applies on one thread by default, where two parts cost time.
    A = path(AUTO_PARTS_ROWS)
    b = np.random.default_rng(3).standard_normal(A.shape[0])
    auto = morvane.factorize(A, parts="auto")
    assert morvane.factorize(A).parts == 2
    assert np.array_equal(bits(morvane.factorize(A).apply(b)), bits(auto.apply(b)))
    assert morvane.solve(A, b, method="factor").factor.parts == 2
    assert morvane.Preconditioner(A).factor.parts == 1


def test_auto_parts_with_a_renumbering_makes_the_ordinary_factor(grid):
    # An explicit renumbering asks for the ordinary factor; "auto" then picks one part rather
    # than refusing the pair that an explicit parts=2 refuses.
    f = morvane.factorize(grid.A, parts="auto", reorder="rcm")
    assert f.parts == 1 and f.ordering is not None


def test_parts_with_a_factor_is_refused(grid):
    f = morvane.Preconditioner(grid.A).factor
    with pytest.raises(TypeError, match="parts applies to factoring a matrix"):
        morvane.Preconditioner(f, parts=2)


def test_as_many_parts_as_rows():
    A = sp.csr_array(sp.diags_array([-np.ones(9), 3 * np.ones(10), -np.ones(9)], offsets=[-1, 0, 1]))
    r = morvane.solve(A, np.ones(10), method="factor", parts=10)
    assert r.converged.all()


def test_interface_share_is_the_engines(grid):
    for parts in (2, 5):
        f = morvane.Preconditioner(grid.A, parts=parts).factor
        assert interface_share(grid.A, partition(grid.A, parts)) == f.interface_rows / grid.A.shape[0]


def test_a_wide_interface_gets_the_ordinary_factor():
    # An expander has no small separators: with two parts most rows touch the other part.
    p = problems.make("regular", 3_000)
    assert interface_share(p.A, partition(p.A, 2)) > MAX_INTERFACE_SHARE
    r = morvane.solve(p.A, p.b, method="factor", parts=2)
    assert r.factor.parts == 1
    assert np.array_equal(bits(r.x), bits(morvane.solve(p.A, p.b, method="factor").x))
    assert morvane.factorize(p.A, parts=2).parts == 1


@pytest.fixture
def partitions(monkeypatch):
    """The part counts solve asked a partition for, with a delay that shows whether it is timed."""
    calls = []

    def slow(csr, parts, cancelled=None):
        calls.append(parts)
        time.sleep(0.2)
        return choose_partition(csr, parts, cancelled)

    monkeypatch.setattr(_plan, "choose_partition", slow)
    return calls


def test_auto_partitions_only_once_the_factor_is_needed(partitions, grid):
    expander = problems.make("regular", 3_000)
    r = morvane.solve(expander.A, expander.b, parts=2)
    assert (r.method, r.factor, partitions) == ("jacobi", None, [])
    r = morvane.solve(grid.A, grid.b, parts=3)
    assert partitions == [3]
    assert r.method == "factor" and r.warmup_iterations[0] > 0 and r.converged.all()
    assert r.factor.parts == 3
    assert r.residual_history[0].size == r.iterations[0] + 1
    # The partition is part of making the factor.
    assert r.factor_time >= 0.2
