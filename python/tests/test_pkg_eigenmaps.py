"""morvane.spectral_embedding: the embedding of scikit-learn's spectral_embedding on graphs of
several kinds, the choices it makes on the way (the shifted preconditioner, the start vectors,
the dense path, the tolerance handed to LOBPCG), its input handling and its errors. scikit-learn's
own tests run against it in clients/."""

import doctest
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import morvane
from morvane import _eigenmaps
from morvane._eigenmaps import spectral_embedding

sklearn = pytest.importorskip("sklearn", reason="scikit-learn is part of the 'clients' extra")

from sklearn.datasets import make_swiss_roll  # noqa: E402
from sklearn.manifold import spectral_embedding as sklearn_embedding  # noqa: E402
from sklearn.metrics.pairwise import rbf_kernel  # noqa: E402
from sklearn.neighbors import kneighbors_graph  # noqa: E402


def swiss_roll(n):
    points, _ = make_swiss_roll(n, random_state=0)
    A = kneighbors_graph(points, 10, include_self=False)
    return sp.csr_array(0.5 * (A + A.T))


def weighted_rbf(n):
    """A dense RBF affinity, symmetric to rounding only (as scikit-learn's rbf_kernel makes
    them), with a spread of weights."""
    points = np.random.default_rng(1).standard_normal((n, 3))
    return rbf_kernel(points, gamma=0.5)


def two_clusters(n):
    """Two random sparse clusters joined by one weak edge: a small second eigenvalue."""
    rng = np.random.default_rng(2)
    half = n // 2
    blocks = []
    for _ in range(2):
        R = sp.random_array((half, half), density=0.1, random_state=rng)
        blocks.append(R + R.T)
    W = sp.lil_array(sp.block_diag(blocks))
    W[0, half] = W[half, 0] = 0.01
    return sp.csr_array(W)


GRAPHS = [
    pytest.param(swiss_roll, 2_000, id="swiss-roll kNN"),
    pytest.param(weighted_rbf, 400, id="dense RBF"),
    pytest.param(two_clusters, 600, id="two clusters"),
]


def assert_same_up_to_sign(ours, theirs, atol):
    assert ours.shape == theirs.shape
    for a, b in zip(ours.T, theirs.T):
        assert min(np.max(np.abs(a - b)), np.max(np.abs(a + b))) <= atol


@pytest.mark.parametrize(("make", "n"), GRAPHS)
@pytest.mark.parametrize(("norm_laplacian", "drop_first"), [(True, True), (True, False), (False, True)])
def test_agrees_with_scikit_learn(make, n, norm_laplacian, drop_first):
    W = make(n)
    kwargs = dict(n_components=4, norm_laplacian=norm_laplacian, drop_first=drop_first, random_state=0)
    ours = spectral_embedding(W, eigen_tol=1e-9, **kwargs)
    theirs = sklearn_embedding(W, eigen_solver="arpack", **kwargs)  # shift-invert, to machine precision
    assert ours.dtype == np.float64
    # A residual of 1e-9 leaves an eigenvector error of about 1e-9 / gap, with gaps between the
    # wanted eigenvalues and their neighbours above 1e-4 on these graphs; signs are the same
    # deterministic choice in both, up to a near tie of the largest entries.
    assert_same_up_to_sign(ours, theirs, atol=1e-5 * np.max(np.abs(theirs)))


def test_first_eigenvector_of_the_laplacian_is_found():
    # drop_first=False keeps L's constant eigenvector, which scikit-learn's start vectors hold
    # only in part (their first is the degrees): LOBPCG must converge to it.
    W = swiss_roll(1_000)
    embedding = spectral_embedding(W, n_components=3, norm_laplacian=False, drop_first=False, random_state=0,
                                   eigen_tol=1e-9)
    assert np.std(embedding[:, 0]) < 1e-9 * np.max(np.abs(embedding[:, 0]))
    assert np.all(np.std(embedding[:, 1:], axis=0) > 1e-3)


