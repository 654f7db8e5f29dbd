"""Renumbering for locality: when solve and Preconditioner renumber, and that everything a caller
sees stays in A's own numbering."""

import pickle

import numpy as np
import pytest
import scipy.sparse as sp

import morvane
import morvane._ordering
import morvane._plan
from morvane import problems

from test_pkg_engine_solve import bits


@pytest.fixture(autouse=True)
def small_matrices_count(monkeypatch):
    # The size below which "auto" never renumbers is lowered so that small matrices show it.
    monkeypatch.setattr(morvane._ordering, "AUTO_MIN_ROWS", 500)


def scrambled(A, seed=0):
    order = np.random.default_rng(seed).permutation(A.shape[0])
    return sp.csr_array(A[order][:, order])


def disconnected_scrambled():
    """A grounded grid, a singular path and an isolated vertex, rows shuffled together."""
    path = sp.diags_array([-np.ones(29), np.r_[1.0, 2 * np.ones(28), 1.0], -np.ones(29)], offsets=[-1, 0, 1])
    A = sp.csr_array(sp.block_diag([problems.make("grid2d", 900).A, path, sp.csr_array([[0.0]])]))
    return scrambled(A, 3)


GRID = problems.make("grid2d", 3600).A


class TestWhenRenumbered:
    @pytest.mark.parametrize(
        ("A", "method", "reorder", "renumbered"),
        [
            (scrambled(GRID), "factor", "auto", True),
            (scrambled(GRID), "auto", "auto", True),
            (GRID, "factor", "auto", False),  # numbered row by row: neighbours already close
            (scrambled(GRID), "factor", "none", False),
            (GRID, "factor", "rcm", True),
        ],
    )
    def test_the_choice(self, A, method, reorder, renumbered):
        b = np.random.default_rng(1).standard_normal(A.shape[0])
        result = morvane.solve(A, b, method=method, reorder=reorder)
        assert result.converged.all()
        assert (result.factor.ordering is not None) == renumbered

    def test_auto_makes_no_renumbering_where_jacobi_finishes(self, monkeypatch):
        def refuse(csr):
            raise AssertionError("renumbered although no factor was needed")

        monkeypatch.setattr(morvane._plan, "rcm", refuse)
        A = problems.make("regular", 3000).A  # labels shuffled: scattered, but an expander
        result = morvane.solve(A, np.random.default_rng(2).standard_normal(3000))
        assert result.method == "jacobi" and result.factor is None

    def test_small_matrices_are_left_as_numbered(self, monkeypatch):
        monkeypatch.setattr(morvane._ordering, "AUTO_MIN_ROWS", 100_000)
        result = morvane.solve(scrambled(GRID), np.ones(3600), method="factor")
        assert result.factor.ordering is None


class TestNumberingSeenByTheCaller:
    @pytest.mark.parametrize("method", ["factor", "auto"])
    def test_solution_components_and_residuals_are_in_as_numbering(self, method):
        A = disconnected_scrambled()
        n = A.shape[0]
        b = np.random.default_rng(4).standard_normal((n, 2))
        plain = morvane.solve(A, b, method=method, reorder="none")
        renumbered = morvane.solve(A, b, method=method, reorder="rcm")
        assert renumbered.converged.all()
        # The same partition of the rows into blocks, whatever the blocks' numbers.
        pairs = set(zip(plain.components.tolist(), renumbered.components.tolist()))
        assert len(pairs) == len(set(plain.components.tolist())) == len(set(renumbered.components.tolist()))
        assert renumbered.singular_components == plain.singular_components == 2
        # Components and grounded flags in A's numbering make b consistent, and x solves it.
        consistent = b.copy()
        for block in np.flatnonzero(~renumbered.grounded):
            rows = renumbered.components == block
            consistent[rows] -= consistent[rows].mean(axis=0)
        residual = np.linalg.norm(consistent - A @ renumbered.x, axis=0) / np.linalg.norm(consistent, axis=0)
        assert np.all(residual <= 1.01e-8) and np.all(renumbered.residuals <= 1e-8)
        assert np.allclose(renumbered.x, plain.x, atol=1e-6 * np.abs(plain.x).max())
        assert np.array_equal(renumbered.factor.components, renumbered.components)

    def test_auto_counts_the_warm_up_and_joins_the_histories(self):
        A = scrambled(GRID)
        result = morvane.solve(A, np.random.default_rng(5).standard_normal(3600), reorder="rcm")
        (warm,) = result.warmup_iterations
        (total,) = result.iterations
        assert result.methods == ("factor",) and 0 < warm < total
        assert len(result.residual_history[0]) == total + 1

    def test_same_bits_for_any_thread_count(self):
        A = scrambled(GRID)
        b = np.random.default_rng(6).standard_normal((3600, 3))
        one, two = (morvane.solve(A, b, reorder="rcm", threads=t) for t in (1, 2))
        assert np.array_equal(bits(one.x), bits(two.x))
        assert np.array_equal(one.iterations, two.iterations)

    def test_callback_sees_iterates_in_as_numbering(self):
        # The last iterate the callback sees is the solution, in A's numbering.
        A = scrambled(GRID)
        b = np.random.default_rng(7).standard_normal(3600)
        seen = []
        result = morvane.solve(A, b, reorder="rcm", callback=lambda x: seen.append(x.copy()))
        assert len(seen) == result.iterations[0]
        assert np.linalg.norm(b - A @ seen[-1]) <= 1e-8 * np.linalg.norm(b)


class TestRenumberedFactor:
    def test_applies_in_as_numbering_and_equals_the_factor_of_the_renumbered_matrix(self):
        A = scrambled(GRID)
        factor = morvane.Preconditioner(A, reorder="rcm").factor
        order = factor.ordering
        direct = morvane.Preconditioner(sp.csr_array(A[order][:, order])).factor
        b = np.random.default_rng(8).standard_normal((3600, 2))
        expected = np.empty_like(b)
        expected[order] = direct.apply(b[order])
        assert np.array_equal(bits(factor.apply(b)), bits(expected))
        # out may be b itself.
        c = b.copy()
        factor.apply(c, out=c)
        assert np.array_equal(bits(c), bits(expected))

    def test_pickles_with_its_ordering(self):
        factor = morvane.Preconditioner(scrambled(GRID), reorder="rcm").factor
        again = pickle.loads(pickle.dumps(factor))
        assert np.array_equal(again.ordering, factor.ordering)
        b = np.ones(3600)
        assert np.array_equal(bits(again.apply(b)), bits(factor.apply(b)))
        assert "renumbered" in repr(again)


class TestErrors:
    @pytest.mark.parametrize("reorder", ["RCM", "metis", None, 1])
    def test_unknown_reorder(self, reorder):
        text = f"reorder must be one of 'auto', 'none', 'rcm', got {reorder!r}"
        with pytest.raises(ValueError) as excinfo:
            morvane.solve(GRID, np.ones(3600), reorder=reorder)
        assert str(excinfo.value) == text
        with pytest.raises(ValueError) as excinfo:
            morvane.Preconditioner(GRID, reorder=reorder)
        assert str(excinfo.value) == text

    def test_a_factor_is_not_renumbered_again(self):
        factor = morvane.Preconditioner(GRID).factor
        with pytest.raises(TypeError, match="^reorder applies to factoring a matrix"):
            morvane.Preconditioner(factor, reorder="rcm")
