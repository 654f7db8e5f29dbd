"""The solvers the benchmark compares, each held to the same stopping rule.

The rule is ||b - A x|| <= RTOL ||b|| for the true residual: the iterative solvers all run scipy's
conjugate gradient through `conjugate_gradient`. Peers run only where their package is installed:
PyAMG (smoothed aggregation as the preconditioner of conjugate gradient), CHOLMOD through
scikit-sparse (a direct factorization; one vertex of every singular component is grounded), and
scipy's conjugate gradient with the Jacobi preconditioner. morvane runs through `morvane.solve`,
as a user would call it: with its defaults (method="auto"), with method="factor", and with the
factor of split edges (`Config(split=2)`).
"""

from __future__ import annotations

import time
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import scipy.sparse as sp
from scipy.sparse.linalg import cg

from _morvane import Config

from .._display import optional
from .._factorization import Factorization
from .._input import remove_means, singular_components
from .._preconditioner import jacobi
from .._solve import FloatArray, solve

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



PEERS = ("morvane", "morvane-factor", "morvane-split", "pyamg", "cholmod", "jacobi")
LABELS = {
    "morvane": "morvane",
    "morvane-factor": "morvane factor",
    "morvane-split": "morvane split=2",
    "pyamg": "PyAMG SA + CG",
    "cholmod": "CHOLMOD",
    "jacobi": "Jacobi + CG",
}
RTOL = 1e-8
# Jacobi-preconditioned CG needs thousands of iterations on the larger grids, and some solvers
# stall on the high-contrast grid: a CG run past this stops and is reported as not converged,
# with the residual it reached.
MAXITER = 5000


# A peer gets A and the right-hand sides as an (n, k) array and returns (setup seconds, solve
# seconds, the most iterations any column took or None for a direct solver, x of b's shape,
# whether every column converged, and the morvane factor when there is one).
PeerResult = tuple[float, float, int | None, FloatArray, bool, Factorization | None]


def _run_morvane(A: sp.csr_array, B: FloatArray, threads: int, split: int | None, method: str) -> PeerResult:
    config = Config(split=split) if split is not None else None
    result = solve(A, B, rtol=RTOL, maxiter=MAXITER, config=config, method=method, threads=threads)
    return (
        result.factor_time,
        result.solve_time,
        int(result.iterations.max()),
        result.x,
        bool(result.converged.all()),
        result.factor,
    )


def _preconditioned_cg(A: Any, B: FloatArray, build: Callable[[], Any]) -> PeerResult:
    """Conjugate gradient preconditioned by what `build()` returns, column after column;
    building it is the setup."""
    start = time.perf_counter()
    M = build()
    setup = time.perf_counter() - start
    start = time.perf_counter()
    X = np.zeros_like(B)
    most, converged = 0, True
    for j in range(B.shape[1]):
        X[:, j], iterations, ok = conjugate_gradient(A, B[:, j], M, rtol=RTOL, maxiter=MAXITER)
        most, converged = max(most, iterations), converged and ok
    return setup, time.perf_counter() - start, most, X, converged, None


def _run_pyamg(A: sp.csr_array, B: FloatArray, threads: int) -> PeerResult:
    import pyamg

    matrix = sp.csr_matrix(A)
    return _preconditioned_cg(matrix, B, lambda: pyamg.smoothed_aggregation_solver(matrix).aspreconditioner(cycle="V"))


def _run_cholmod(A: sp.csr_array, B: FloatArray, threads: int) -> PeerResult:
    from sksparse.cholmod import cholesky

    # Grounding a singular component is part of what a CHOLMOD user must do, as finding the
    # components is part of morvane.solve.
    start = time.perf_counter()
    count, label = singular_components(A)
    keep = np.ones(A.shape[0], dtype=bool)
    if count:
        _, first = np.unique(label, return_index=True)
        keep[first[label[first] >= 0]] = False
    reduced = sp.csc_matrix(A[keep][:, keep])
    factor = cholesky(reduced)
    setup = time.perf_counter() - start
    start = time.perf_counter()
    X = np.zeros_like(B)
    X[keep] = factor(B[keep])
    if count:
        for j in range(B.shape[1]):
            remove_means(X[:, j], label, count)
    return setup, time.perf_counter() - start, None, X, True, None


def _run_jacobi(A: sp.csr_array, B: FloatArray, threads: int) -> PeerResult:
    return _preconditioned_cg(A, B, lambda: jacobi(A))


# Every runner takes A, the right-hand sides and the threads morvane may use (scipy's kernels,
# under PyAMG, CHOLMOD's peer and Jacobi's, run on one thread whatever it says).
RUNNERS: dict[str, Callable[[sp.csr_array, FloatArray, int], PeerResult]] = {
    "morvane": lambda A, b, t: _run_morvane(A, b, t, None, "auto"),
    "morvane-factor": lambda A, b, t: _run_morvane(A, b, t, None, "factor"),
    "morvane-split": lambda A, b, t: _run_morvane(A, b, t, 2, "factor"),
    "pyamg": _run_pyamg,
    "cholmod": _run_cholmod,
    "jacobi": _run_jacobi,
}

REQUIRES = {"pyamg": ("pyamg", "pyamg"), "cholmod": ("sksparse.cholmod", "scikit-sparse")}


def available(peers: Sequence[str]) -> tuple[list[str], dict[str, str]]:
    chosen, missing = [], {}
    for peer in peers:
        module, package = REQUIRES.get(peer, (None, None))
        if module is not None and optional(module) is None:
            missing[peer] = f"{package} is not installed"
        else:
            chosen.append(peer)
    return chosen, missing
