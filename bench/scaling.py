"""Mode "distributed" of morvane.petsc against the rank count: what every rank holds and sends,
the interface's rows level by level, and the iterations, for docs/scaling.md's model. Run in the
environment of scripts/mpi_env.sh, once per rank count:

    mpiexec -n 8 --oversubscribe .venv-mpi/bin/python bench/scaling.py --kind grid2d --size 40000
    mpiexec -n 8 --oversubscribe .venv-mpi/bin/python bench/scaling.py --kind knn --size 5000 --per-rank

`--per-rank` makes the size per rank (weak scaling) instead of in all (strong scaling).
`--blocks` renumbers a grid so that every rank's range of rows is a block of a Cartesian split of
the grid (squares or cubes, as a graph partitioner would cut it) instead of a stripe or slab. Kinds:
the 2-D and 3-D grids of morvane.problems (rows numbered row by row, so a rank's range is a
stripe or a slab) and "knn", the graph of every point's 10 nearest among uniform random points
in the unit cube, numbered by their first coordinate (slabs again), one row grounded. Every rank
holds PETSc's default split of the rows. Prints one JSON object: the statistics of
`MorvanePC.statistics()`, conjugate gradient's iterations to the true residual 1e-8 with mode
"distributed" (and `distribute_rows`, default 1,024) and with mode "gathered" (the single factor
of the whole matrix), and the slowest rank's set-up and solve times (meaningful only with a core
per rank).
"""

from __future__ import annotations

import argparse
import json
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import petsc4py  # noqa: E402

petsc4py.init(sys.argv[:1])
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from petsc4py import PETSc  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402

import morvane.petsc  # noqa: E402
from morvane import problems  # noqa: E402

# The rows split as PETSc splits them and the timed solve: as the modes' benchmark has them.
from decomposed import distributed, timed_solve  # noqa: E402

COMM = PETSc.COMM_WORLD


def knn(n: int, neighbors: int = 10, seed: int = 0) -> sp.csr_array:
    points = np.random.default_rng(seed).random((n, 3))
    points = points[np.argsort(points[:, 0], kind="stable")]
    _, near = cKDTree(points).query(points, neighbors + 1)
    rows = np.repeat(np.arange(n), neighbors)
    W = sp.coo_array((np.ones(rows.size), (rows, near[:, 1:].ravel())), shape=(n, n)).tocsr()
    W = ((W + W.T) > 0).astype(np.float64)
    L = sp.diags_array(np.asarray(W.sum(axis=1)).ravel()) - W
    L = sp.csr_array(L)
    L[0, 0] += 1.0  # grounded at one row: nonsingular
    L.sort_indices()
    return L


def split(ranks: int, dims: int) -> list[int]:
    """Blocks per dimension whose product is `ranks` (a power of two), as even as can be."""
    blocks = [1] * dims
    while np.prod(blocks) < ranks:
        blocks[int(np.argmin(blocks))] *= 2
    return blocks


def blocked(A: sp.csr_array, dims: int) -> sp.csr_array:
    """The grid A (rows numbered row by row) renumbered block by block, one block per rank."""
    n = A.shape[0]
    side = round(n ** (1 / dims))
    blocks = split(COMM.getSize(), dims)
    index = np.indices((side,) * dims).reshape(dims, -1)
    block = np.ravel_multi_index([i * b // side for i, b in zip(index, blocks)], blocks)
    order = np.argsort(block, kind="stable")
    B = sp.csr_array(A[order][:, order])
    B.sort_indices()
    return B


def run(M, b, mode: str, distribute_rows: int) -> dict:
    ksp, _, context, set_up, solve = timed_solve(M, b, mode=mode, distribute_rows=distribute_rows)
    out = {"iterations": ksp.getIterationNumber(), "set_up_s": round(set_up, 3), "solve_s": round(solve, 3)}
    stats = context.statistics()
    if stats is not None:
        out.update(stats)
    ksp.destroy()
    return out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--kind", choices=("grid2d", "grid3d", "knn"), default="grid2d")
    parser.add_argument("--size", type=int, default=40_000)
    parser.add_argument("--per-rank", action="store_true", help="--size per rank (weak scaling)")
    parser.add_argument("--distribute-rows", type=int, default=morvane.petsc.DISTRIBUTE_ROWS)
    parser.add_argument("--modes", default="distributed,gathered")
    parser.add_argument("--blocks", action="store_true", help="a grid's ranks as blocks instead of stripes or slabs")
    args = parser.parse_args()
    size = args.size * (COMM.getSize() if args.per_rank else 1)
    A = knn(size) if args.kind == "knn" else sp.csr_array(problems.make(args.kind, size).A)
    if args.blocks and args.kind != "knn":
        A = blocked(A, 2 if args.kind == "grid2d" else 3)
    M = distributed(A)
    b = M.createVecLeft()
    lo, hi = b.getOwnershipRange()
    b.setArray(np.random.default_rng(1).standard_normal(A.shape[0])[lo:hi])
    result = {"ranks": COMM.getSize(), "kind": args.kind, "n": A.shape[0], "edges": (A.nnz - A.shape[0]) // 2,
              "distribute_rows": args.distribute_rows, "blocks": args.blocks, "modes": {}}
    for mode in args.modes.split(","):
        result["modes"][mode] = run(M, b, mode, args.distribute_rows)
    if COMM.getRank() == 0:
        print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
