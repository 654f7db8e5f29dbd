"""morvane under Dask's distributed scheduler, on two worker processes: solves mapped over many
problems, and one preconditioner shipped once to every worker that applies it to its own block
of right-hand sides; a newcomer's script on Dask and on a process pool. Every result is
bit-identical to the same work in this process."""

import multiprocessing
import sys
from concurrent.futures import ProcessPoolExecutor

import cloudpickle
import numpy as np
import pytest
import scipy.sparse.linalg
from distributed import Client, LocalCluster, wait

import morvane
from morvane import problems
from conftest import bits

# The workers cannot import this test module: its functions travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

# Seconds any one step may take, far above what it needs, so that a hung cluster fails the test.
TIMEOUT = 120


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None) as cluster, Client(
        cluster, timeout=TIMEOUT
    ) as client:
        yield client


def solve_generated(kind, size, seed):
    problem = problems.make(kind, size, seed)
    return morvane.solve(problem.A, problem.b, method="factor", threads=1)


def gathered(client, futures):
    wait(futures, timeout=TIMEOUT)
    return client.gather(futures)


def test_mapped_solves_equal_the_same_solves_here(client):
    # Two seeds of every kind, among them a singular Laplacian (regular), whose solution's mean
    # is removed, and the weights over twelve orders of magnitude of contrast.
    kinds = ["grid2d", "grid3d", "contrast", "regular"] * 2
    seeds = [0] * 4 + [1] * 4
    remote = gathered(client, client.map(solve_generated, kinds, [3_000] * 8, seeds))
    for kind, seed, there in zip(kinds, seeds, remote):
        here = solve_generated(kind, 3_000, seed)
        assert there.iterations.tolist() == here.iterations.tolist(), (kind, seed)
        assert np.array_equal(bits(there.x), bits(here.x)), (kind, seed)


def test_a_preconditioner_shipped_once_applies_blocks_as_it_does_here(client):
    A = problems.make("grid3d", 8_000).A
    M = morvane.Preconditioner(A)
    B = np.random.default_rng(0).standard_normal((A.shape[0], 12))
    blocks = np.array_split(B, 6, axis=1)
    shipped = client.scatter(M, broadcast=True)
    # Every worker holds the one copy that was scattered; the tasks refer to it.
    assert len(client.who_has([shipped])[shipped.key]) == 2
    remote = gathered(client, [client.submit(lambda P, X: P.matmat(X), shipped, block) for block in blocks])
    assert np.array_equal(bits(np.hstack(remote)), bits(M.matmat(B)))
    # Each block also equals its columns applied one at a time.
    assert np.array_equal(bits(remote[0][:, 1]), bits(M.matvec(blocks[0][:, 1])))


@pytest.fixture(scope="module")
def process_pool():
    # Spawned, not forked: this process runs the Dask client's threads.
    with ProcessPoolExecutor(max_workers=1, mp_context=multiprocessing.get_context("spawn")) as pool:
        yield pool


@pytest.mark.parametrize("parts", [1, 2])
@pytest.mark.parametrize("where", ["dask", "process pool"])
def test_a_newcomers_script_runs_unchanged_in_other_processes(parts, where, client, process_pool):
    # What a newcomer writes: factor, apply, then hand the factor and the configuration to
    # another process and solve there; an ordinary and a partitioned factor alike.
    A = problems.make("grid2d", 2_500).A
    b = np.random.default_rng(0).standard_normal(A.shape[0])
    config = morvane.Config(seed=7, split=2)
    factor = morvane.factorize(A, config, parts=parts)
    x = factor.apply(b)
    submit = client.submit if where == "dask" else process_pool.submit
    applied = submit(factor.apply, b).result(timeout=TIMEOUT)
    solved = submit(morvane.solve, A, b, config=config, method="factor", threads=1).result(timeout=TIMEOUT)
    M = morvane.Preconditioner(factor)
    preconditioned = submit(scipy.sparse.linalg.cg, A, b, M=M, rtol=1e-10).result(timeout=TIMEOUT)
    assert np.array_equal(bits(applied), bits(x))
    here = morvane.solve(A, b, config=config, method="factor", threads=1)
    assert np.array_equal(bits(solved.x), bits(here.x))
    x_cg, info = scipy.sparse.linalg.cg(A, b, M=M, rtol=1e-10)
    assert preconditioned[1] == info == 0
    assert np.array_equal(bits(preconditioned[0]), bits(x_cg))
