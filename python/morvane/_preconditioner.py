"""The factor as a scipy linear operator, for scipy's and other Krylov solvers, and the Jacobi
preconditioner the tool and the benchmark compare with."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp
from scipy.sparse.linalg import LinearOperator

from _morvane import Config, Factor

from ._factorization import Factorization, resolve_threads
from ._input import as_csr
from ._ordering import check_reorder, permuted, rcm, wanted
from ._partition import PartitionedFactorization, check_parts


def jacobi(A: Any) -> sp.dia_array:
    """diag(A)^-1 as a sparse matrix, the peer preconditioner of the tool and the benchmark
    (1 where the diagonal is not positive, so that it stays defined)."""
    d = A.diagonal()
    return sp.diags_array(np.divide(1.0, d, out=np.ones_like(d), where=d > 0))


class Preconditioner(LinearOperator):
    """Approximate inverse of an SDDM or Laplacian matrix, as a `LinearOperator`.

    `Preconditioner(A, config)` factors A with morvane's engine (the same factor as
    `morvane.factorize(A, config)`, bit for bit); `Preconditioner(factor)` wraps a
    `Factorization` made earlier, or a `morvane.Factor`. Pass it as `M=` to
    `scipy.sparse.linalg.cg` or `minres`. `matmat` applies the factor to all columns in one pass
    over it. The operator is symmetric positive semidefinite, so `rmatvec` and `matvec` agree
    and the adjoint is the operator itself. On a connected component of A that reaches no
    diagonal excess (a singular Laplacian block) it returns the zero-mean solution for the
    right-hand side with its mean removed. Built from a matrix or a `Factorization`, it pickles
    and copies. threads: for the factorization (the independent blocks of a disconnected
    matrix) and the application (the columns of `matmat`, and the blocks for one vector); None
    for every core the process may use; the results are the same bit for bit for any number.
    The default, 1, suits a preconditioner called from a solver that runs threads of its own.
    reorder: "none" (the default) factors A as numbered; "rcm" factors A renumbered by reverse
    Cuthill-McKee, and "auto" does so when A's numbering scatters neighbours (see
    `morvane.solve`); the operator still takes and returns vectors in A's numbering.
    Factoring raises MemoryError, before it allocates, when its estimated peak is more than the
    machine has available.

    parts: 1 (the default) for the ordinary factor; k >= 2 (at most the number of rows) splits
    the rows into k parts (contiguous ranges of rows when they cut at most 2% of the rows,
    otherwise METIS's, from the `partition` extra), eliminates the parts' interiors in
    parallel and the interface between them after: `factor` is then a
    `PartitionedFactorization`, whose application also runs the parts in parallel.

    >>> import numpy as np, morvane
    >>> from morvane import problems
    >>> from scipy.sparse.linalg import cg
    >>> A = problems.make("grid2d", 10_000).A
    >>> b = np.ones(A.shape[0])
    >>> x, info = cg(A, b, rtol=1e-8, M=morvane.Preconditioner(A))
    >>> info
    0
    """

    factor: Factorization | PartitionedFactorization | Factor

    def __init__(
        self,
        A: Any,
        config: Config | None = None,
        *,
        threads: int | None = 1,
        reorder: str = "none",
        parts: int = 1,
    ) -> None:
        self.threads = resolve_threads(threads)
        reorder = check_reorder(reorder)
        if isinstance(A, (Factorization, PartitionedFactorization, Factor)):
            if config is not None:
                raise TypeError("config applies to factoring a matrix; a factor is already factored")
            if reorder != "none":
                raise TypeError("reorder applies to factoring a matrix; a factor is already factored")
            if isinstance(parts, bool) or parts != 1:
                raise TypeError("parts applies to factoring a matrix; a factor is already factored")
            self.factor = A
        else:
            csr = as_csr(A)
            count = check_parts(parts, csr.shape[0])
            if count > 1:
                self.factor = PartitionedFactorization.of_csr(csr, config, count, threads=self.threads)
            elif wanted(csr, reorder):
                order = rcm(csr)
                self.factor = Factorization.of_csr(
                    permuted(csr, order), config, threads=self.threads, stacklevel=2, order=order
                )
            else:
                self.factor = Factorization.of_csr(csr, config, threads=self.threads, stacklevel=2)
        super().__init__(np.dtype(np.float64), self.factor.shape)

    @classmethod
    def from_factor(cls, factor: Factorization | PartitionedFactorization | Factor) -> Preconditioner:
        """Wrap a `Factorization` or `PartitionedFactorization`, or a factor made by
        `morvane.factorize` or `morvane.factorize_raw`."""
        if not isinstance(factor, (Factorization, PartitionedFactorization, Factor)):
            raise TypeError(f"factor must be a morvane.Factorization or morvane.Factor, got {type(factor).__qualname__}")
        return cls(factor)

    def _matvec(self, x: npt.ArrayLike) -> npt.NDArray[np.float64]:
        # LinearOperator hands over (N,) or (N, 1) arrays of any dtype.
        v = np.asarray(x)
        N = self.shape[0]
        if v.size != N:
            raise ValueError(f"x has {v.size} entries but the preconditioner is {N} x {N}")
        v = v.reshape(N)
        if isinstance(self.factor, (Factorization, PartitionedFactorization)):
            return self.factor.apply(v, threads=self.threads)
        return self.factor.solve(np.ascontiguousarray(v, dtype=np.float64))

    _rmatvec = _matvec

    def _matmat(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        X = np.asarray(X)
        N = self.shape[0]
        if X.ndim != 2 or X.shape[0] != N:
            raise ValueError(f"X must have shape ({N}, k), got {X.shape}")
        if isinstance(self.factor, (Factorization, PartitionedFactorization)):
            return self.factor.apply(X, threads=self.threads)
        # A morvane.Factor applies one contiguous column at a time: Fortran order makes every
        # column contiguous and lets each land straight in its place in the one output array.
        X = np.asarray(X, dtype=np.float64, order="F")
        out = np.empty((N, X.shape[1]), dtype=np.float64, order="F")
        for j in range(X.shape[1]):
            self.factor.solve_into(X[:, j], out[:, j])
        return out

    _rmatmat = _matmat

    def _adjoint(self) -> Preconditioner:
        return self

    _transpose = _adjoint

    def __reduce__(self) -> tuple[Any, tuple[Any]]:
        if not isinstance(self.factor, (Factorization, PartitionedFactorization)):
            raise TypeError(
                "a Preconditioner of a morvane.Factor cannot be pickled; build it from the matrix "
                "(Preconditioner(A)) to get one that can"
            )
        return (_rebuild, (self.factor, self.threads))

    def __repr__(self) -> str:
        n = self.shape[0]
        return f"<{n}x{n} morvane.Preconditioner, {self.factor.n_steps} elimination steps>"


def _rebuild(factor: Factorization | PartitionedFactorization, threads: int) -> Preconditioner:
    return Preconditioner(factor, threads=threads)
