"""`morvane.spectral_embedding`: Laplacian eigenmaps with the arguments and results of
scikit-learn's ``sklearn.manifold.spectral_embedding``, the eigenvectors found by scipy's LOBPCG
with a morvane factor as its preconditioner. scikit-learn is not imported: the few lines of it
that decide the result (the Laplacian, the start vectors, the scaling and the signs) are
written out here.

The smallest eigenpairs of the normalized Laplacian N = I - D^-1/2 W D^-1/2 (or of L = D - W)
are wanted, and the smallest of them is 0. A preconditioner for LOBPCG must not be blind along
its eigenvectors, as the factor of the singular L is (it returns zero-mean vectors on every
component): LOBPCG with it finds the eigenvalue 0 only if the start vectors hold its eigenvector
already. The factor here is of L + s D, positive definite, scaled into an approximate inverse of
N + s I (`normalized_laplacian_preconditioner`); for L, of L + s mean(d) I
(`shifted_laplacian_preconditioner`).
"""

from __future__ import annotations

import numbers
import warnings
from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.linalg
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components
from scipy.sparse.linalg import LinearOperator, lobpcg

from ._config import Config

from ._graphs import laplacian
from ._input import Csr, as_csr, describe, non_negative_real, positive_count
from ._normalized import normalized_laplacian_preconditioner, shifted_laplacian_preconditioner

FloatArray = npt.NDArray[np.float64]

EIGEN_SOLVERS = (None, "lobpcg", "dense")

# The shift s of the factored matrix, relative to the degrees: L + s D for N, L + s mean(d) I
# for L. It is scikit-learn's (1e-5, on N) and well below the eigenvalues an embedding uses;
# larger shifts take more LOBPCG iterations, the more so the smaller the wanted eigenvalues
# (twice as many at 1e-3 on a 300 x 300 grid, bench/eigenmaps.py).
SHIFT = 1e-5

# LOBPCG's limit. scikit-learn's 'amg' keeps scipy's default of 20, which morvane's factor
# (1.3 to 2.5 times a multigrid cycle's iterations) exceeds at tolerances of 1e-6 and below;
# an iteration costs a few products with N and one factor application to the block.
MAXITER = 500

# LOBPCG with m start vectors needs at least 5 m rows (below that scipy's runs a dense solver
# itself, with a warning); smaller graphs go to the dense solver here.
DENSE_BELOW = 5

# Entries whose mirror differs by more than this, relative to the mean of the two, make the
# affinity asymmetric beyond rounding (a warning); within it they are averaged silently.
SYMMETRY_RTOL = 1e-10



# ---- arguments ------------------------------------------------------------------------------------


def _flag(value: Any, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {describe(value)}")
    return bool(value)




def _tolerance(value: Any) -> float | None:
    """LOBPCG's tolerance: "auto" leaves scipy's own (n sqrt(eps)), as scikit-learn does."""
    if isinstance(value, str):
        if value != "auto":
            raise ValueError(f"eigen_tol must be 'auto' or a non-negative real number, got {value!r}")
        return None
    return non_negative_real(value, "eigen_tol")


def _random_state(value: Any) -> np.random.RandomState | np.random.Generator:
    """scikit-learn's reading of random_state (NumPy's global RandomState for None, a new one
    for an integer), and NumPy Generators besides: the start vectors come from its
    ``standard_normal``, so the same seed gives scikit-learn's start vectors."""
    if value is None:
        return np.random.mtrand._rand
    if isinstance(value, (np.random.RandomState, np.random.Generator)):
        return value
    if isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_)):
        seed = int(value)
        if not 0 <= seed < 2**32:
            raise ValueError(f"random_state must be between 0 and 2**32 - 1, got {seed}")
        return np.random.RandomState(seed)
    raise TypeError(
        "random_state must be None, an integer, a numpy.random.RandomState or a numpy.random.Generator, "
        f"got {describe(value)}"
    )


# ---- the graph ------------------------------------------------------------------------------------


