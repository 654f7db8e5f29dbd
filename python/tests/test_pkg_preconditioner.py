"""morvane.Preconditioner: a scipy LinearOperator over a factor, usable by scipy's Krylov solvers."""

import copy
import pickle

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.linalg import LinearOperator, aslinearoperator, cg, minres

import _morvane
import morvane
from conftest import bits, grid_laplacian


A = grid_laplacian(8)
N = 64


@pytest.fixture(scope="module")
def M():
    # In double precision, the extension module's factor (the default rounds it to float32).
    return morvane.Preconditioner(A, morvane.Config(seed=3), precision="double")


@pytest.fixture(scope="module")
def reference():
    """The same factor as `_morvane` makes it: the engine must apply it bit for bit."""
    return _morvane.factorize(A, morvane.Config(seed=3).to_module())


def test_operator_attributes(M):
    assert isinstance(M, LinearOperator)
    assert M.shape == (N, N)
    assert M.dtype == np.float64
    assert isinstance(M.factor, morvane.Factorization)
    assert M.factor.shape == (N, N)
    assert M.H is M and M.T is M


def test_products_match_the_factor_bit_for_bit(M, reference):
    rng = np.random.default_rng(0)
    x = rng.standard_normal(N)
    X = rng.standard_normal((N, 3))  # C order: the columns are strided
    expected = reference.solve(x)
    for y in (M.matvec(x), M.rmatvec(x), M @ x, M.matvec(x.reshape(N, 1)).ravel()):
        assert np.array_equal(y.view(np.uint64), expected.view(np.uint64))
    by_column = np.column_stack([reference.solve(np.ascontiguousarray(X[:, j])) for j in range(3)])
    for Y in (M.matmat(X), M @ X, M.rmatmat(X)):
        assert Y.shape == (N, 3)
        assert np.array_equal(Y.view(np.uint64), by_column.view(np.uint64))


@pytest.mark.parametrize(
    ("x", "shape"),
    [
        (np.ones(N, dtype=np.int64), (N,)),
        (np.ones((N, 1), dtype=np.float32), (N, 1)),
        (np.ones((N, 0)), (N, 0)),
        (np.ones(2 * N)[::2], (N,)),
    ],
)
def test_inputs_of_other_dtypes_layouts_and_widths(M, reference, x, shape):
    y = M @ x
    assert y.shape == shape and y.dtype == np.float64
    if shape[-1:] != (0,):
        assert np.array_equal(y.reshape(N, -1)[:, 0], reference.solve(np.ones(N)))


@pytest.mark.parametrize("solver", [cg, minres])
def test_scipy_krylov_solvers_accept_it(M, solver):
    b = np.random.default_rng(1).standard_normal(N)
    x, info = solver(A, b, M=M, rtol=1e-10)
    assert info == 0
    # The true residual may exceed the recursive one by rounding of order cond(A) * eps.
    assert np.linalg.norm(b - A @ x) <= 1e-8 * np.linalg.norm(b)


def test_aslinearoperator_keeps_it(M, reference):
    op = aslinearoperator(M)
    x = np.arange(float(N))
    assert np.array_equal(op.matvec(x), reference.solve(x))


@pytest.mark.parametrize("parts", [1, 4])
def test_it_wraps_an_existing_factorization(parts):
    factor = morvane.factorize(A, parts=parts)
    M = morvane.Preconditioner(factor)
    assert M.factor is factor and M.shape == (N, N)
    X = np.random.default_rng(2).standard_normal((N, 2))
    assert np.array_equal(bits(M.matmat(X)[:, 1]), bits(factor.apply(X[:, 1])))


@pytest.mark.parametrize("transport", [pickle.loads, copy.copy, copy.deepcopy], ids=["pickle", "copy", "deepcopy"])
def test_it_travels_with_every_bit(M, transport):
    moved = transport(pickle.dumps(M)) if transport is pickle.loads else transport(M)
    x = np.random.default_rng(4).standard_normal(N)
    assert isinstance(moved, morvane.Preconditioner)
    assert np.array_equal(moved.matvec(x).view(np.uint64), M.matvec(x).view(np.uint64))


@pytest.mark.parametrize(
    ("call", "error", "text"),
    [
        (
            lambda: morvane.Preconditioner(morvane.factorize(A), morvane.Config()),
            TypeError,
            "config applies to factoring a matrix; a factorization is already factored",
        ),
        (
            lambda: morvane.Preconditioner(morvane.factorize(A), parts=2),
            TypeError,
            "parts applies to factoring a matrix; a factorization is already factored",
        ),
        # A short vector is an error here, whatever Factor.solve does with one.
        (lambda: morvane.Preconditioner(A)._matvec(np.ones(N - 1)), ValueError, "x has 63 entries but the preconditioner is 64 x 64"),
        (lambda: morvane.Preconditioner(A)._matmat(np.ones((N - 1, 2))), ValueError, "X must have shape (64, k), got (63, 2)"),
        (
            lambda: morvane.Preconditioner([[1.0]]),
            TypeError,
            "A must be a scipy.sparse matrix or a 2-D numpy.ndarray, got list",
        ),
        (lambda: morvane.Preconditioner(sp.csr_array((2, 3))), ValueError, "A must be square, got shape (2, 3)"),
    ],
)
def test_errors(call, error, text):
    with pytest.raises(error) as excinfo:
        call()
    assert str(excinfo.value) == text
