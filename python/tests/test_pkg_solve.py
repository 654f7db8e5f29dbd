"""morvane.solve: single and multiple right-hand sides, singular and disconnected inputs, errors."""

import numpy as np
import pytest
import scipy.sparse as sp

import morvane
import morvane._solve
from conftest import bits, grid_laplacian

RTOL = 1e-8


def path_laplacian(n, ground=()):
    """Laplacian of the path 0-1-...-(n-1) with unit weights; vertices in `ground` get excess 1."""
    off = -np.ones(n - 1)
    A = sp.diags_array([off, np.zeros(n), off], offsets=[-1, 0, 1]).tolil()
    for i in range(n):
        A[i, i] = -A[i].sum()
    for g in ground:
        A[g, g] += 1.0
    return sp.csr_array(A)


def relative_residual(A, x, b):
    return np.linalg.norm(b - A @ x) / np.linalg.norm(b)


# Removing the mean of x on a singular component changes A x by the rounding of A times a
# constant, of order eps times the row sums: far below this margin for these small matrices.
RESIDUAL_SLACK = 10


class TestSolve:
    @pytest.mark.parametrize("shape", [(64,), (64, 1), (64, 3)])
    def test_grounded_grid_reaches_rtol_with_x_shaped_like_b(self, shape):
        A = grid_laplacian(8)
        b = np.random.default_rng(1).standard_normal(shape)
        result = morvane.solve(A, b, rtol=RTOL, method="factor")
        k = 1 if len(shape) == 1 else shape[1]
        assert result.x.shape == shape
        assert result.iterations.shape == result.residuals.shape == result.converged.shape == (k,)
        assert result.converged.all()
        assert (result.iterations >= 1).all()
        assert result.singular_components == 0
        assert np.array_equal(result.rhs_removed, np.zeros(k))
        x, bb = result.x.reshape(64, k), b.reshape(64, k)
        for j in range(k):
            measured = relative_residual(A, x[:, j], bb[:, j])
            assert result.residuals[j] == pytest.approx(measured, rel=1e-12, abs=1e-300)
            assert measured <= RTOL
        assert result.factor_time >= 0 and result.solve_time >= 0
        assert isinstance(result.factor, morvane.Factorization)

    def test_zero_column_needs_no_iteration(self):
        A = grid_laplacian(6)
        b = np.zeros((36, 2))
        b[:, 1] = 1.0
        result = morvane.solve(A, b)
        assert np.array_equal(result.x[:, 0], np.zeros(36))
        assert result.iterations[0] == 0
        assert result.residuals[0] == 0.0
        assert result.iterations[1] >= 1

    def test_callback_sees_every_iteration(self):
        # The columns run in lockstep: one call per iteration, with every column's iterate.
        A = grid_laplacian(8)
        b = np.random.default_rng(2).standard_normal((64, 2))
        seen = []
        result = morvane.solve(A, b, callback=lambda xk: seen.append(xk.copy()))
        assert [x.shape for x in seen] == [(64, 2)] * int(result.iterations.max())
        assert np.array_equal(seen[-1], result.x)

    @pytest.mark.parametrize("method", ["factor", "jacobi", "auto"])
    @pytest.mark.parametrize("maxiter", [1, 5])
    def test_maxiter_caps_every_iteration_and_no_factor_is_made_for_none(self, method, maxiter):
        # A few iterations cannot reach 1e-8 on a 256-vertex grid; under "auto" they are all
        # the warm-up's, which leaves none for a factor.
        config = morvane.Config(backend=morvane.Backend.Approximate())
        result = morvane.solve(grid_laplacian(16), np.ones(256), maxiter=maxiter, config=config, method=method)
        assert result.converged.tolist() == [False]
        assert result.iterations.tolist() == [maxiter]
        assert result.residuals[0] > RTOL
        assert (result.factor is not None) == (method == "factor")

    @pytest.mark.parametrize("method", ["factor", "jacobi", "auto"])
    @pytest.mark.parametrize("scale", [1e-300, 1e-200, 1e-160, 1e160, 1e300])
    def test_every_finite_scale_of_b_is_solved_to_the_true_residual(self, method, scale):
        # ||b||^2 underflows below about 1e-154 and overflows above 1e154: the residual
        # reported must still be the true one, never 0 or nan.
        A = grid_laplacian(16)
        b = scale * np.random.default_rng(5).standard_normal(256)
        result = morvane.solve(A, b, method=method)
        unit = b / scale
        true = relative_residual(A, result.x / scale, unit)
        assert result.converged.all()
        assert RTOL / 100 < true <= RTOL * 1.01
        assert result.residuals[0] == pytest.approx(true, rel=1e-6)

    def test_a_solve_from_its_own_callback_is_refused(self):
        A = grid_laplacian(8)

        def again(xk):
            morvane.solve(A, np.ones(64))

        with pytest.raises(RuntimeError) as excinfo:
            morvane.solve(A, np.ones(64), callback=again)
        assert str(excinfo.value) == (
            "morvane.solve cannot be called from a callback, progress or plan function of a running morvane "
            "call; call it after that call has returned"
        )

    def test_same_seed_same_bits_and_integer_matrix_accepted(self):
        A = grid_laplacian(8)
        b = np.random.default_rng(3).standard_normal(64)
        config = morvane.Config(seed=7)
        first = morvane.solve(A, b, config=config).x
        second = morvane.solve(A.astype(np.int64), b, config=morvane.Config(seed=7)).x
        assert np.array_equal(first.view(np.uint64), second.view(np.uint64))

    def test_split_config_reaches_rtol(self):
        A = grid_laplacian(8)
        b = np.random.default_rng(4).standard_normal(64)
        result = morvane.solve(A, b, config=morvane.Config(split=2))
        assert relative_residual(A, result.x, b) <= RTOL

    def test_empty_system(self):
        result = morvane.solve(sp.csr_array((0, 0)), np.zeros(0))
        assert result.x.shape == (0,)
        assert result.iterations.tolist() == [0]
        # No rows, no component.
        assert (result.singular_components, result.grounded.size, result.components.size) == (0, 0, 0)