def _affinity(adjacency: Any) -> tuple[Csr, np.dtype[Any]]:
    """The affinity as an exactly symmetric CSR matrix of float64 without diagonal entries or
    explicit zeros, and the dtype of the embedding (float32 for float32 input, float64 otherwise).

    The diagonal is ignored, as scipy's ``csgraph.laplacian`` ignores it. Affinities symmetric to
    rounding (scikit-learn's RBF kernel is) are averaged with their transpose without a word;
    beyond SYMMETRY_RTOL a warning says so, as scikit-learn's ``check_symmetric`` does. The
    average is exact symmetry, which the Laplacian's and the factorization's checks require.
    """
    if not sp.issparse(adjacency):
        given = adjacency
        try:
            adjacency = np.asarray(adjacency)
        except (TypeError, ValueError):  # ragged nesting
            adjacency = np.empty(0, dtype=object)
        if adjacency.dtype.kind not in "biufc":
            raise TypeError(
                f"adjacency must be a scipy.sparse matrix or a 2-D array of numbers, got {describe(given)}"
            )
    if adjacency.dtype == np.bool_:
        adjacency = adjacency.astype(np.float64)
    dtype = np.dtype(np.float32) if adjacency.dtype == np.float32 else np.dtype(np.float64)
    A = as_csr(adjacency, "adjacency").tocoo()
    A.sum_duplicates()
    off = (A.row != A.col) & (A.data != 0)
    rows, cols, vals = A.row[off], A.col[off], A.data[off]
    negative = vals < 0
    if negative.any():
        first = int(np.argmax(negative))  # row-major: sum_duplicates sorted the entries
        raise ValueError(
            f"adjacency has a negative affinity at ({int(rows[first])}, {int(cols[first])}): {vals[first]}; "
            "affinities are edge weights and must be non-negative"
        )
    n = A.shape[0]
    W = sp.csr_array(sp.coo_array((vals, (rows, cols)), shape=(n, n)))
    diff = sp.csr_array(W - W.T)
    if diff.nnz:
        # |w_ij - w_ji| against SYMMETRY_RTOL (w_ij + w_ji) / 2; the sum's pattern covers the
        # difference's, so the excess is negative wherever the pair is close enough.
        excess = sp.csr_array(abs(diff) - (0.5 * SYMMETRY_RTOL) * (W + W.T))
        if excess.nnz and excess.data.max() > 0:
            warnings.warn(
                "adjacency is not symmetric; it is replaced by the average of itself and its transpose",
                UserWarning,
                stacklevel=3,
            )
        # laplacian()'s symmetry_rtol averages the pairs equal to rounding but refuses the
        # others, which scikit-learn averages with a warning: all are averaged here, once.
        W = sp.csr_array(0.5 * (W + W.T))
        W.eliminate_zeros()
    return W, dtype


def _sign_flip(u: FloatArray) -> FloatArray:
    """Each row's sign such that its entry of largest magnitude is positive (the first such
    entry on ties): scikit-learn's ``_deterministic_vector_sign_flip``, which makes embeddings
    comparable between solvers and runs."""
    largest = np.argmax(np.abs(u), axis=1)
    signs = np.sign(u[np.arange(u.shape[0]), largest])
    u *= signs[:, np.newaxis]
    return u


# ---- the embedding --------------------------------------------------------------------------------


