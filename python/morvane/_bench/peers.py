"""The solvers the benchmark compares, each held to the same stopping rule.

The rule is ||b - A x|| <= RTOL ||b|| for the true residual: the iterative solvers all run scipy's
conjugate gradient through `conjugate_gradient`. Peers run only where their package is installed:
PyAMG (smoothed aggregation as the preconditioner of conjugate gradient), CHOLMOD through
scikit-sparse (a direct factorization; one vertex of every singular component is grounded), and
scipy's conjugate gradient with the Jacobi preconditioner. morvane runs through `morvane.solve`,
as a user would call it: with its defaults (method="auto"), with method="factor", and with the
factor of split edges (`Config(split=2)`). hypre's BoomerAMG and PETSc's GAMG run as
preconditioners of PETSc's conjugate gradient through petsc4py, on one rank, in a process of the
MPI environment that scripts/mpi_env.sh makes (`petsc_peer.py`), held to the same rule.
"""

from __future__ import annotations

import ctypes
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np
import scipy.sparse as sp
from scipy.sparse.linalg import cg

from .._config import Config

from .._display import optional
from .._factorization import Factorization
from .._input import remove_means, singular_components
from .._memory import available_bytes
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



PEERS = ("morvane", "morvane-factor", "morvane-single", "morvane-split", "pyamg", "cholmod", "jacobi", "hypre", "gamg")
LABELS = {
    "morvane": "morvane",
    "morvane-factor": "morvane factor",
    "morvane-single": "morvane factor, single",
    "morvane-split": "morvane split=2",
    "pyamg": "PyAMG SA + CG",
    "cholmod": "CHOLMOD",
    "jacobi": "Jacobi + CG",
    "hypre": "hypre BoomerAMG + CG",
    "gamg": "PETSc GAMG + CG",
}
RTOL = 1e-8
# Jacobi-preconditioned CG needs thousands of iterations on the larger grids, and some solvers
# stall on the high-contrast grid: a CG run past this stops and is reported as not converged,
# with the residual it reached.
MAXITER = 5000


class PeerResult(NamedTuple):
    """What a peer returns for A and the right-hand sides as an (n, k) array."""

    setup_seconds: float
    solve_seconds: float
    # The most iterations any column took, None for a direct solver.
    iterations: int | None
    X: FloatArray
    converged: bool
    factor: Factorization | None
    # A peer that runs in a process of its own (the PETSc peers) measures its CPU time and
    # peak memory there, where the harness's own measurement cannot see them.
    cpu_seconds: float | None = None
    peak_mib: float | None = None


class Tuning(NamedTuple):
    """How morvane runs in the benchmark (the peers' kernels run on one thread whatever it says)."""

    threads: int = 1
    # Parts of morvane's factor (morvane.solve's parts=); 1 for the ordinary factor, "auto" for
    # the matrix to choose.
    parts: int | str = 1


def _run_morvane(
    A: sp.csr_array, B: FloatArray, tuning: Tuning, split: int | None, method: str, precision: str
) -> PeerResult:
    config = Config(split=split) if split is not None else None
    result = solve(
        A,
        B,
        rtol=RTOL,
        maxiter=MAXITER,
        config=config,
        method=method,
        threads=tuning.threads,
        parts=tuning.parts,
        precision=precision,
    )
    return PeerResult(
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
    return PeerResult(setup, time.perf_counter() - start, most, X, converged, None)


def _run_pyamg(A: sp.csr_array, B: FloatArray, tuning: Tuning) -> PeerResult:
    import pyamg

    matrix = sp.csr_matrix(A)
    return _preconditioned_cg(matrix, B, lambda: pyamg.smoothed_aggregation_solver(matrix).aspreconditioner(cycle="V"))


def _run_cholmod(A: sp.csr_array, B: FloatArray, tuning: Tuning) -> PeerResult:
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
    return PeerResult(setup, time.perf_counter() - start, None, X, True, None)


def _run_jacobi(A: sp.csr_array, B: FloatArray, tuning: Tuning) -> PeerResult:
    return _preconditioned_cg(A, B, lambda: jacobi(A))


# The script that runs a PETSc peer, and the variable that names the interpreter of the MPI
# environment (the last line scripts/mpi_env.sh prints).
PETSC_SCRIPT = Path(__file__).with_name("petsc_peer.py")
MPI_PYTHON = "MORVANE_MPI_PYTHON"
PETSC_PEERS = ("hypre", "gamg")


def mpi_python() -> tuple[str | None, str]:
    """(the interpreter that runs the PETSc peers, or None, and why none)."""
    named = os.environ.get(MPI_PYTHON)
    if named:
        if os.path.isfile(named) and os.access(named, os.X_OK):
            return named, ""
        return None, f"{MPI_PYTHON}={named} is not an executable file"
    if optional("petsc4py") is not None:
        return sys.executable, ""
    return None, f"petsc4py is not installed here and {MPI_PYTHON} is not set (scripts/mpi_env.sh makes its environment)"


def _petsc_child_setup(memory_cap: int | None) -> None:
    """In the PETSc peer's process before it starts: it dies with the benchmark's child that
    started it (which the harness kills at the time limit), and its data may not outgrow the
    memory the machine had available (BoomerAMG can take all of it on an expander), so that it
    fails alone instead of the kernel's OOM killer choosing a victim."""
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL)
    if memory_cap is not None:
        resource.setrlimit(resource.RLIMIT_DATA, (memory_cap, memory_cap))


