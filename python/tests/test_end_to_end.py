"""End to end with SciPy: the factor as a conjugate-gradient preconditioner on a grounded
grid and on a singular weighted graph, exactness of the dense path, and reproducibility."""

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.linalg

from _morvane import Backend, Config, ExactFailure, factorize, factorize_raw

from conftest import grid_laplacian

APPROXIMATE = Config(backend=Backend.Approximate())



def weighted_components(seed):
    """A singular Laplacian: two grid graphs (30 x 30 and 25 x 25) whose edge weights span
    four orders of magnitude, their vertices interleaved at random so that the blocks need a
    permutation. Returns it with a consistent right-hand side (zero sum on each component)."""
    rng = np.random.default_rng(seed)
    sides = [30, 25]
    n = sum(side * side for side in sides)
    order = rng.permutation(n)
    parts, rows, cols = [], [], []
    start = 0
    for side in sides:
        part = order[start:start + side * side]
        start += side * side
        parts.append(part)
        grid = part.reshape(side, side)
        for a, b in [(grid[:, :-1], grid[:, 1:]), (grid[:-1, :], grid[1:, :])]:
            rows.extend(a.ravel())
            cols.extend(b.ravel())
    weights = 10.0 ** rng.uniform(-2.0, 2.0, size=len(rows))
    adjacency = scipy.sparse.coo_matrix((weights, (rows, cols)), shape=(n, n))
    adjacency = (adjacency + adjacency.T).tocsr()
    degree = np.asarray(adjacency.sum(axis=1)).ravel()
    laplacian = (scipy.sparse.diags(degree) - adjacency).tocsr()
    b = rng.standard_normal(n)
    for part in parts:
        b[part] -= b[part].mean()
    return laplacian, b


def cg_iterations(matrix, b, preconditioner=None):
    count = [0]

    def callback(_):
        count[0] += 1

    x, info = scipy.sparse.linalg.cg(matrix, b, rtol=1e-8, atol=0.0, maxiter=20000,
                                     M=preconditioner, callback=callback)
    assert info == 0
    assert np.linalg.norm(b - matrix @ x) <= 1e-8 * np.linalg.norm(b) * 1.0001
    return count[0]


@pytest.mark.parametrize("as_type", [scipy.sparse.csr_matrix, scipy.sparse.csr_array])
@pytest.mark.parametrize("config", [None, APPROXIMATE, Config(split=2, seed=3)])
def test_preconditioned_cg_on_grounded_grid(as_type, config):
    matrix = as_type(grid_laplacian(70))
    b = np.random.default_rng(0).standard_normal(matrix.shape[0])
    factor = factorize(matrix, config)
    assert factor.shape == matrix.shape and factor.n == matrix.shape[0] + 1
    preconditioned = cg_iterations(matrix, b, scipy.sparse.linalg.aslinearoperator(factor))
    plain = cg_iterations(matrix, b)
    assert preconditioned * 4 < plain


@pytest.mark.parametrize("config", [None, APPROXIMATE, Config(split=3, seed=11)])
def test_preconditioned_cg_on_singular_weighted_graph(config):
    matrix, b = weighted_components(1)
    factor = factorize(matrix, config)
    assert factor.n == matrix.shape[0]
    assert factor.n_steps == factor.n - 2
    preconditioned = cg_iterations(matrix, b, scipy.sparse.linalg.aslinearoperator(factor))
    plain = cg_iterations(matrix, b)
    assert preconditioned * 4 < plain


def test_dense_blocks_solve_exactly():
    # 4 x 4 grid: one grounded block of 17 vertices, inside the default exact range (24).
    matrix = grid_laplacian(4)
    b = np.arange(1.0, 17.0)
    z = factorize(matrix).solve(b)
    # Cholesky is backward stable: the residual is within 16 n eps cond(A) of b.
    tolerance = 16 * 16 * np.finfo(float).eps * np.linalg.cond(matrix.toarray())
    assert np.linalg.norm(matrix @ z - b) <= tolerance * np.linalg.norm(b)


def test_dense_blocks_solve_singular_blocks_in_the_zero_mean_sense():
    path = scipy.sparse.csr_matrix(np.array([[1.0, -1.0, 0.0], [-1.0, 3.0, -2.0],
                                             [0.0, -2.0, 2.0]]))
    b = np.array([1.0, 2.0, -3.0])
    z = factorize(path).solve(b)
    # the zero-mean solution of a consistent system, to rounding of order 16 n eps
    tolerance = 16 * 3 * np.finfo(float).eps * np.abs(b).sum()
    assert abs(z.sum()) <= tolerance
    assert np.abs(path @ z - b).max() <= tolerance


@pytest.mark.parametrize("config", [
    Config(seed=7), Config(seed=7, backend=Backend.Approximate()),
    Config(seed=7, split=2, backend=Backend.ExactBelow(3, ExactFailure.FallBackToApproximate)),
])
def test_identical_seeds_give_identical_bits(config):
    matrix, b = weighted_components(3)
    first = factorize(matrix, config).solve(b)
    second = factorize_raw(matrix.indptr.astype(np.uint32), matrix.indices.astype(np.uint32),
                           matrix.data, matrix.shape[0], config).solve(b)
    assert np.array_equal(first.view(np.uint64), second.view(np.uint64))


def test_operator_is_symmetric():
    matrix, _ = weighted_components(4)
    factor = factorize(matrix, APPROXIMATE)
    n = matrix.shape[0]
    rng = np.random.default_rng(5)
    x, y = rng.standard_normal(n), rng.standard_normal(n)
    left, right = y @ factor.matvec(x), x @ factor.rmatvec(y)
    assert abs(left - right) <= 1e-12 * (abs(left) + abs(right))