def spectral_embedding(
    adjacency: Any,
    *,
    n_components: int = 8,
    eigen_solver: str | None = None,
    random_state: Any = None,
    eigen_tol: float | str = "auto",
    norm_laplacian: bool = True,
    drop_first: bool = True,
    config: Config | None = None,
    threads: int | None = 1,
) -> npt.NDArray[np.floating[Any]]:
    """Project the vertices of a graph on the first eigenvectors of its Laplacian.

    The same arguments and results as scikit-learn's ``sklearn.manifold.spectral_embedding``
    (Laplacian eigenmaps), with the eigenvectors found by scipy's LOBPCG preconditioned by a
    morvane factor. scikit-learn need not be installed.

    Parameters
    ----------
    adjacency : {array-like, sparse matrix} of shape (n_samples, n_samples)
        The affinity (weighted adjacency) matrix of the graph: non-negative, symmetric. The
        diagonal is ignored. A matrix symmetric to rounding is averaged with its transpose; one
        asymmetric beyond that too, with a warning.
    n_components : int, default=8
        The dimension of the embedding.
    eigen_solver : {None, 'lobpcg', 'dense'}, default=None
        ``'lobpcg'`` (or None): scipy's ``lobpcg`` with a morvane factor as preconditioner; graphs
        of fewer than 5 (n_components + 2) vertices (n_components + 1 without ``drop_first``)
        are solved densely instead. ``'dense'``: ``scipy.linalg.eigh`` of the dense Laplacian,
        exact, for graphs of a few thousand vertices at most.
    random_state : int, numpy.random.RandomState, numpy.random.Generator or None, default=None
        The source of LOBPCG's start vectors: None for NumPy's global RandomState, an integer
        for a new RandomState seeded with it. The same value gives scikit-learn's start vectors.
    eigen_tol : float or 'auto', default='auto'
        LOBPCG's tolerance on the residual norms; ``'auto'`` leaves scipy's default
        (n_samples times the square root of the machine epsilon), as scikit-learn does.
    norm_laplacian : bool, default=True
        Embed by the symmetric normalized Laplacian I - D^-1/2 W D^-1/2 (its eigenvectors scaled
        by D^-1/2, the diffusion map) rather than by L = D - W.
    drop_first : bool, default=True
        Drop the first eigenvector (constant, for a connected graph): True for an embedding,
        False for spectral clustering.
    config : morvane.Config, optional
        The factorization's settings (`morvane.Preconditioner`'s config).
    threads : int or None, default=1
        Threads of the factorization and its applications; None for every core.

    Returns
    -------
    embedding : ndarray of shape (n_samples, n_components)
        The coordinates of the vertices, float32 for a float32 adjacency and float64 otherwise.
        Each column's entry of largest magnitude is positive.

    Raises
    ------
    TypeError
        An argument of the wrong type (adjacency not a matrix of real numbers, a non-integer
        n_components, a non-boolean flag, a random_state of another kind).
    ValueError
        A non-square or non-finite adjacency, a negative affinity, n_components below 1 or
        more eigenvectors than vertices, an unknown eigen_solver, a negative or non-finite
        eigen_tol.

    Warns
    -----
    UserWarning
        When the graph is not connected (each component adds an eigenvalue 0, and the first
        eigenvectors only tell the components apart), when the adjacency is asymmetric beyond
        rounding, and scipy's, when LOBPCG stops before reaching the tolerance.

    See Also
    --------
    normalized_laplacian_preconditioner : The preconditioner of the normalized case.
    shifted_laplacian_preconditioner : The preconditioner of L + s I, for norm_laplacian=False.

    Notes
    -----
    The preconditioner approximates (N + s I)^-1 with s = 1e-5, through the factor of the SDDM
    matrix L + s D (`normalized_laplacian_preconditioner`); for ``norm_laplacian=False`` it is
    the factor of L + s mean(d) I (`shifted_laplacian_preconditioner`). The shift keeps the
    eigenvectors of eigenvalue 0 in the preconditioner's range: ``morvane.Preconditioner(L)``
    of the singular L itself returns zero-mean vectors on every component, and LOBPCG with it
    finds the eigenvalue 0 only if its start vectors hold the constant vector already; from
    random start vectors it may converge to the next eigenvalues instead. Use a shifted
    preconditioner for any eigenproblem of a Laplacian, never the factor of the singular matrix.

    A randomized factor is a weaker preconditioner for LOBPCG than an algebraic multigrid
    cycle: the spectrum of the preconditioned N is wider (about 0.4 to 2.2 on a kNN graph,
    against 0.5 to 1.0 for PyAMG's V-cycle), so LOBPCG takes more iterations than with
    scikit-learn's ``eigen_solver='amg'``, each of them cheaper. Split-edge elimination,
    ``config=morvane.Config(split=2)`` or ``split=3``, narrows the spectrum (0.6 to 1.5 with 3)
    and saves a fifth to two fifths of the iterations for a factorization two to three times as
    long: worth it at an eigen_tol of 1e-6 and below, not at the default tolerance on large
    graphs, where LOBPCG stops after a few iterations. A larger shift than 1e-5 costs
    iterations, the more so the smaller the wanted eigenvalues. bench/RESULTS.md in the source
    repository has the measurements.

    Where the results differ from scikit-learn's: the eigenpairs are computed in float64
    whatever the adjacency's type (scikit-learn's LOBPCG runs in float32 for float32 input);
    a dense adjacency is taken as a graph and goes through LOBPCG like a sparse one
    (scikit-learn's ``'amg'`` turns to ARPACK for it, with a warning); small graphs are solved
    densely without a warning; LOBPCG may take up to 500 iterations (scikit-learn's ``'amg'``
    stops at scipy's default of 20); negative affinities are refused; an isolated vertex has
    the normalized Laplacian's eigenvalue 1 in the dense solver too.

    Examples
    --------
    Two cliques of 60 and 40 vertices joined by one weak edge: the first coordinate of the
    embedding tells them apart.

    >>> import numpy as np, morvane
    >>> W = np.zeros((100, 100))
    >>> W[:60, :60] = W[60:, 60:] = 1.0
    >>> W[0, 60] = W[60, 0] = 0.1
    >>> embedding = morvane.spectral_embedding(W, n_components=1, random_state=0)
    >>> embedding.shape
    (100, 1)
    >>> np.sign(embedding[[0, 59, 60, 99], 0])
    array([-1., -1.,  1.,  1.])
    """
    W, dtype = _affinity(adjacency)
    n = W.shape[0]
    wanted = positive_count(n_components, "n_components", "a positive integer")
    norm_laplacian = _flag(norm_laplacian, "norm_laplacian")
    drop_first = _flag(drop_first, "drop_first")
    if eigen_solver not in EIGEN_SOLVERS:
        raise ValueError(
            f"eigen_solver must be None, 'lobpcg' or 'dense', got {eigen_solver!r}; LOBPCG with "
            "morvane's preconditioner (None or 'lobpcg') takes the place of scikit-learn's 'amg' and 'arpack'"
        )
    tol = _tolerance(eigen_tol)
    rng = _random_state(random_state)
    k = wanted + 1 if drop_first else wanted  # eigenvectors computed
    if k > n:
        raise ValueError(
            f"n_components is {wanted} but adjacency has {n} vertices: at most "
            f"{n - 1 if drop_first else n} with drop_first={drop_first}"
        )

    if connected_components(W, directed=False)[0] > 1:
        warnings.warn(
            "Graph is not fully connected, spectral embedding may not work as expected.", UserWarning, stacklevel=2
        )

    L = laplacian(W, weights_are="conductance")
    degree = np.asarray(L.diagonal(), dtype=np.float64)
    A: Csr
    if norm_laplacian:
        # scipy's convention: an isolated vertex scales by 1; its row of N is e_i (eigenvalue 1).
        dd = np.sqrt(np.where(degree > 0, degree, 1.0))
        S = sp.diags_array(1.0 / dd)
        A = sp.csr_array(sp.eye_array(n, format="csr") - S @ W @ S)
    else:
        dd = degree
        A = sp.csr_array(L)

    if eigen_solver == "dense" or n < DENSE_BELOW * (k + 1):
        _, vectors = scipy.linalg.eigh(A.toarray(), subset_by_index=[0, k - 1])
    else:
        M = _preconditioner(L, degree, norm_laplacian, config, threads)
        # scikit-learn's start: random vectors, the first replaced by the known null vector
        # D^1/2 1 of N (for L the degrees, as scikit-learn has it), one vector more than wanted.
        X = rng.standard_normal(size=(n, k + 1))
        X[:, 0] = dd
        values, vectors = lobpcg(A, X, M=M, tol=tol, largest=False, maxiter=MAXITER)
        vectors = vectors[:, np.argsort(values)[:k]]

    embedding = vectors.T
    if norm_laplacian:
        embedding = embedding / dd  # the diffusion map: u = D^-1/2 x
    embedding = _sign_flip(np.ascontiguousarray(embedding))
    kept = embedding[1:k] if drop_first else embedding[:k]
    return np.asarray(kept.T, dtype=dtype)