def _failure_line(stderr: str) -> str:
    """The line of a failed PETSc process's stderr that says what went wrong: PETSc's own error
    message, else OpenMPI's note of an abort (hypre aborts without a word when an allocation
    fails), else the last line."""
    lines = [line.strip() for line in stderr.splitlines() if line.strip()]
    for line in lines:
        _, found, message = line.partition("PETSC ERROR: ")
        if found and message and not message.startswith(("-", "Try option", "or see", "configure", "Run with")):
            return message
    return next((line for line in lines if line.startswith("MPI_ABORT was invoked")), lines[-1] if lines else "")


def _run_petsc(A: sp.csr_array, B: FloatArray, kind: str) -> PeerResult:
    python, why = mpi_python()
    if python is None:
        raise RuntimeError(why)
    singular, _ = singular_components(A)
    available = available_bytes()
    cap = None if available is None else int(0.75 * available)
    # Never above a limit the benchmark itself runs under (raising one is refused).
    _, hard = resource.getrlimit(resource.RLIMIT_DATA)
    if hard != resource.RLIM_INFINITY:
        cap = hard if cap is None else min(cap, hard)
    with tempfile.TemporaryDirectory(prefix="morvane-petsc-") as folder:
        inputs = Path(folder) / "input.npz"
        np.savez(inputs, indptr=A.indptr, indices=A.indices, data=A.data, B=np.ascontiguousarray(B))
        command = [python, str(PETSC_SCRIPT), str(inputs), folder, kind, repr(RTOL), str(MAXITER), str(_RESTARTS)]
        if singular:
            command.append("--singular")
        # One rank without mpiexec: OpenMPI starts a singleton; as root it wants the same consent.
        env = {**os.environ, "OMPI_ALLOW_RUN_AS_ROOT": "1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1"}
        done = subprocess.run(
            command, capture_output=True, text=True, env=env, preexec_fn=lambda: _petsc_child_setup(cap)
        )
        if done.returncode != 0:
            how = f"was killed by signal {-done.returncode}" if done.returncode < 0 else f"exited with status {done.returncode}"
            limit = "" if cap is None else f", its data limited to {cap / 2**30:.1f} GiB"
            said = _failure_line(done.stderr)
            raise RuntimeError(f"the PETSc process {how}{limit}" + (f": {said}" if said else ""))
        stats = json.loads((Path(folder) / "stats.json").read_text())
        X = np.load(Path(folder) / "X.npy")
    return PeerResult(
        stats["setup_seconds"],
        stats["solve_seconds"],
        stats["iterations"],
        X,
        stats["converged"],
        None,
        stats["cpu_seconds"],
        stats["peak_mib"],
    )


# Every runner takes A, the right-hand sides and morvane's tuning (scipy's kernels, under
# PyAMG, CHOLMOD's peer and Jacobi's, run on one thread whatever it says, as do PETSc's).
RUNNERS: dict[str, Callable[[sp.csr_array, FloatArray, Tuning], PeerResult]] = {
    # "morvane" is morvane.solve with its defaults (method "auto", a single-precision factor);
    # the others make the factor on every problem, in double precision (the extension module's
    # factor) or single.
    "morvane": lambda A, b, t: _run_morvane(A, b, t, None, "auto", "single"),
    "morvane-factor": lambda A, b, t: _run_morvane(A, b, t, None, "factor", "double"),
    "morvane-single": lambda A, b, t: _run_morvane(A, b, t, None, "factor", "single"),
    "morvane-split": lambda A, b, t: _run_morvane(A, b, t, 2, "factor", "double"),
    "pyamg": _run_pyamg,
    "cholmod": _run_cholmod,
    "jacobi": _run_jacobi,
    "hypre": lambda A, b, t: _run_petsc(A, b, "hypre"),
    "gamg": lambda A, b, t: _run_petsc(A, b, "gamg"),
}

REQUIRES = {"pyamg": ("pyamg", "pyamg"), "cholmod": ("sksparse.cholmod", "scikit-sparse")}


def available(peers: Sequence[str]) -> tuple[list[str], dict[str, str]]:
    chosen, missing = [], {}
    for peer in peers:
        module, package = REQUIRES.get(peer, (None, None))
        if module is not None and optional(module) is None:
            missing[peer] = f"{package} is not installed"
        elif peer in PETSC_PEERS and mpi_python()[0] is None:
            missing[peer] = mpi_python()[1]
        else:
            chosen.append(peer)
    return chosen, missing