class TestSingular:
    def test_connected_laplacian_removes_the_mean_and_returns_zero_mean(self):
        A = path_laplacian(10)
        b = np.arange(10.0)
        original = b.copy()
        result = morvane.solve(A, b)
        assert np.array_equal(b, original), "the caller's b must not be changed"
        assert result.singular_components == 1
        consistent = b - b.mean()
        assert result.rhs_removed[0] == pytest.approx(abs(b.mean()) * np.sqrt(10) / np.linalg.norm(b))
        assert abs(result.x.sum()) <= 1e-12 * np.abs(result.x).sum()
        assert relative_residual(A, result.x, consistent) <= RESIDUAL_SLACK * RTOL
        assert result.converged.all()

    def test_disconnected_grounded_singular_and_isolated_components(self):
        # Vertices 0-3: a path with excess at vertex 0 (non-singular); 4-7: a path without
        # excess (singular); 8: an isolated vertex with zero diagonal (singular, one vertex).
        A = sp.block_diag([path_laplacian(4, ground=[0]), path_laplacian(4), sp.csr_array((1, 1))], format="csr")
        b = np.array([1.0, 2.0, 3.0, 4.0, 1.0, 1.0, 1.0, 5.0, 7.0])
        result = morvane.solve(A, b)
        assert result.singular_components == 2
        x = result.x
        assert x[8] == 0.0
        assert abs(x[4:8].sum()) <= 1e-12 * np.abs(x[4:8]).sum()
        # The grounded component keeps its right-hand side as given.
        assert np.linalg.norm(b[:4] - A[:4, :4] @ x[:4]) <= RESIDUAL_SLACK * RTOL * np.linalg.norm(b[:4])
        consistent = b[4:8] - b[4:8].mean()
        assert np.linalg.norm(consistent - A[4:8, 4:8] @ x[4:8]) <= RESIDUAL_SLACK * RTOL * np.linalg.norm(b)
        removed = np.sqrt(4 * b[4:8].mean() ** 2 + 7.0**2)
        assert result.rhs_removed[0] == pytest.approx(removed / np.linalg.norm(b))

    def test_explicit_zero_does_not_join_components(self):
        # Two singular paths stored with an explicit zero between them stay two components.
        coo = sp.block_diag([path_laplacian(3), path_laplacian(3)], format="coo")
        A = sp.csr_array(
            (
                np.concatenate([coo.data, [0.0, 0.0]]),
                (np.concatenate([coo.row, [2, 3]]), np.concatenate([coo.col, [3, 2]])),
            ),
            shape=(6, 6),
        )
        assert A.nnz == 16
        result = morvane.solve(A, np.array([1.0, 0.0, 0.0, 0.0, 0.0, 5.0]))
        assert result.singular_components == 2
        assert result.x[:3].sum() == pytest.approx(0.0, abs=1e-12)
        assert result.x[3:].sum() == pytest.approx(0.0, abs=1e-12)


