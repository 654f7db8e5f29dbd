"""Preconditioners for the shifted and the normalized Laplacian, the matrices of spectral
embedding and clustering, as scipy linear operators for `lobpcg` and `cg`.

Neither matrix is SDDM as it stands: the normalized Laplacian I - D^-1/2 W D^-1/2 has a unit
diagonal but rows that do not sum to zero. A diagonal scaling turns both into one:
I - D^-1/2 W D^-1/2 + s I = D^-1/2 (L + s D) D^-1/2, and L + s D is SDDM (diagonal excess s d_i),
so its factor Z gives (N + s I)^-1 ~ D^1/2 Z D^1/2.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp
from scipy.sparse.linalg import LinearOperator

from ._config import Config

from ._graphs import as_graph
from ._input import SYMMETRY_RTOL, Csr, non_negative_real
from ._preconditioner import Preconditioner

FloatArray = npt.NDArray[np.float64]

SHIFT_BY = ("degree", "identity")


def _degrees(L: Csr) -> FloatArray:
    """The diagonal of L: the weighted degrees (plus any excess). A vertex without edges counts
    as degree 1, the convention under which its row of the normalized Laplacian is zero and
    the scaling stays defined."""
    d = np.asarray(L.diagonal(), dtype=np.float64)
    return np.where(d > 0, d, 1.0)


def _plus_diagonal(L: Csr, diagonal: FloatArray) -> Csr:
    out = sp.csr_array(L + sp.diags_array(diagonal))
    out.sum_duplicates()
    return out


class ScaledPreconditioner(LinearOperator):
    """S Z S for the factor Z of a matrix and a positive diagonal S: the approximate inverse of
    S^-1 A S^-1. Symmetric positive (semi)definite like Z; blocks of vectors go through the
    factor's blocked application in one pass."""

    def __init__(self, inner: Preconditioner, scale: FloatArray) -> None:
        self.inner = inner
        self.scale = scale
        super().__init__(np.dtype(np.float64), inner.shape)

    def _matvec(self, x: npt.ArrayLike) -> FloatArray:
        v = np.asarray(x, dtype=np.float64).reshape(-1)
        out: FloatArray = self.scale * self.inner.matvec(self.scale * v)
        return out

    _rmatvec = _matvec

    def _matmat(self, X: npt.ArrayLike) -> FloatArray:
        s = self.scale[:, None]
        out: FloatArray = s * self.inner.matmat(s * np.asarray(X, dtype=np.float64))
        return out

    _rmatmat = _matmat

    def _adjoint(self) -> ScaledPreconditioner:
        return self

    _transpose = _adjoint

    def __repr__(self) -> str:
        n = self.shape[0]
        return f"<{n}x{n} scaled morvane.Preconditioner>"


def normalized_laplacian_preconditioner(
    graph: Any,
    shift: float = 1e-5,
    *,
    weights_are: str | None = None,
    weight: str | None = "weight",
    config: Config | None = None,
    threads: int | None = 1,
    symmetry_rtol: float = SYMMETRY_RTOL,
) -> LinearOperator:
    """An approximate inverse of N + shift I, for the normalized Laplacian N = I - D^-1/2 W D^-1/2.

    N is the matrix of spectral embedding and clustering (scikit-learn's spectral_embedding,
    scipy's ``laplacian(normed=True)``); its smallest eigenpairs are what
    ``scipy.sparse.linalg.lobpcg`` finds with this operator as ``M``. N is not diagonally
    dominant, but N + s I = D^-1/2 (L + s D) D^-1/2 with L + s D an SDDM matrix: the operator
    is D^1/2 Z D^1/2 for the factor Z of L + s D, symmetric positive definite for shift > 0.

    Parameters
    ----------
    graph : networkx graph, scipy.sparse matrix or numpy.ndarray
        A networkx graph, or the graph Laplacian L = D - W (an adjacency matrix goes through
        `laplacian` first). D is the diagonal of L; vertices without edges count as degree 1.
    shift : float, default 1e-5
        A small shift, well below the eigenvalues that embeddings look for, keeps the operator
        close to the inverse on them; 0 gives an operator that is singular along D^1/2 1, N's
        null vector, which LOBPCG then cannot find through the preconditioner.
    weights_are, weight
        As in `laplacian`, for a networkx graph.
    config : Config, optional
        As in `Preconditioner`.
    threads : int or None, default 1
        As in `Preconditioner`.
    symmetry_rtol : float, default 1e-10
        Mirrored entries of a matrix equal up to this relative difference are averaged (see
        `factorize`).

    Returns
    -------
    scipy.sparse.linalg.LinearOperator
        The approximate inverse of N + shift I.

    Raises
    ------
    TypeError, ValueError
        Naming the argument: a graph as `laplacian` refuses it, a matrix that is not a
        Laplacian, a negative or non-finite shift.

    See Also
    --------
    spectral_embedding : scikit-learn's spectral embedding with this operator inside.
    shifted_laplacian_preconditioner : L + shift D itself.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, morvane
    >>> from scipy.sparse.linalg import lobpcg
    >>> grid = np.arange(2_500).reshape(50, 50)        # a 50 x 50 grid graph
    >>> edges = np.vstack([np.column_stack([grid[:, :-1].ravel(), grid[:, 1:].ravel()]),
    ...                    np.column_stack([grid[:-1].ravel(), grid[1:].ravel()])])
    >>> L = morvane.laplacian(edges)
    >>> d = L.diagonal()
    >>> N = sp.diags_array(d**-0.5) @ L @ sp.diags_array(d**-0.5)
    >>> M = morvane.normalized_laplacian_preconditioner(L)
    >>> X = np.random.default_rng(0).standard_normal((2_500, 3))
    >>> values, vectors = lobpcg(N, X, M=M, largest=False, tol=1e-6, maxiter=100)
    >>> np.round(np.sort(values), 6) + 0.0
    array([0.      , 0.001017, 0.001017])
    """
    shift = non_negative_real(shift, "shift")
    L, _ = as_graph(graph, weights_are=weights_are, weight=weight, symmetry_rtol=symmetry_rtol)
    d = _degrees(L)
    # L + s D: the diagonal of L grows by s d (vertices without edges: by s alone).
    inner = Preconditioner(_plus_diagonal(L, shift * d), config, threads=threads)
    return ScaledPreconditioner(inner, np.sqrt(d))


