"""morvane.petsc's modes under mpiexec on the 2-D grid: PETSc's conjugate gradient to the true
residual 1e-8 with each mode, its iterations, the time of the set-up and of the solve (the
slowest rank's), and for mode "decomposed" the interface's size and the bytes one application
exchanges. Run in the environment of scripts/mpi_env.sh:

    mpiexec -n 2 .venv-mpi/bin/python bench/decomposed.py --size 1000000 --modes decomposed,block
    mpiexec -n 1 .venv-mpi/bin/python bench/decomposed.py --size 1000000 --modes decomposed --threads 2 --parts-per-rank 2

Every rank holds PETSc's default split of the rows (contiguous ranges: stripes of the grid).
Times mean something only on an otherwise idle machine with a core per rank.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import petsc4py  # noqa: E402

petsc4py.init(sys.argv[:1])
import numpy as np  # noqa: E402
from petsc4py import PETSc  # noqa: E402

import morvane.petsc  # noqa: E402
from morvane import problems  # noqa: E402

COMM = PETSc.COMM_WORLD


def distributed(A):
    N = A.shape[0]
    size, rank = COMM.getSize(), COMM.getRank()
    lo = rank * (N // size) + min(rank, N % size)
    hi = lo + N // size + (rank < N % size)
    begin, end = A.indptr[lo], A.indptr[hi]
    M = PETSc.Mat().createAIJ(
        size=((hi - lo, N), (hi - lo, N)),
        csr=((A.indptr[lo : hi + 1] - begin).astype(PETSc.IntType), A.indices[begin:end].astype(PETSc.IntType),
             A.data[begin:end]),
        comm=COMM,
    )
    M.assemble()
    return M


def slowest(seconds: float) -> float:
    if COMM.getSize() == 1:
        return seconds
    from mpi4py import MPI

    return COMM.tompi4py().allreduce(seconds, op=MPI.MAX)


def timed_solve(M, b, **options):
    """PETSc's CG on M x = b to the true residual 1e-8, preconditioned by morvane.petsc with
    `options`: the KSP (for the caller to destroy), x, the preconditioner's context, and the
    slowest rank's seconds of set-up and of solve."""
    ksp = PETSc.KSP().create(COMM)
    ksp.setOperators(M)
    ksp.setType(PETSc.KSP.Type.CG)
    ksp.setNormType(PETSc.KSP.NormType.UNPRECONDITIONED)
    ksp.setTolerances(rtol=1e-8, atol=0.0, max_it=20000)
    context = morvane.petsc.set_preconditioner(ksp, **options)
    x = M.createVecRight()
    COMM.barrier()
    start = time.perf_counter()
    ksp.setUp()
    set_up = slowest(time.perf_counter() - start)
    COMM.barrier()
    start = time.perf_counter()
    ksp.solve(b, x)
    solve = slowest(time.perf_counter() - start)
    return ksp, x, context, set_up, solve


def run(M, b, mode: str, threads: int = 1, parts_per_rank: int = 1) -> dict:
    ksp, x, context, set_up, solve = timed_solve(M, b, mode=mode, threads=threads, parts_per_rank=parts_per_rank)
    r = b.duplicate()
    M.mult(x, r)
    r.aypx(-1.0, b)
    out = {
        "iterations": ksp.getIterationNumber(),
        "residual": r.norm() / b.norm(),
        "set_up_s": round(set_up, 3),
        "solve_s": round(solve, 3),
    }
    scheme = context._scheme
    if mode == "decomposed":
        out["interface"] = scheme.interface_rows
        out["bytes_per_application"] = scheme.exchanged_bytes
    ksp.destroy()
    return out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=250_000)
    parser.add_argument("--kind", default="grid2d")
    parser.add_argument("--modes", default="decomposed,block")
    parser.add_argument("--threads", type=int, default=1, help="threads per rank")
    parser.add_argument("--parts-per-rank", type=int, default=1, help="mode decomposed: parts of every rank's rows")
    args = parser.parse_args()
    problem = problems.make(args.kind, args.size)
    M = distributed(problem.A)
    b = M.createVecLeft()
    lo, hi = b.getOwnershipRange()
    b.setArray(problem.b[lo:hi])
    result = {"ranks": COMM.getSize(), "threads": args.threads, "parts_per_rank": args.parts_per_rank,
              "problem": problem.name, "modes": {}}
    for mode in args.modes.split(","):
        result["modes"][mode] = run(M, b, mode, args.threads, args.parts_per_rank)
    if COMM.getRank() == 0:
        print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
