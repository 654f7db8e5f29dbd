"""
Many problems at once with Dask
===============================

Independent solves spread over processes with Dask's ``distributed``: many problems mapped
over the workers one solve each, and one large factor shipped once to every worker, which then
works on its own block of right-hand sides.

morvane fixes the order of every floating-point operation, so a worker's result equals the same
work done in this process bit for bit, whichever worker ran it. The factorization and the solves
run without holding the interpreter lock, and factors pickle (a checked, versioned image of
their arrays), which is what lets Dask send them between processes.

Dask's worker processes import the script that started them to find its functions, so the
steps that use the cluster sit under ``if __name__ == "__main__":``, as in any script that
starts processes. Install Dask with ``pip install "morvane[dask]"``.
"""

# %%
# The work
# --------
# ``solve_generated`` makes one of morvane's generated problems and solves it;
# ``apply_block`` applies a preconditioner to a block of right-hand sides, all its columns in
# one pass over the factor. Both are plain functions: Dask sends them to the workers.

import time

import numpy as np
from distributed import Client, LocalCluster

import morvane
from morvane import problems


def solve_generated(kind, size, seed):
    problem = problems.make(kind, size, seed)
    result = morvane.solve(problem.A, problem.b, method="factor", threads=1)
    return problem.name, int(result.iterations[0]), float(result.residuals[0]), result.x


def apply_block(preconditioner, block):
    return preconditioner.matmat(block)


# %%
# A cluster of two worker processes
# ---------------------------------
# One thread each: every solve below runs on one core. On a cluster of machines the same code
# runs with ``Client("scheduler-address:8786")``.

if __name__ == "__main__":
    cluster = LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None)
    client = Client(cluster)
    print(f"{len(client.scheduler_info()['workers'])} workers")

# %%
# Many problems: one task per solve
# ---------------------------------
# ``client.map`` runs ``solve_generated`` once per problem, as the workers come free.

if __name__ == "__main__":
    kinds = ["grid2d", "grid3d", "contrast", "regular"] * 2
    seeds = [0, 0, 0, 0, 1, 1, 1, 1]
    start = time.perf_counter()
    futures = client.map(solve_generated, kinds, [20_000] * len(kinds), seeds)
    results = client.gather(futures)
    print(f"{len(results)} problems solved in {time.perf_counter() - start:.2f} s")
    for name, iterations, residual, _ in results:
        print(f"  {name:<16} {iterations:3d} iterations, relative residual {residual:.2e}")

    # The same solve in this process gives the same bits.
    name, iterations, residual, x = solve_generated(kinds[-1], 20_000, seeds[-1])
    print("same bits as in this process:", np.array_equal(x.view(np.uint64), results[-1][3].view(np.uint64)))

# %%
# The iterations each problem took on the cluster, seed 0 beside seed 1:

if __name__ == "__main__":
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 3))
    for offset, seed in ((-0.2, 0), (0.2, 1)):
        counts = [it for (_, it, _, _), s in zip(results, seeds) if s == seed]
        ax.bar(np.arange(4) + offset, counts, width=0.4, label=f"seed {seed}")
    ax.set_xticks(np.arange(4), kinds[:4])
    ax.set_ylabel("CG iterations to 1e-8")
    ax.legend()
    fig.tight_layout()

# %%
# One factor, many right-hand sides
# ---------------------------------
# The preconditioner of a 3-D grid of 125,000 unknowns is factored once, here, and
# scattered to every worker with ``broadcast=True``: each worker receives it once, however
# many tasks use it. The right-hand sides are split into one block per task.

if __name__ == "__main__":
    A = problems.make("grid3d", 125_000).A
    M = morvane.Preconditioner(A)
    B = np.random.default_rng(0).standard_normal((A.shape[0], 16))
    blocks = np.array_split(B, 4, axis=1)

    start = time.perf_counter()
    shipped = client.scatter(M, broadcast=True)
    futures = [client.submit(apply_block, shipped, block) for block in blocks]
    Z = np.hstack(client.gather(futures))
    print(f"{B.shape[1]} right-hand sides in {len(blocks)} blocks: {time.perf_counter() - start:.2f} s on the cluster")
    print("same bits as in this process:", np.array_equal(Z.view(np.uint64), M.matmat(B).view(np.uint64)))

# %%
# The cluster is closed when the work is done.

if __name__ == "__main__":
    client.close()
    cluster.close()