def shifted_laplacian_preconditioner(
    graph: Any,
    shift: float,
    *,
    shift_by: str = "degree",
    weights_are: str | None = None,
    weight: str | None = "weight",
    config: Config | None = None,
    threads: int | None = 1,
    symmetry_rtol: float = SYMMETRY_RTOL,
) -> Preconditioner:
    """An approximate inverse of L + shift D (shift_by="degree") or L + shift I ("identity").

    Both are SDDM for shift > 0 (diagonal excess shift d_i or shift on every row); they appear
    in generalized eigenproblems L x = lambda D x solved with a shift, in heat-kernel and
    diffusion steps (I + t L) and in regularized graph problems.

    Parameters
    ----------
    graph : networkx graph, scipy.sparse matrix or numpy.ndarray
        A networkx graph, or the graph Laplacian L.
    shift : float
        0 factors L itself (singular: the operator returns the zero-mean solution on every
        connected component). That serves linear systems but not eigenproblems: it is blind to
        the constant vector, and LOBPCG preconditioned by it finds the eigenvalue 0 only if its
        start vectors hold that vector already; give eigensolvers a positive shift, well below
        the eigenvalues wanted.
    shift_by : {"degree", "identity"}, default "degree"
        D is L's diagonal, or the identity.
    weights_are, weight
        As in `laplacian`, for a networkx graph.
    config : Config, optional
        As in `Preconditioner`.
    threads : int or None, default 1
        As in `Preconditioner`.
    symmetry_rtol : float, default 1e-10
        Mirrored entries of a matrix equal up to this relative difference are averaged (see
        `factorize`).

    Returns
    -------
    Preconditioner
        The approximate inverse, a SciPy ``LinearOperator``.

    Raises
    ------
    TypeError, ValueError
        Naming the argument: a graph as `laplacian` refuses it, a matrix that is not a
        Laplacian, a negative or non-finite shift, an unknown shift_by.

    See Also
    --------
    normalized_laplacian_preconditioner : for the normalized Laplacian.

    Examples
    --------
    >>> import numpy as np, morvane
    >>> L = morvane.laplacian(np.array([[0, 1], [1, 2]]))
    >>> M = morvane.shifted_laplacian_preconditioner(L, 0.5, shift_by="identity")
    >>> A = L + 0.5 * np.eye(3)
    >>> bool(np.allclose(A @ (M @ np.ones(3)), np.ones(3)))
    True
    """
    shift = non_negative_real(shift, "shift")
    if not isinstance(shift_by, str) or shift_by not in SHIFT_BY:
        raise ValueError(f"shift_by must be 'degree' or 'identity', got {shift_by!r}")
    L, _ = as_graph(graph, weights_are=weights_are, weight=weight, symmetry_rtol=symmetry_rtol)
    d = np.asarray(L.diagonal(), dtype=np.float64) if shift_by == "degree" else np.ones(L.shape[0])
    return Preconditioner(_plus_diagonal(L, shift * d) if shift else L, config, threads=threads)
