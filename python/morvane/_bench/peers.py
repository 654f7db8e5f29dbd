"""The solvers the benchmark compares, each held to the same stopping rule.

The rule is ||b - A x|| <= RTOL ||b|| for the true residual: the iterative solvers all run scipy's
conjugate gradient through `conjugate_gradient`. Peers run only where their package is installed:
PyAMG (smoothed aggregation as the preconditioner of conjugate gradient), CHOLMOD through
scikit-sparse (a direct factorization; one vertex of every singular component is grounded), and
scipy's conjugate gradient with the Jacobi preconditioner. morvane runs through `morvane.solve`,
as a user would call it, with its default configuration and with split edges (`Config(split=2)`).
"""

from __future__ import annotations

import time
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import scipy.sparse as sp

from _morvane import Config

from .._display import optional
from .._factorization import Factorization
from .._input import remove_means, singular_components
from .._preconditioner import jacobi
from .._solve import FloatArray, conjugate_gradient, solve

PEERS = ("morvane", "morvane-split", "pyamg", "cholmod", "jacobi")
LABELS = {
    "morvane": "morvane",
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


def _run_morvane(A: sp.csr_array, B: FloatArray, split: int | None) -> PeerResult:
    config = Config(split=split) if split is not None else None
    result = solve(A, B, rtol=RTOL, maxiter=MAXITER, config=config)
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


def _run_pyamg(A: sp.csr_array, B: FloatArray) -> PeerResult:
    import pyamg

    matrix = sp.csr_matrix(A)
    return _preconditioned_cg(matrix, B, lambda: pyamg.smoothed_aggregation_solver(matrix).aspreconditioner(cycle="V"))


def _run_cholmod(A: sp.csr_array, B: FloatArray) -> PeerResult:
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


def _run_jacobi(A: sp.csr_array, B: FloatArray) -> PeerResult:
    return _preconditioned_cg(A, B, lambda: jacobi(A))


RUNNERS: dict[str, Callable[[sp.csr_array, FloatArray], PeerResult]] = {
    "morvane": lambda A, b: _run_morvane(A, b, None),
    "morvane-split": lambda A, b: _run_morvane(A, b, 2),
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