@pytest.mark.parametrize("norm_laplacian", [True, False])
def test_preconditioner_sees_the_null_vectors(norm_laplacian):
    # Two components and an isolated vertex. Along every eigenvector of eigenvalue 0 of the
    # shifted matrix A (N + s I, or L + s mean(d) I), M A must be near 1, as it is on the rest of
    # the spectrum (0.5 to 4 for a morvane factor): the factor of the singular L gives 0 there,
    # the factor of L + s D without the isolated vertex's unit diagonal 1 / s.
    W = sp.block_diag([swiss_roll(40), swiss_roll(30), sp.csr_array((1, 1))], format="csr")
    L = morvane.laplacian(W, weights_are="conductance")
    degree = L.diagonal()
    M = _eigenmaps._preconditioner(L, degree, norm_laplacian, None, 1)
    labels = np.repeat([0, 1, 2], [40, 30, 1])
    indicators = (labels[:, None] == np.arange(3)).astype(float)
    if norm_laplacian:
        dd = np.sqrt(np.where(degree > 0, degree, 1.0))
        S = sp.diags_array(1 / dd)
        A = sp.eye_array(71) - S @ W @ S + _eigenmaps.SHIFT * sp.eye_array(71)
        Z = np.column_stack([dd * indicators[:, 0], dd * indicators[:, 1], indicators[:, 2]])  # e_i: eigenvalue 1
    else:
        A = L + _eigenmaps.SHIFT * degree[degree > 0].mean() * sp.eye_array(71)
        Z = indicators
    quotients = np.einsum("ij,ij->j", Z, M @ (A @ Z)) / np.einsum("ij,ij->j", Z, Z)
    assert np.all((quotients > 0.5) & (quotients < 4)), quotients


@pytest.mark.parametrize("norm_laplacian", [True, False])
def test_components_and_an_isolated_vertex(norm_laplacian):
    # Components of 30 and 20 vertices and an isolated one: L has eigenvalue 0 three times, with
    # the components' indicators as eigenvectors (the isolated vertex's row of L is zero, the
    # identity shift keeps it visible); N twice (its isolated row is e_i, eigenvalue 1, where the
    # preconditioner must match it or LOBPCG stalls).
    W = sp.block_diag([swiss_roll(30), swiss_roll(20), sp.csr_array((1, 1))], format="csr")
    zeros = 2 if norm_laplacian else 3
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        embedding = spectral_embedding(W, n_components=zeros, norm_laplacian=norm_laplacian, drop_first=False,
                                       random_state=0, eigen_tol=1e-8)
    ours = [str(w.message) for w in record if w.filename == __file__]
    assert ours == ["Graph is not fully connected, spectral embedding may not work as expected."]
    # Constant on every component (D^-1/2 undoes N's D^1/2): the indicators span the columns.
    # LOBPCG's residual 1e-8 over the gap to the next eigenvalue (above 0.1) bounds the rest.
    labels = np.repeat([0, 1, 2], [30, 20, 1])
    for c in range(3):
        assert np.max(np.ptp(embedding[labels == c], axis=0)) < 1e-6 * np.max(np.abs(embedding))


@pytest.mark.parametrize(("n", "drop_first", "lobpcg_runs"), [(14, True, False), (15, True, True),
                                                              (9, False, False), (10, False, True)])
def test_small_graphs_are_solved_densely(monkeypatch, n, drop_first, lobpcg_runs):
    # LOBPCG iterates on n_components + 2 vectors (n_components + 1 without drop_first) and
    # needs 5 rows per vector; smaller graphs go to the dense solver.
    calls = []
    real = _eigenmaps.lobpcg
    monkeypatch.setattr(_eigenmaps, "lobpcg", lambda *a, **k: calls.append(1) or real(*a, **k))
    W = weighted_rbf(n)
    ours = spectral_embedding(W, n_components=1, drop_first=drop_first, random_state=0, eigen_tol=1e-10)
    assert len(calls) == lobpcg_runs
    if not lobpcg_runs:
        dense = spectral_embedding(W, n_components=1, drop_first=drop_first, eigen_solver="dense")
        assert np.array_equal(ours, dense)
    theirs = sklearn_embedding(W, n_components=1, drop_first=drop_first, eigen_solver="arpack", random_state=0)
    assert_same_up_to_sign(ours, theirs, atol=1e-8)


