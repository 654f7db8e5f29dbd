"""The factor as a scipy linear operator, for scipy's and other Krylov solvers, and the Jacobi
preconditioner the tool and the benchmark compare with."""

from __future__ import annotations

from typing import Any, Literal

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp
from scipy.sparse.linalg import LinearOperator

import _morvane

from ._config import Config
from ._factorization import Factorization, Precision, Reorder, make_factorization
from ._input import SYMMETRY_RTOL
from ._threads import resolve_threads


def jacobi(A: Any) -> sp.dia_array:
    """diag(A)^-1 as a sparse matrix, the peer preconditioner of the tool and the benchmark
    (1 where the diagonal is not positive, so that it stays defined)."""
    d = A.diagonal()
    return sp.diags_array(np.divide(1.0, d, out=np.ones_like(d), where=d > 0))


class Preconditioner(LinearOperator):
    """The approximate inverse of an SDDM or graph Laplacian matrix as a SciPy ``LinearOperator``.

    Pass it as ``M=`` to `scipy.sparse.linalg.cg`, ``minres`` or ``lobpcg``. It holds a
    `Factorization` (``factor``): made here from A, or one made earlier. The operator is
    symmetric positive semidefinite, so ``rmatvec`` and ``matvec`` agree and the adjoint is the
    operator itself. ``matmat`` applies the factor to all columns in one pass over it.

    Parameters
    ----------
    A : scipy.sparse matrix, numpy.ndarray or Factorization
        The matrix to factor (see `factorize`), or a factorization to wrap.
    config : Config, optional
        Seed, split edges and backend of the factor; only with a matrix.
    threads : int or None, default 1
        Threads for the factorization and every application; None for every core the process
        may use. The default, 1, suits a preconditioner called from a solver that runs threads
        of its own. Results are the same bit for bit for any number.
    reorder : {"none", "rcm", "auto"}, default "none"
        Renumbering of A for locality (see `factorize`); only with a matrix.
    parts : int or "auto", default 1
        Parts of a partitioned factor, or "auto" for the matrix to choose them (see
        `factorize`); only with a matrix. The default is the ordinary factor, unlike
        `factorize`'s "auto": with the default of one thread per application two parts
        cost time instead of saving it.
    symmetry_rtol : float, default 1e-10
        How far mirrored entries may differ by rounding (see `factorize`); only with a matrix.
    precision : {"single", "double"}, default "single"
        How the factor stores its values (see `factorize`); only with a matrix (or the
        factorization's own).

    Attributes
    ----------
    factor : Factorization
        The factor it applies.
    threads : int
        Threads of every application.

    Raises
    ------
    TypeError, ValueError, MemoryError
        As `factorize` raises them; TypeError also for ``config``, ``reorder``, ``parts``,
        ``symmetry_rtol`` or ``precision`` given with a factorization.

    See Also
    --------
    factorize, Factorization

    Notes
    -----
    On a connected component of A without diagonal excess (a singular Laplacian block) the
    operator returns the zero-mean solution for the right-hand side with its mean removed: it
    is singular there too. Eigen-solvers that need the bottom of the spectrum want
    `shifted_laplacian_preconditioner` instead.

    Examples
    --------
    >>> import numpy as np, morvane
    >>> from morvane import problems
    >>> from scipy.sparse.linalg import cg
    >>> A = problems.make("grid2d", 10_000).A
    >>> b = np.ones(A.shape[0])
    >>> x, info = cg(A, b, rtol=1e-8, M=morvane.Preconditioner(A))
    >>> info
    0
    """

    factor: Factorization

    def __init__(
        self,
        A: Any,
        config: Config | _morvane.Config | None = None,
        *,
        threads: int | None = 1,
        reorder: Reorder = "none",
        parts: int | Literal["auto"] = 1,
        symmetry_rtol: float = SYMMETRY_RTOL,
        precision: Precision = "single",
    ) -> None:
        self.threads = resolve_threads(threads)
        if isinstance(A, Factorization):
            if symmetry_rtol != SYMMETRY_RTOL:
                raise TypeError("symmetry_rtol applies to factoring a matrix; a factorization is already factored")
            if config is not None:
                raise TypeError("config applies to factoring a matrix; a factorization is already factored")
            if reorder != "none":
                raise TypeError("reorder applies to factoring a matrix; a factorization is already factored")
            if isinstance(parts, bool) or parts != 1:
                raise TypeError("parts applies to factoring a matrix; a factorization is already factored")
            if precision not in ("single", A.precision):
                raise TypeError("precision applies to factoring a matrix; a factorization is already factored")
            self.factor = A
        else:
            self.factor = make_factorization(
                A, config, parts, self.threads, reorder, None, symmetry_rtol, stacklevel=2, precision=precision
            )
        super().__init__(np.dtype(np.float64), self.factor.shape)

    def _matvec(self, x: npt.ArrayLike) -> npt.NDArray[np.float64]:
        # LinearOperator hands over (N,) or (N, 1) arrays of any dtype.
        v = np.asarray(x)
        N = self.shape[0]
        if v.size != N:
            raise ValueError(f"x has {v.size} entries but the preconditioner is {N} x {N}")
        return self.factor.apply(v.reshape(N), threads=self.threads)

    _rmatvec = _matvec

    def _matmat(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        X = np.asarray(X)
        N = self.shape[0]
        if X.ndim != 2 or X.shape[0] != N:
            raise ValueError(f"X must have shape ({N}, k), got {X.shape}")
        return self.factor.apply(X, threads=self.threads)

    _rmatmat = _matmat

    def _adjoint(self) -> Preconditioner:
        return self

    _transpose = _adjoint

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        return (_rebuild, (self.factor, self.threads))

    def __repr__(self) -> str:
        n = self.shape[0]
        return f"<{n}x{n} morvane.Preconditioner, {self.factor.n_steps:,} elimination steps>"


def _rebuild(factor: Factorization, threads: int) -> Preconditioner:
    return Preconditioner(factor, threads=threads)
