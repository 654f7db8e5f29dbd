"""`morvane.solve`: factor once, then preconditioned conjugate gradient for each right-hand side."""

from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
from scipy.sparse.linalg import cg

from _morvane import Config

from ._factorization import Factorization
from ._input import as_csr, as_rhs, check_settings, remove_means
from ._preconditioner import Preconditioner

FloatArray = npt.NDArray[np.float64]


@dataclass(frozen=True, eq=False, repr=False)
class SolveResult:
    """What `solve` found. Per-column fields have one entry per right-hand side (one for a vector b).

    residuals are the true relative residuals ||b' - A x|| / ||b'||, where b' is the right-hand
    side that was solved: b itself, or b with its mean removed on every singular component.
    rhs_removed is ||b - b'|| / ||b|| per column, zero when b was already consistent; x has zero
    mean on every singular component.
    """

    x: FloatArray
    iterations: npt.NDArray[np.int64]
    residuals: FloatArray
    converged: npt.NDArray[np.bool_]
    factor_time: float
    solve_time: float
    singular_components: int
    rhs_removed: FloatArray
    factor: Factorization

    def __repr__(self) -> str:
        lines = [
            f"SolveResult(n={self.x.shape[0]}, rhs={self.iterations.size}, "
            f"iterations={self.iterations.tolist()}, max residual={self.residuals.max(initial=0.0):.3g}, "
            f"factor {self.factor_time:.3g} s, solve {self.solve_time:.3g} s)"
        ]
        if not self.converged.all():
            lines.append(f"  not converged: columns {np.flatnonzero(~self.converged).tolist()}")
        if self.singular_components:
            lines.append(
                f"  {self.singular_components} singular component(s): mean removed from b "
                f"(largest relative change {self.rhs_removed.max(initial=0.0):.3g}), x has zero mean there"
            )
        return "\n".join(lines)


# Restarts allowed when scipy's recurrence says it converged but the true residual disagrees.
_RESTARTS = 3


def conjugate_gradient(
    A: Any,
    b: FloatArray,
    M: Any,
    *,
    rtol: float,
    atol: float = 0.0,
    maxiter: int | None = None,
    callback: Callable[[FloatArray], object] | None = None,
) -> tuple[FloatArray, int, bool]:
    """scipy's cg, held to the true residual: returns (x, iterations, ||b - A x|| <= max(rtol ||b||, atol)).

    cg stops on the residual of its recurrence, which drifts from b - A x by rounding; on badly
    conditioned matrices the true residual can end above the tolerance. Then cg is restarted
    from x, which recomputes the residual, until the true one passes or the budget is spent.
    """
    target = max(rtol * float(np.linalg.norm(b)), atol)
    limit = 10 * b.shape[0] if maxiter is None else maxiter
    iterations = 0

    def counted(xk: FloatArray) -> None:
        nonlocal iterations
        iterations += 1
        if callback is not None:
            callback(xk)

    x: FloatArray | None = None
    for _ in range(1 + _RESTARTS):
        x, info = cg(A, b, x0=x, rtol=rtol, atol=atol, maxiter=limit - iterations, M=M, callback=counted)
        if info != 0:
            return x, iterations, False
        if float(np.linalg.norm(b - A @ x)) <= target:
            return x, iterations, True
        # scipy takes maxiter=0 for success, so an exhausted budget must stop here.
        if iterations >= limit:
            break
    assert x is not None
    return x, iterations, False


def singular_labels(factor: Factorization) -> tuple[int, npt.NDArray[np.intp]]:
    """The singular components as the factorization found them: (count, label), label[i] the
    index of the singular component that holds row i, or -1 for rows of the grounded block.

    Every component that reaches diagonal excess sits in the one block with the ground vertex;
    every other component is a block of its own, on which A is a singular Laplacian.
    """
    singular = ~factor.grounded
    count = int(singular.sum())
    if count == 0:
        return 0, np.empty(0, dtype=np.intp)
    renumber = np.full(singular.size, -1, dtype=np.intp)
    renumber[singular] = np.arange(count)
    return count, renumber[factor.components]


def solve(
    A: Any,
    b: npt.ArrayLike,
    *,
    rtol: float = 1e-8,
    atol: float = 0.0,
    maxiter: int | None = None,
    config: Config | None = None,
    callback: Callable[[FloatArray], object] | None = None,
) -> SolveResult:
    """Solve A x = b for an SDDM or graph Laplacian matrix A.

    A is factored once by morvane's engine (the factor of `morvane.factorize(A, config)`, bit for
    bit); then scipy's conjugate gradient,
    preconditioned by the factor, runs on each column of b (b of shape (n,) or (n, k)) until
    the true residual meets ||b - A x|| <= max(rtol * ||b||, atol). On a connected component of A without diagonal
    excess the Laplacian is singular: there the mean of b is removed first (reported in
    `rhs_removed`) and x comes back with zero mean. `callback(xk)` is called after every
    iteration with the current iterate of the column being solved. `maxiter` limits the
    iterations of each column (default 10 n); a column that stops short is reported in
    `converged`, not raised. Returns a `SolveResult`.

    Raises TypeError for an argument of the wrong type, ValueError for a value out of range
    (including rtol and atol that no residual can meet: both 0, or below machine precision) or
    a matrix that is not SDDM, and MemoryError, before factoring, when the factorization's
    estimated peak is more than the machine has available.
    """
    csr = as_csr(A)
    n = csr.shape[0]
    rhs = as_rhs(b, n)
    rtol, atol, maxiter = check_settings(rtol, atol, maxiter, callback, rhs)
    k = 1 if rhs.ndim == 1 else rhs.shape[1]
    columns = rhs.reshape(n, k, order="F")

    start = time.perf_counter()
    factor = Factorization.of_csr(csr, config, stacklevel=2)
    factor_time = time.perf_counter() - start

    start = time.perf_counter()
    count, label = singular_labels(factor)
    norms = np.linalg.norm(columns, axis=0)
    removed = np.zeros(k)
    if count:
        for j in range(k):
            removed[j] = remove_means(columns[:, j], label, count)
    rhs_removed = np.divide(removed, norms, out=np.zeros(k), where=norms > 0)
    solved_norms = np.linalg.norm(columns, axis=0)

    M = Preconditioner.from_factor(factor)
    x = np.zeros((n, k), order="F")
    iterations = np.zeros(k, dtype=np.int64)
    converged = np.ones(k, dtype=bool)
    for j in range(k):
        if solved_norms[j] == 0:
            continue
        x[:, j], iterations[j], converged[j] = conjugate_gradient(
            csr, columns[:, j], M, rtol=rtol, atol=atol, maxiter=maxiter, callback=callback
        )
        if count:
            remove_means(x[:, j], label, count)
    solve_time = time.perf_counter() - start

    residual_norms = np.linalg.norm(columns - csr @ x, axis=0)
    residuals = np.divide(residual_norms, solved_norms, out=np.zeros(k), where=solved_norms > 0)
    return SolveResult(
        x=x.reshape(rhs.shape, order="F"),
        iterations=iterations,
        residuals=residuals,
        converged=converged,
        factor_time=factor_time,
        solve_time=solve_time,
        singular_components=count,
        rhs_removed=rhs_removed,
        factor=factor,
    )