@pytest.mark.parametrize(("eigen_tol", "tol"), [("auto", None), (1e-5, 1e-5), (0, 0.0)])
def test_lobpcg_gets_the_tolerance_and_scikit_learns_start(monkeypatch, eigen_tol, tol):
    seen = {}
    real = _eigenmaps.lobpcg

    def spy(A, X, **kwargs):
        seen.update(kwargs, X=X.copy())
        return real(A, X, **kwargs)

    monkeypatch.setattr(_eigenmaps, "lobpcg", spy)
    W = swiss_roll(300)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # tol=0 runs to maxiter and says so
        spectral_embedding(W, n_components=2, random_state=7, eigen_tol=eigen_tol)
    assert seen["tol"] == tol and seen["largest"] is False and seen["maxiter"] == _eigenmaps.MAXITER
    # scikit-learn's start: n_components + 2 random normal vectors, the first replaced by D^1/2 1.
    expected = np.random.RandomState(7).standard_normal((300, 4))
    expected[:, 0] = np.sqrt(np.asarray(W.sum(axis=1)).ravel())
    assert np.allclose(seen["X"], expected, rtol=1e-15, atol=0)


def test_input_formats_give_the_same_bits():
    W = two_clusters(200)
    csr = spectral_embedding(W, n_components=2, random_state=0)
    for other in (W.toarray(), W.toarray().tolist(), sp.csr_matrix(W), sp.coo_array(W), sp.csc_matrix(W)):
        assert np.array_equal(spectral_embedding(other, n_components=2, random_state=0).view(np.uint64),
                              csr.view(np.uint64))
    int64 = sp.csr_array(W)
    int64.indptr, int64.indices = int64.indptr.astype(np.int64), int64.indices.astype(np.int64)
    assert np.array_equal(spectral_embedding(int64, n_components=2, random_state=0), csr)


@pytest.mark.parametrize(("dtype", "expected"), [(np.float32, np.float32), (np.float64, np.float64),
                                                 (np.int64, np.float64), (np.bool_, np.float64)])
def test_dtype_of_the_embedding(dtype, expected):
    W = (swiss_roll(200) > 0).astype(dtype)
    out = spectral_embedding(W, n_components=2, random_state=0)
    assert out.dtype == expected and out.shape == (200, 2)


def test_symmetry_to_rounding_is_silent_and_asymmetry_warns():
    W = weighted_rbf(300)
    assert not np.array_equal(W, W.T)  # rbf_kernel's own rounding
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quiet = spectral_embedding(W, n_components=2, random_state=0)
    assert np.array_equal(quiet, spectral_embedding(0.5 * (W + W.T), n_components=2, random_state=0))

    skewed = W.copy()
    skewed[0, 4] *= 1.5
    with pytest.warns(UserWarning) as record:
        loud = spectral_embedding(skewed, n_components=2, random_state=0)
    assert [str(w.message) for w in record] == [
        "adjacency is not symmetric; it is replaced by the average of itself and its transpose"]
    assert np.array_equal(loud, spectral_embedding(0.5 * (skewed + skewed.T), n_components=2, random_state=0))


def test_diagonal_is_ignored():
    W = weighted_rbf(200)  # ones on its diagonal
    zeroed = W.copy()
    np.fill_diagonal(zeroed, 0.0)
    assert np.array_equal(spectral_embedding(W, random_state=0), spectral_embedding(zeroed, random_state=0))


def test_random_state_kinds():
    W = swiss_roll(300)
    seeded = spectral_embedding(W, n_components=2, random_state=3)
    assert np.array_equal(seeded, spectral_embedding(W, n_components=2, random_state=np.random.RandomState(3)))
    # A Generator gives its own start vectors; the embedding is the same to LOBPCG's tolerance.
    other = spectral_embedding(W, n_components=2, random_state=np.random.default_rng(3), eigen_tol=1e-9)
    assert_same_up_to_sign(other, spectral_embedding(W, n_components=2, random_state=3, eigen_tol=1e-9),
                           atol=1e-5 * np.max(np.abs(seeded)))
    # None draws from NumPy's global RandomState, as scikit-learn does.
    np.random.seed(5)
    first = spectral_embedding(W, n_components=2)
    np.random.seed(5)
    assert np.array_equal(first, spectral_embedding(W, n_components=2))