def disconnected():
    """A grounded grid, a singular grid of weights over four decades and an isolated row."""
    rng = np.random.default_rng(4)
    weighted = grid_laplacian(20, grounded=False).tocoo()
    off = weighted.row != weighted.col
    w = 10.0 ** rng.uniform(0, 4, off.sum())
    edges = sp.coo_array((-w, (weighted.row[off], weighted.col[off])), shape=weighted.shape)
    edges = sp.triu(edges, 1)
    edges = edges + edges.T
    singular = edges - sp.diags_array(edges.sum(axis=1))
    return sp.csr_array(sp.block_diag([grid_laplacian(30), singular, sp.csr_array((1, 1))]))


SUITE = {kind: morvane.problems.make(kind, 3000) for kind in morvane.problems.KINDS}


class TestSinglePrecision:
    @pytest.mark.parametrize("rtol", [1e-8, 1e-12])
    @pytest.mark.parametrize("parts", [1, 4])
    @pytest.mark.parametrize("name", [*SUITE, "disconnected"])
    def test_the_single_factor_converges_as_the_double_one(self, name, parts, rtol):
        # Converged where the double factor converges, within one iteration of it.
        if name == "disconnected":
            A = disconnected()
            b = np.random.default_rng(2).standard_normal(A.shape[0])
        else:
            A, b = SUITE[name].A, SUITE[name].b
        runs = {
            precision: morvane.solve(A, b, rtol=rtol, method="factor", parts=parts, precision=precision)
            for precision in ("double", "single")
        }
        single, double = runs["single"], runs["double"]
        assert single.factor.precision == "single"
        assert single.converged[0] == double.converged[0]
        if double.converged[0]:
            assert single.residuals[0] <= rtol
            assert abs(int(single.iterations[0]) - int(double.iterations[0])) <= 1
        else:
            # The high-contrast grid's weights (twelve decades) stop f64 arithmetic short of 1e-12
            # with either factor.
            assert (name, rtol) == ("contrast", 1e-12)
            assert single.residuals[0] <= 2 * double.residuals[0]


