"""The factor as a scipy linear operator, for scipy's and other Krylov solvers; the route from a
CSR matrix to its factor, and the Jacobi preconditioner the tool and the benchmark compare with."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp
from scipy.sparse.linalg import LinearOperator

from _morvane import Config, Factor, factorize, factorize_raw

from ._input import Csr, as_csr

_INDEX_32 = (np.dtype(np.int32), np.dtype(np.uint32))


def factorize_csr(csr: Csr, config: Config | None) -> Factor:
    """The factor of a CSR matrix with float64 values, as from `factorize`.

    scipy stores the indices of all but huge matrices as int32: viewed as uint32 they go to
    `factorize_raw` without the copies and range checks of `factorize`, about a tenth of the
    factorization time on a 2-D grid. Negative indices, which viewing would turn into huge
    ones, and any other layout take the converting path, which reports them plainly.
    """
    arrays = (csr.indptr, csr.indices)
    if (
        all(a.dtype in _INDEX_32 and a.flags.c_contiguous for a in arrays)
        and csr.data.flags.c_contiguous
        and all(a.size == 0 or a.min() >= 0 for a in arrays)
    ):
        return factorize_raw(csr.indptr.view(np.uint32), csr.indices.view(np.uint32), csr.data, csr.shape[0], config)
    return factorize(csr, config)


def jacobi(A: Any) -> sp.dia_array:
    """diag(A)^-1 as a sparse matrix, the peer preconditioner of the tool and the benchmark
    (1 where the diagonal is not positive, so that it stays defined)."""
    d = A.diagonal()
    return sp.diags_array(np.divide(1.0, d, out=np.ones_like(d), where=d > 0))


class Preconditioner(LinearOperator):
    """Approximate inverse of an SDDM or Laplacian matrix, as a `LinearOperator`.

    `Preconditioner(A, config)` factors A with `morvane.factorize`; `Preconditioner(factor)` wraps
    a factor made earlier. Pass it as `M=` to `scipy.sparse.linalg.cg` or `minres`. The operator
    is symmetric positive semidefinite, so `rmatvec` and `matvec` agree and the adjoint is the
    operator itself. On a connected component of A that reaches no diagonal excess (a singular
    Laplacian block) it returns the zero-mean solution for the right-hand side with its mean
    removed.
    """

    factor: Factor

    def __init__(self, A: Any, config: Config | None = None) -> None:
        if isinstance(A, Factor):
            if config is not None:
                raise TypeError("config applies to factoring a matrix; a Factor is already factored")
            self.factor = A
        else:
            self.factor = factorize_csr(as_csr(A), config)
        super().__init__(np.dtype(np.float64), self.factor.shape)

    @classmethod
    def from_factor(cls, factor: Factor) -> Preconditioner:
        """Wrap a factor made earlier by `morvane.factorize` or `morvane.factorize_raw`."""
        if not isinstance(factor, Factor):
            raise TypeError(f"factor must be a morvane.Factor, got {type(factor).__qualname__}")
        return cls(factor)

    def _matvec(self, x: npt.ArrayLike) -> npt.NDArray[np.float64]:
        # LinearOperator hands over (N,) or (N, 1) arrays of any dtype; the factor takes
        # contiguous 1-D float64 only.
        return self.factor.solve(np.ascontiguousarray(x, dtype=np.float64).reshape(-1))

    _rmatvec = _matvec

    def _matmat(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        # Fortran order makes every column contiguous, so each goes to the factor without a copy
        # and lands straight in its place in the one output array.
        X = np.asarray(X, dtype=np.float64, order="F")
        out = np.empty((self.shape[0], X.shape[1]), dtype=np.float64, order="F")
        for j in range(X.shape[1]):
            self.factor.solve_into(X[:, j], out[:, j])
        return out

    _rmatmat = _matmat

    def _adjoint(self) -> Preconditioner:
        return self

    _transpose = _adjoint

    def __repr__(self) -> str:
        n = self.shape[0]
        return f"<{n}x{n} morvane.Preconditioner, {self.factor.n_steps} elimination steps>"
