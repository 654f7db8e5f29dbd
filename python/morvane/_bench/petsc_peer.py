"""One PETSc peer of the benchmark (hypre BoomerAMG or PETSc's GAMG as the preconditioner of
PETSc's conjugate gradient), run as a script by the interpreter of the MPI environment.

    python petsc_peer.py INPUT.npz OUTPUT_FOLDER KIND RTOL MAXITER RESTARTS [--singular]

Debian's petsc4py runs only under Debian's Python with NumPy 1.x, so the benchmark, in its own
environment, hands the problem over in files: INPUT.npz holds the CSR arrays of A (indptr,
indices, data) and the right-hand sides B (n, k). The script writes X.npy and stats.json (setup
and solve seconds, their CPU seconds, peak memory above the level after loading the input, the
most iterations of any column, whether all converged) into OUTPUT_FOLDER. It imports neither
morvane nor SciPy, so that it runs whatever version of morvane the environment holds.

The stopping rule is the benchmark's: ||b - A x|| <= RTOL ||b|| for the true residual. PETSc's
CG stops on the norm of its recurrence's residual (the unpreconditioned norm), which rounding
moves from the true one; a column whose true residual misses is restarted from its x, at most
RESTARTS times, within MAXITER iterations in all. --singular attaches the constant null space,
as a PETSc user must for a singular Laplacian.
"""

from __future__ import annotations

import json
import sys
import time
from pathlib import Path

import numpy as np
import petsc4py

petsc4py.init(sys.argv[:1])
from petsc4py import PETSc  # noqa: E402


def _status_kib(key: str) -> int | None:
    try:
        with open("/proc/self/status") as fh:
            for line in fh:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def _reset_peak() -> int | None:
    """Resets the resident high-water mark to the current size (Linux), which it returns in KiB."""
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
    except OSError:
        return None
    return _status_kib("VmRSS")


def _solver(A: PETSc.Mat, kind: str, rtol: float, maxiter: int) -> PETSc.KSP:
    ksp = PETSc.KSP().create(PETSc.COMM_SELF)
    ksp.setOperators(A)
    ksp.setType(PETSc.KSP.Type.CG)
    ksp.setNormType(PETSc.KSP.NormType.UNPRECONDITIONED)
    ksp.setTolerances(rtol=rtol, atol=0.0, max_it=maxiter)
    pc = ksp.getPC()
    if kind == "hypre":
        pc.setType(PETSc.PC.Type.HYPRE)
        pc.setHYPREType("boomeramg")
    elif kind == "gamg":
        pc.setType(PETSc.PC.Type.GAMG)
    else:
        raise SystemExit(f"unknown PETSc peer {kind!r}")
    return ksp


def main(argv: list[str]) -> None:
    inputs, folder, kind, rtol_text, maxiter_text, restarts_text = argv[:6]
    singular = "--singular" in argv[6:]
    rtol, maxiter, restarts = float(rtol_text), int(maxiter_text), int(restarts_text)
    with np.load(inputs) as f:
        indptr, indices, data, B = f["indptr"], f["indices"], f["data"], f["B"]
    n, k = B.shape
    base = _reset_peak()
    cpu = time.process_time()
    A = PETSc.Mat().createAIJ(
        size=(n, n), csr=(indptr.astype(PETSc.IntType), indices.astype(PETSc.IntType), data), comm=PETSc.COMM_SELF
    )
    A.assemble()
    if singular:
        A.setNullSpace(PETSc.NullSpace().create(constant=True, comm=PETSc.COMM_SELF))
    start = time.perf_counter()
    ksp = _solver(A, kind, rtol, maxiter)
    ksp.setUp()
    setup = time.perf_counter() - start

    start = time.perf_counter()
    X = np.zeros((n, k))
    b, x, r = A.createVecLeft(), A.createVecRight(), A.createVecLeft()
    most, converged = 0, True
    for j in range(k):
        b.setArray(np.ascontiguousarray(B[:, j]))
        x.set(0.0)
        target = rtol * b.norm()
        done, ok = 0, False
        for attempt in range(1 + restarts):
            ksp.setInitialGuessNonzero(attempt > 0)
            ksp.setTolerances(max_it=maxiter - done)
            ksp.solve(b, x)
            done += ksp.getIterationNumber()
            A.mult(x, r)
            r.aypx(-1.0, b)
            if r.norm() <= target:
                ok = True
                break
            if ksp.getConvergedReason() <= 0 or done >= maxiter:
                break
        X[:, j] = x.getArray(readonly=True)
        most, converged = max(most, done), converged and ok
    solve = time.perf_counter() - start
    cpu = time.process_time() - cpu
    peak = _status_kib("VmHWM")
    stats = {
        "setup_seconds": setup,
        "solve_seconds": solve,
        "cpu_seconds": cpu,
        "peak_mib": None if base is None or peak is None else (peak - base) / 1024,
        "iterations": most,
        "converged": converged,
    }
    np.save(Path(folder) / "X.npy", X)
    (Path(folder) / "stats.json").write_text(json.dumps(stats))


if __name__ == "__main__":
    main(sys.argv[1:])