class TestErrors:
    @pytest.mark.parametrize(
        ("A", "b", "error", "text"),
        [
            ([[2.0]], np.ones(1), TypeError, "A must be a scipy.sparse matrix or a 2-D numpy.ndarray, got list"),
            (np.ones(3), np.ones(3), ValueError, "A must be 2-D, got shape (3,)"),
            (sp.csr_array((2, 3)), np.ones(2), ValueError, "A must be square, got shape (2, 3)"),
            (
                sp.csr_array(np.eye(2, dtype=complex)),
                np.ones(2),
                TypeError,
                "A must have a real floating-point or integer dtype, got complex128",
            ),
            (
                sp.csr_array(np.eye(2, dtype=bool)),
                np.ones(2),
                TypeError,
                "A must have a real floating-point or integer dtype, got bool",
            ),
            (
                sp.csr_array(np.array([[1.0, 0.0], [np.nan, 1.0]])),
                np.ones(2),
                ValueError,
                "A has a non-finite entry at (1, 0)",
            ),
            (grid_laplacian(2), np.ones(3), ValueError, "b has 3 rows but A has 4"),
            (grid_laplacian(2), np.ones((4, 1, 1)), ValueError, "b must be 1-D or 2-D, got shape (4, 1, 1)"),
            (
                grid_laplacian(2),
                np.ones(4, dtype=complex),
                TypeError,
                "b must have a real floating-point or integer dtype, got complex128",
            ),
            (grid_laplacian(2), np.array([1.0, 1.0, np.inf, 1.0]), ValueError, "b has a non-finite entry at 2"),
            (
                grid_laplacian(2),
                np.array([[1.0, 1.0], [1.0, 1.0], [1.0, np.nan], [1.0, 1.0]]),
                ValueError,
                "b has a non-finite entry at (2, 1)",
            ),
        ],
    )
    def test_bad_input_is_refused_before_factoring(self, no_engine, A, b, error, text):
        with pytest.raises(error) as excinfo:
            morvane.solve(A, b)
        assert str(excinfo.value) == text

    @pytest.mark.parametrize(
        ("kwargs", "error", "text"),
        [
            ({"rtol": -1.0}, ValueError, "rtol and atol must be finite and non-negative, got rtol=-1.0, atol=0.0"),
            (
                {"atol": float("nan")},
                ValueError,
                "rtol and atol must be finite and non-negative, got rtol=1e-08, atol=nan",
            ),
            ({"rtol": 10**400}, ValueError, "rtol and atol must be finite and non-negative, got rtol=inf, atol=0.0"),
            ({"maxiter": 0}, ValueError, "maxiter must be at least 1, got 0"),
            # Both zero can never be met: scipy's cg would run to the iteration limit and then
            # divide 0 by 0.
            (
                {"rtol": 0.0, "atol": 0.0},
                ValueError,
                "rtol and atol are both 0: no residual can meet that; give a positive rtol or atol",
            ),
            (
                {"rtol": 1e-300},
                ValueError,
                "rtol=1e-300 and atol=0 ask for a residual below machine precision (2.22e-16 ||b||), which "
                "double precision cannot reach; give rtol >= 2.22e-16 or a larger atol",
            ),
            (
                {"rtol": 0.0, "atol": 1e-20},
                ValueError,
                "rtol=0 and atol=1e-20 ask for a residual below machine precision (2.22e-16 ||b||), which "
                "double precision cannot reach; give rtol >= 2.22e-16 or a larger atol",
            ),
            ({"rtol": "1e-8"}, TypeError, "rtol must be a real number, got str"),
            ({"atol": None}, TypeError, "atol must be a real number, got NoneType"),
            ({"rtol": True}, TypeError, "rtol must be a real number, got bool"),
            ({"maxiter": 2.5}, TypeError, "maxiter must be an integer or None, got float"),
            ({"maxiter": "10"}, TypeError, "maxiter must be an integer or None, got str"),
            ({"callback": "print"}, TypeError, "callback must be callable or None, got str"),
            ({"threads": 0}, ValueError, "threads must be at least 1, got 0"),
            ({"threads": -1}, ValueError, "threads must be at least 1, got -1"),
            ({"threads": 2.5}, TypeError, "threads must be a positive integer or None, got float"),
            ({"threads": "2"}, TypeError, "threads must be a positive integer or None, got str"),
            ({"threads": True}, TypeError, "threads must be a positive integer or None, got bool"),
            ({"method": "cg"}, ValueError, "method must be one of 'auto', 'factor', 'jacobi', got 'cg'"),
            ({"method": None}, ValueError, "method must be one of 'auto', 'factor', 'jacobi', got None"),
            ({"progress": 3}, TypeError, "progress must be callable or None, got int"),
            ({"x0": np.ones(3)}, ValueError, "x0 has 3 rows but A has 4"),
            ({"x0": np.ones((4, 2))}, ValueError, "x0 must have b's shape (4,), got (4, 2)"),
            ({"x0": np.array([0.0, np.nan, 0.0, 0.0])}, ValueError, "x0 has a non-finite entry at 1"),
            ({"x0": np.ones(4, dtype=complex)}, TypeError,
             "x0 must have a real floating-point or integer dtype, got complex128"),
        ],
    )
    def test_bad_settings_are_refused_before_any_work(self, no_engine, kwargs, error, text):
        with pytest.raises(error) as excinfo:
            morvane.solve(grid_laplacian(2), np.ones(4), **kwargs)
        assert type(excinfo.value) is error and str(excinfo.value) == text

    @pytest.mark.parametrize(
        "kwargs",
        [
            {"rtol": 0.0, "atol": 1e-6},
            {"rtol": np.float32(1e-6)},
            {"rtol": 1, "maxiter": np.int64(500)},
            {"maxiter": 10**30},
        ],
    )
    def test_settings_of_other_numeric_types_and_atol_alone(self, kwargs):
        A = grid_laplacian(8)
        b = np.random.default_rng(7).standard_normal(64)
        result = morvane.solve(A, b, **kwargs)
        assert result.converged.all()

    def test_tolerances_are_judged_on_nonzero_columns_only(self):
        # A zero column needs no iteration whatever the tolerance; a tiny atol is reachable for
        # a column of tiny norm.
        A = grid_laplacian(4)
        b = np.zeros((16, 2))
        b[:, 1] = 1e-10
        result = morvane.solve(A, b, rtol=0.0, atol=1e-18)
        assert result.converged.all() and result.iterations[0] == 0

    # Index arrays written after the matrix was built, which scipy does not check again and
    # whose conversions (to CSR, to CSC) would write outside their arrays.
    @pytest.mark.parametrize(
        "fmt, damage, message",
        [
            ("csr", lambda A: A.indices.__setitem__(1, -1), "A.indices must be non-negative"),
            ("csr", lambda A: A.indices.__setitem__(1, 4), "A.indices must be less than 4, the matrix's dimension"),
            ("csc", lambda A: A.indices.__setitem__(0, -1), "A.indices must be non-negative"),
            ("csr", lambda A: A.indptr.__setitem__(2, 1),
             "A.indptr must start at 0, never decrease and end at most at the number of stored entries (16)"),
            ("csr", lambda A: A.indptr.__setitem__(4, 17),
             "A.indptr must start at 0, never decrease and end at most at the number of stored entries (16)"),
            ("csr", lambda A: setattr(A, "indptr", A.indptr[:-1]), "A.indptr must have 5 entries, one more than A has rows"),
            ("coo", lambda A: A.row.__setitem__(0, -2), "A.row must be non-negative"),
            ("coo", lambda A: A.col.__setitem__(3, 7), "A.col must be less than 4, the matrix's dimension"),
        ],
    )
    @pytest.mark.parametrize("entry", ["solve", "factorize", "Preconditioner", "laplacian"])
    def test_index_arrays_damaged_after_construction_are_refused_before_use(self, fmt, damage, message, entry):
        A = grid_laplacian(2).asformat(fmt)
        damage(A)
        call = {
            "solve": lambda: morvane.solve(A, np.ones(4)),
            "factorize": lambda: morvane.factorize(A),
            "Preconditioner": lambda: morvane.Preconditioner(A),
            "laplacian": lambda: morvane.laplacian(A, weights_are="conductance"),
        }[entry]
        with pytest.raises(ValueError) as excinfo:
            call()
        expected = message.replace("A.", "graph.").replace("A has", "graph has") if entry == "laplacian" else message
        assert str(excinfo.value) == expected

    def test_entries_past_the_end_of_indptr_are_no_part_of_the_matrix(self):
        # scipy allows arrays longer than indptr[-1] says and ignores the rest, damaged or not.
        A = grid_laplacian(3)
        b = np.random.default_rng(1).standard_normal(9)
        expected = morvane.solve(A, b).x
        A.indices = np.r_[A.indices, -5].astype(A.indices.dtype)
        A.data = np.r_[A.data, np.nan]
        assert np.array_equal(bits(morvane.solve(A, b).x), bits(expected))

    @pytest.mark.parametrize("index_dtype", [np.int64, np.uint32])
    def test_index_types_give_the_same_factor(self, index_dtype):
        A = grid_laplacian(8)
        B = sp.csr_array((A.data, A.indices.astype(index_dtype), A.indptr.astype(index_dtype)), shape=A.shape)
        b = np.random.default_rng(6).standard_normal(64)
        first, second = morvane.solve(A, b).x, morvane.solve(B, b).x
        assert np.array_equal(first.view(np.uint64), second.view(np.uint64))

    def test_non_sddm_matrix_reports_the_factorization_error(self):
        A = sp.csr_array(np.array([[1.0, 1.0], [1.0, 1.0]]))
        with pytest.raises(ValueError) as excinfo:
            morvane.solve(A, np.ones(2))
        assert str(excinfo.value) == (
            "off-diagonal (0, 1) is positive; morvane requires SDDM/Laplacian input (off-diagonals must be <= 0)"
        )