def test_config_reaches_the_factorization():
    W = swiss_roll(500)
    default = spectral_embedding(W, n_components=2, random_state=0, eigen_tol=1e-9)
    split = spectral_embedding(W, n_components=2, random_state=0, eigen_tol=1e-9, config=morvane.Config(split=2))
    assert not np.array_equal(default, split)  # another factor, other rounding
    assert_same_up_to_sign(split, default, atol=1e-5 * np.max(np.abs(default)))


SQUARE = np.ones((3, 3))
NAN = np.array([[0.0, np.nan], [np.nan, 0.0]])
NEGATIVE = np.array([[0.0, 1.0, 0.0], [1.0, 0.0, -2.0], [0.0, -2.0, 0.0]])


@pytest.mark.parametrize(
    ("adjacency", "kwargs", "error", "text"),
    [
        ("graph", {}, TypeError, "adjacency must be a scipy.sparse matrix or a 2-D array of numbers, got str"),
        ([[0, 1], [1]], {}, TypeError, "adjacency must be a scipy.sparse matrix or a 2-D array of numbers, got list"),
        (np.ones((2, 3)), {}, ValueError, "adjacency must be square, got shape (2, 3)"),
        (np.ones(3), {}, ValueError, "adjacency must be 2-D, got shape (3,)"),
        (SQUARE.astype(complex), {}, TypeError,
         "adjacency must have a real floating-point or integer dtype, got complex128"),
        (NAN, {}, ValueError, "adjacency has a non-finite entry at (0, 1)"),
        (NEGATIVE, {}, ValueError,
         "adjacency has a negative affinity at (1, 2): -2.0; affinities are edge weights and must be non-negative"),
        (SQUARE, {"n_components": 0}, ValueError, "n_components must be at least 1, got 0"),
        (SQUARE, {"n_components": 2.0}, TypeError, "n_components must be a positive integer, got float"),
        (SQUARE, {"n_components": True}, TypeError, "n_components must be a positive integer, got bool"),
        (SQUARE, {"n_components": 3}, ValueError,
         "n_components is 3 but adjacency has 3 vertices: at most 2 with drop_first=True"),
        (SQUARE, {"n_components": 4, "drop_first": False}, ValueError,
         "n_components is 4 but adjacency has 3 vertices: at most 3 with drop_first=False"),
        (SQUARE, {"eigen_solver": "amg"}, ValueError,
         "eigen_solver must be None, 'lobpcg' or 'dense', got 'amg'; LOBPCG with morvane's preconditioner "
         "(None or 'lobpcg') takes the place of scikit-learn's 'amg' and 'arpack'"),
        (SQUARE, {"eigen_tol": "fast"}, ValueError,
         "eigen_tol must be 'auto' or a non-negative real number, got 'fast'"),
        (SQUARE, {"eigen_tol": -1.0}, ValueError, "eigen_tol must be finite and non-negative, got -1.0"),
        (SQUARE, {"random_state": "seed"}, TypeError,
         "random_state must be None, an integer, a numpy.random.RandomState or a numpy.random.Generator, got str"),
        (SQUARE, {"random_state": -1}, ValueError, "random_state must be between 0 and 2**32 - 1, got -1"),
        (SQUARE, {"norm_laplacian": 1}, TypeError, "norm_laplacian must be True or False, got int"),
        (SQUARE, {"drop_first": None}, TypeError, "drop_first must be True or False, got NoneType"),
    ],
)
def test_errors(adjacency, kwargs, error, text):
    with pytest.raises(error) as excinfo:
        spectral_embedding(adjacency, **kwargs)
    assert type(excinfo.value) is error and str(excinfo.value) == text
