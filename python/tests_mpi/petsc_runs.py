"""PETSc's conjugate gradient with morvane's preconditioner on generated problems, on every rank
of an MPI run; test_petsc_mpi.py starts it under mpiexec and checks what rank 0 prints.

    mpiexec -n 2 python petsc_runs.py solves grid2d:40000,regular:20000 --modes block,gathered
    mpiexec -n 2 python petsc_runs.py errors positive

`solves` prints one JSON object: for every problem and mode the iterations, the converged
reason, the true relative residual and a hash of the solution's bits, for two runs from a fresh
KSP each, and the iterations of `morvane.solve(A, b, method="factor")` in one process (and the
iteration at which its recurrence's residual first met the tolerance). With mode "decomposed"
it adds one application of the preconditioner to b, as a hash of its bits, beside the same
application of the threaded partitioned factor with the ranks' rows as parts, and the
interface's size and the bytes an application exchanges; likewise with mode "distributed"
(every level of the interface distributed, ``distribute_rows=1``, and its reference the threaded
factor with ``repartition_rows=1``), with the preconditioner's statistics.
`errors` sets the preconditioner up on a matrix that fails on one rank only and prints, from
every rank, what it raised.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import sys

import petsc4py

petsc4py.init(sys.argv[:1])
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from petsc4py import PETSc  # noqa: E402

import morvane  # noqa: E402
import morvane.petsc  # noqa: E402
from morvane import _engine, problems  # noqa: E402
from morvane._input import engine_matrix  # noqa: E402

RTOL = 1e-8
MAXITER = 5000
COMM = PETSc.COMM_WORLD


def local_rows(N: int) -> tuple[int, int]:
    """PETSc's default split of N rows: the first N % size ranks get one more."""
    size, rank = COMM.getSize(), COMM.getRank()
    count = N // size + (rank < N % size)
    start = rank * (N // size) + min(rank, N % size)
    return start, start + count


def distributed(A) -> PETSc.Mat:
    """The scipy CSR matrix A as an MPI AIJ matrix, this rank holding its rows of the default split."""
    N = A.shape[0]
    lo, hi = local_rows(N)
    indptr = A.indptr[lo : hi + 1] - A.indptr[lo]
    begin, end = A.indptr[lo], A.indptr[hi]
    M = PETSc.Mat().createAIJ(
        size=((hi - lo, N), (hi - lo, N)),
        csr=(indptr.astype(PETSc.IntType), A.indices[begin:end].astype(PETSc.IntType), A.data[begin:end]),
        comm=COMM,
    )
    M.assemble()
    return M


def vector(M: PETSc.Mat, values: np.ndarray) -> PETSc.Vec:
    v = M.createVecLeft()
    lo, hi = v.getOwnershipRange()
    v.setArray(values[lo:hi])
    return v


def whole_vector(v: PETSc.Vec) -> np.ndarray | None:
    """The whole vector, on rank 0 (None elsewhere)."""
    scatter, whole = PETSc.Scatter.toZero(v)
    scatter.scatter(v, whole, PETSc.InsertMode.INSERT_VALUES, PETSc.ScatterMode.FORWARD)
    return whole.getArray(readonly=True).copy() if COMM.getRank() == 0 else None


def bits_hash(v: PETSc.Vec) -> str | None:
    """sha256 of the whole vector's bits, on rank 0 (None elsewhere)."""
    whole = whole_vector(v)
    return None if whole is None else hashlib.sha256(whole.tobytes()).hexdigest()


def solve_once(M: PETSc.Mat, b: PETSc.Vec, mode: str) -> dict:
    """CG from zero to ||b - A x|| <= RTOL ||b||: PETSc's CG stops on its recurrence's residual,
    which rounding moves from the true one, so a run whose true residual misses goes on from its
    x, as the benchmark's peers and morvane's own solver do (`restarts` counts these)."""
    ksp = PETSc.KSP().create(COMM)
    ksp.setOperators(M)
    ksp.setType(PETSc.KSP.Type.CG)
    ksp.setNormType(PETSc.KSP.NormType.UNPRECONDITIONED)
    # Mode "distributed" with every level of the interface distributed, however small.
    morvane.petsc.set_preconditioner(ksp, mode=mode, distribute_rows=1)
    x, r = M.createVecRight(), b.duplicate()
    target = RTOL * b.norm()
    iterations, restarts = 0, -1
    while iterations < MAXITER:
        restarts += 1
        ksp.setInitialGuessNonzero(restarts > 0)
        ksp.setTolerances(rtol=RTOL, atol=0.0, max_it=MAXITER - iterations)
        ksp.solve(b, x)
        iterations += ksp.getIterationNumber()
        M.mult(x, r)
        r.aypx(-1.0, b)
        if r.norm() <= target or ksp.getConvergedReason() <= 0:
            break
    return {
        "iterations": iterations,
        "restarts": restarts,
        "reason": int(ksp.getConvergedReason()),
        "residual": r.norm() / b.norm(),
        "hash": bits_hash(x),
    }


def decomposed_application(
    M: PETSc.Mat, A, b: PETSc.Vec, parts_per_rank: int = 1, mode: str = "decomposed", distribute_rows: int = 1
) -> dict:
    """One application of mode "decomposed" (or "distributed", with distribute_rows) to b, and of
    the threaded partitioned factor with the ranks' rows (each rank's split into parts_per_rank
    ranges) as parts (on rank 0; with repartition_rows=distribute_rows for mode "distributed"):
    hashes of their bits."""
    pc = PETSc.PC().create(COMM)
    pc.setOperators(M)
    context = morvane.petsc.set_preconditioner(
        pc, mode=mode, threads=2, parts_per_rank=parts_per_rank, distribute_rows=distribute_rows
    )
    pc.setUp()
    y = M.createVecLeft()
    pc.apply(b, y)
    stats = context.statistics()
    out = {"hash": bits_hash(y), "interface": stats["interface_rows"][0], "bytes": sum(stats["sent_bytes"]),
           "statistics": stats}
    whole = whole_vector(b)
    bounds = COMM.tompi4py().gather(local_rows(A.shape[0]), root=0) if COMM.getSize() > 1 else [local_rows(A.shape[0])]
    pc.destroy()
    if COMM.getRank() == 0:
        # A rank's parts as the decomposed mode draws them: rows lo + (hi - lo) * j // k on.
        k = parts_per_rank
        labels = np.concatenate([
            r * k + np.searchsorted([(hi - lo) * j // k for j in range(k + 1)], np.arange(hi - lo), side="right") - 1
            for r, (lo, hi) in enumerate(bounds)
        ]).astype(np.uint32)
        repartition = {"repartition_rows": distribute_rows} if mode == "distributed" else {}
        plan = _engine.FactorPlan(part_of=labels, parts=len(bounds) * k, **repartition)
        f = morvane.Factorization(_engine.factorize(engine_matrix(A), morvane.Config(), plan, 1))
        z = f.apply(whole.reshape(-1, 1))
        out["partitioned_hash"] = hashlib.sha256(z.tobytes()).hexdigest()
    return out


def problem_of(name: str):
    """A, b and the null space's vector (None for a nonsingular A) of a generated problem, or
    of "disconnected:N": a grounded 2-D grid and a singular random regular graph side by side,
    about N unknowns in all."""
    if name.startswith("disconnected:"):
        n = int(name.split(":")[1])
        grid, graph = problems.make("grid2d", n // 2), problems.make("regular", n // 2)
        A = sp.block_diag((grid.A, graph.A), format="csr")
        null = np.concatenate((np.zeros(grid.A.shape[0]), np.ones(graph.A.shape[0])))
        return A, np.concatenate((grid.b, graph.b)), null
    problem = problems.generate(name)
    b = problem.b
    # A Laplacian without diagonal excess is singular, its null space the constant.
    singular = abs(b.sum()) <= 1e-9 * np.abs(b).sum()
    return problem.A, b, np.ones(b.size) if singular else None


def solves(names: list[str], modes: list[str]) -> dict:
    out: dict = {"ranks": COMM.getSize(), "problems": {}}
    for name in names:
        A, b_values, null = problem_of(name)
        M = distributed(A)
        singular = null is not None
        if singular:
            # PETSc's CG is told the null space of the singular components.
            v = vector(M, null / np.linalg.norm(null))
            constant = bool(np.all(null == null[0]))
            space = PETSc.NullSpace().create(constant=True, comm=COMM) if constant else PETSc.NullSpace().create(vectors=[v], comm=COMM)
            M.setNullSpace(space)
        b = vector(M, b_values)
        entry: dict = {"n": A.shape[0], "singular": bool(singular), "modes": {}}
        for mode in modes:
            entry["modes"][mode] = [solve_once(M, b, mode) for _ in range(2)]
        if "decomposed" in modes:
            entry["decomposed_application"] = decomposed_application(M, A, b)
            entry["decomposed_application_2"] = decomposed_application(M, A, b, parts_per_rank=2)
        if "distributed" in modes:
            entry["distributed_application"] = decomposed_application(M, A, b, mode="distributed")
            entry["distributed_application_2"] = decomposed_application(M, A, b, parts_per_rank=2, mode="distributed")
        if COMM.getRank() == 0:
            # The factor of A as numbered, as the gathered mode makes it. The engine's CG stops
            # where its recurrence's residual first meets the tolerance, unless the true
            # residual misses it there; then it goes on from x, as above.
            result = morvane.solve(
                A, b_values, rtol=RTOL, method="factor", threads=1, reorder="none", parts=1, precision="double"
            )
            history = result.residual_history[0]
            entry["morvane_solve"] = {
                "iterations": int(result.iterations[0]),
                "recurrence_met": int(np.argmax(history <= RTOL)),
            }
        out["problems"][name] = entry
    return out


def errors(spoil: str) -> list:
    """What every rank raised when P is not SDDM in each mode, or None where setUp passed: a
    4 x 4 grid whose last two rows are joined by a positive entry ("positive"), or whose rows 7
    and 8 by an entry in row 7 only ("asymmetric"), or the grid itself on two ranks whose
    columns are split unlike its rows ("layout")."""
    A = problems.generate("grid2d:16").A.tolil()
    if spoil == "positive":
        A[14, 15] = A[15, 14] = 0.5
    elif spoil == "asymmetric":
        A[7, 8] = -0.5
    M = distributed(A.tocsr())
    if spoil == "layout":
        # Two ranks owning rows 0-7 and 8-15 but columns 0-11 and 12-15.
        A = A.tocsr()
        lo, hi = local_rows(16)
        begin, end = A.indptr[lo], A.indptr[hi]
        M = PETSc.Mat().createAIJ(
            size=((hi - lo, 16), (12 if lo == 0 else 4, 16)),
            csr=((A.indptr[lo : hi + 1] - begin).astype(PETSc.IntType), A.indices[begin:end].astype(PETSc.IntType),
                 A.data[begin:end]),
            comm=COMM,
        )
        M.assemble()
    seen = []
    for mode in morvane.petsc.MODES:
        pc = PETSc.PC().create(COMM)
        pc.setOperators(M)
        morvane.petsc.set_preconditioner(pc, mode=mode)
        try:
            pc.setUp()
            seen.append([mode, None, None])
        except Exception as e:
            seen.append([mode, type(e).__name__, str(e)])
    return seen


def main() -> None:
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    s = sub.add_parser("solves")
    s.add_argument("problems")
    s.add_argument("--modes", default=",".join(morvane.petsc.MODES))
    e = sub.add_parser("errors")
    e.add_argument("spoil", choices=("positive", "asymmetric", "layout"))
    args = parser.parse_args()
    if args.what == "solves":
        result = solves(args.problems.split(","), args.modes.split(","))
        if COMM.getRank() == 0:
            print(json.dumps(result), flush=True)
    else:
        seen = COMM.tompi4py().gather(errors(args.spoil), root=0)
        if COMM.getRank() == 0:
            print(json.dumps(seen), flush=True)


if __name__ == "__main__":
    main()
