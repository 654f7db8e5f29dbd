"""The interface eliminated level by level across processes (morvane._distributed, mode
"distributed" of morvane.petsc), in one process: every part made by `_engine.decompose_part`
from its own rows, the levels above them assembled and eliminated node by node. The factor and
its application equal the threaded partitioned factor with the same parts and the same
threshold for partitioning the interface again, bit for bit. The runs under mpiexec, where the
nodes lie on different processes, are in python/tests_mpi."""

import numpy as np
import pytest
import scipy.sparse as sp

from morvane import Config, _engine, problems
from morvane._distributed import DistributedFactor, checked
from conftest import bits
from test_pkg_decomposed import rows_of, threaded

SEED = 7


def distributed(A, bounds, distribute_rows, config=Config(seed=SEED), threads=1):
    parts = []
    for k in range(len(bounds) - 1):
        indptr, indices, data, first_entry = rows_of(A, bounds[k], bounds[k + 1])
        parts.append(_engine.decompose_part(indptr, indices, data, bounds[k], A.shape[0], first_entry, k, config))
    owner = np.zeros(len(bounds) - 1, dtype=np.int64)
    return DistributedFactor(None, bounds, owner, parts, config, threads, distribute_rows)


def stripes(n, k):
    return [n * j // k for j in range(k + 1)]


@pytest.mark.parametrize(
    ("kind", "size", "bounds"),
    [
        ("grid2d", 900, [0, 900]),
        ("grid2d", 900, stripes(900, 16)),
        # Empty parts, a one-row part on the interface, uneven parts.
        ("grid2d", 900, [0, 300, 300, 301, 450, 900]),
        ("grid3d", 512, stripes(512, 6)),
        ("contrast", 900, stripes(900, 5)),
        # Parts of a random graph touch rows of many others: nodes hold rows of many parts.
        ("regular", 400, stripes(400, 8)),
    ],
)
@pytest.mark.parametrize("distribute_rows", [1, 40, 10**9], ids=["every level", "small levels whole", "whole"])
def test_equals_the_partitioned_factor_bit_for_bit(kind, size, bounds, distribute_rows):
    problem = problems.make(kind, size)
    A = sp.csr_array(problem.A)
    reference = threaded(A, bounds, repartition_rows=distribute_rows)
    factor = distributed(A, bounds, distribute_rows)
    stats = factor.statistics
    assert stats.interface_rows[0] == reference.interface_rows
    assert len(stats.interface_rows) == reference.levels
    # Every step and entry of the threaded factor is some node's or the remainder's.
    nodes = [node.part for level in factor._levels for node in level]
    top = factor.top
    assert sum(p.n_steps for p in nodes) + (top.n_steps if top else 0) == reference.n_steps
    assert sum(p.entries for p in nodes) + (top.entries if top else 0) == reference.entries
    b = problem.b
    z = np.empty_like(b)
    factor.apply(b, z)
    expected = reference.apply(b)
    if kind != "regular":
        assert np.array_equal(bits(z), bits(expected))
    else:
        # A connected Laplacian: the threaded factor also removes the mean, which needs the
        # whole vector and is left to the null space attached to the operator here.
        assert np.allclose(z - z.mean(), expected, rtol=0, atol=1e-9 * np.abs(expected).max())
    # The same bits from a second application and from a factor made on two threads.
    again = np.empty_like(b)
    factor.apply(b, again)
    threads = distributed(A, bounds, distribute_rows, threads=2)
    threads.apply(b, z)
    threads.close()
    assert np.array_equal(bits(again), bits(z))


class TwoProcesses:
    """Process 0 of two, whose partner's step ended with `other` (None, or its exception's type
    name and text), as the collectives would hand it over."""

    def __init__(self, other):
        self.other = other

    def Get_rank(self):
        return 0

    def Get_size(self):
        return 2

    def allgather(self, value):
        return [value, (self.other, "theirs")]

    def alltoall(self, values):
        return [values[0], (self.other, "theirs")]


def fails(kind):
    def work():
        raise kind("mine")

    return work


@pytest.mark.parametrize("collective", ["allgather", "alltoall"])
@pytest.mark.parametrize(
    ("work", "other", "error", "text"),
    [
        (lambda: ["ours", "for 1"], None, None, None),
        # This process's own failure, whatever the other's.
        (fails(ValueError), None, ValueError, "mine"),
        (fails(MemoryError), ("ValueError", "bad"), MemoryError, "mine"),
        # The other's: a caller's error keeps its type, anything else is a RuntimeError.
        (lambda: ["ours", "for 1"], ("ValueError", "bad"), ValueError, "on rank 1: bad"),
        (lambda: ["ours", "for 1"], ("KeyError", "'x'"), RuntimeError, "on rank 1: 'x'"),
    ],
)
def test_a_failure_on_one_process_is_raised_on_every_process(collective, work, other, error, text):
    comm = TwoProcesses(other)
    if error is None:
        # Every process's value (allgather), or what every process sent this one (alltoall).
        expected = [["ours", "for 1"], "theirs"] if collective == "allgather" else ["ours", "theirs"]
        assert checked(comm, collective, work) == expected
        return
    with pytest.raises(error) as excinfo:
        checked(comm, collective, work)
    assert str(excinfo.value) == text