def _preconditioner(
    L: Csr, degree: FloatArray, norm_laplacian: bool, config: Config | None, threads: int | None
) -> LinearOperator:
    """An approximate inverse of N + s I (normalized) or L + s mean(d) I, positive definite: the
    shifted factors, never the singular factor of L (see the module's note)."""
    if norm_laplacian:
        # N's row of an isolated vertex is e_i here (scikit-learn's convention), where
        # normalized_laplacian_preconditioner has a zero row: a unit diagonal on those rows of L
        # makes its N + s I and ours the same matrix. Unmatched, the operator would be 1 / s
        # there against about 1 elsewhere, and LOBPCG stalls on the disparity.
        isolated = (degree == 0).astype(np.float64)
        if isolated.any():
            L = sp.csr_array(L + sp.diags_array(isolated))
        return normalized_laplacian_preconditioner(L, SHIFT, config=config, threads=threads)
    # An identity shift, not s D: an isolated vertex has degree 0, and its row of L + s D would
    # be zero, a singular block blind to the eigenvector e_i of eigenvalue 0. Scaled by the mean
    # degree, the shift is as far below the spectrum as s D is.
    positive = degree[degree > 0]
    scale = float(positive.mean()) if positive.size else 1.0
    return shifted_laplacian_preconditioner(L, SHIFT * scale, shift_by="identity", config=config, threads=threads)
