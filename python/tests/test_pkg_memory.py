"""The memory check before factoring: the estimate covers what the engine really takes, and a
factorization that cannot fit is refused by every entry point before the engine runs."""

import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import morvane
import morvane._memory
from morvane import Config, problems


def ring(n=6):
    """A ring Laplacian with excess 1 at vertex 0: n vertices, n edges, 3 n stored entries."""
    A = sp.diags_array([-np.ones(n - 1), -np.ones(n - 1)], offsets=[-1, 1]).tolil()
    A[0, n - 1] = A[n - 1, 0] = -1.0
    return sp.csr_array(A + sp.diags_array(np.r_[3.0, 2 * np.ones(n - 1)]))


@pytest.fixture
def available(tmp_path, monkeypatch):
    """Sets what the machine reports as available: a line of /proc/meminfo, or no such file."""

    def set_meminfo(text):
        path = tmp_path / "meminfo"
        if text is not None:
            path.write_text(text)
        monkeypatch.setattr(morvane._memory, "_MEMINFO", str(path))

    return set_meminfo


# The peak of one factorization in a fresh process, as the figures in _memory were measured: in
# this long-running one, memory that earlier tests freed can be reused unseen, or the heap's
# state can add to it.
MEASURE = """
import sys
from morvane import Config, problems
from morvane._bench.harness import PeakMemory
from morvane import factorize

kind, split = sys.argv[1], int(sys.argv[2])
A = problems.make(kind, 40_000, 0).A
factorize(problems.make("grid2d", 100).A, threads=1)  # the engine's first-use allocations
with PeakMemory() as peak:
    factorize(A, Config(split=split) if split else None, threads=1)
print(A.shape[0], A.nnz, peak.mib)
"""


@pytest.mark.parametrize(
    ("kind", "split"),
    [("grid2d", 0), ("grid2d", 2), ("regular", 0), ("regular", 2), ("grid3d", 4)],
)
def test_the_estimate_covers_the_measured_peak(kind, split):
    # The random 8-regular graph fills the most of the generated problems: the estimate is set
    # by it, and on it is within about 25% of the peak.
    result = subprocess.run(
        [sys.executable, "-c", MEASURE, kind, str(split)], capture_output=True, text=True, check=True, timeout=300
    )
    n, nnz, mib = result.stdout.split()
    if mib == "None":
        pytest.skip("no /proc to measure the peak with")
    measured = float(mib) * 2**20
    estimate = morvane._memory.factorization_bytes(int(n), int(nnz), split)
    assert measured <= estimate <= 3 * measured


@pytest.mark.parametrize(
    "call",
    [
        lambda A, config: morvane.solve(A, np.ones(A.shape[0]), config=config),
        lambda A, config: morvane.Preconditioner(A, config),
        lambda A, config: morvane.factorize(A, config),
    ],
    ids=["solve", "Preconditioner", "factorize"],
)
def test_a_factorization_that_cannot_fit_is_refused_before_the_engine_runs(no_engine, available, call):
    available("MemTotal:       16384 kB\nMemAvailable:       1024 kB\n")
    with pytest.raises(MemoryError) as excinfo:
        call(ring(), Config(split=1000))
    # 150 bytes per vertex, 300 per copy of each of the 6 edges, and the queue's 2 * 7 * 1000 + 1
    # buckets of 4 bytes, 15% more for the heap.
    assert str(excinfo.value) == (
        "factoring this 6 x 6 matrix with split=1000 needs about 2.0 MiB of memory, more than the 1.0 MiB available"
    )


DENSE = Config(backend=morvane.Backend.ExactBelow(10**9, morvane.ExactFailure.FallBackToApproximate))


def paths(count, length=5):
    """`count` singular components, each a path Laplacian of `length` vertices."""
    path = sp.diags_array([-np.ones(length - 1), np.r_[1.0, 2 * np.ones(length - 2), 1.0], -np.ones(length - 1)],
                          offsets=[-1, 0, 1])
    return sp.csr_array(sp.block_diag([path] * count))


@pytest.mark.parametrize(
    "call",
    [
        lambda A: morvane.solve(A, np.ones(A.shape[0]), config=DENSE, method="factor"),
        lambda A: morvane.Preconditioner(A, DENSE),
        lambda A: morvane.Preconditioner(A, DENSE, parts=2),
    ],
    ids=["solve", "Preconditioner", "parts=2"],
)
def test_a_dense_factor_that_cannot_fit_is_refused(monkeypatch, no_engine, call):
    # The grounded grid is one block of 22,501 vertices: with max_dim above it, dense Cholesky
    # of order 22,500 needs 22,500 * 22,501 / 2 doubles (1.9 GiB), beside the 18 MiB of the rest.
    monkeypatch.setattr(morvane._memory, "available_bytes", lambda: 2**30)
    with pytest.raises(MemoryError) as excinfo:
        call(problems.make("grid2d", 22_500).A)
    assert str(excinfo.value) == (
        "factoring this 22,500 x 22,500 matrix by dense Cholesky of its block of 22,501 vertices needs about "
        "1.9 GiB of memory, more than the 1.0 GiB available"
    )


@pytest.mark.parametrize(
    ("A", "available", "config", "refused"),
    [
        # 2,000 blocks of 5 vertices: the bound from N and max_dim (as if one block of 10,001,
        # 763 MiB with the layout's copy) does not fit in 64 MiB; the blocks, 10 doubles each, do.
        (paths(2000), 64 * 2**20, DENSE, False),
        # The default backend's blocks of at most 25 vertices: the bound fits.
        (problems.make("grid2d", 22_500).A, 2**30, None, False),
        # 13 blocks of 2,300 vertices: 20 MiB of dense factor each, 13 of them and the layout's
        # copy of one (297 MiB with the rest) do not fit in 128 MiB.
        (paths(13, 2300), 128 * 2**20, DENSE, True),
    ],
    ids=["many small blocks", "default backend", "many large blocks"],
)
def test_the_dense_estimate_takes_the_blocks_it_will_make(monkeypatch, no_engine, A, available, config, refused):
    monkeypatch.setattr(morvane._memory, "available_bytes", lambda: available)
    if refused:
        with pytest.raises(MemoryError) as excinfo:
            morvane.Preconditioner(A, config)
        assert str(excinfo.value) == (
            "factoring this 29,900 x 29,900 matrix by dense Cholesky of 13 blocks of up to 2,300 vertices needs "
            "about 297.1 MiB of memory, more than the 128.0 MiB available"
        )
    else:
        with pytest.raises(AssertionError, match="the engine was asked to work"):
            morvane.Preconditioner(A, config)


def test_a_huge_split_is_refused_whatever_the_machine():
    # 4,294,967,295 copies of each of the 84 edges of a 49-vertex grid: no machine has 115 TiB to give.
    with pytest.raises(MemoryError) as excinfo:
        morvane.solve(problems.make("grid2d", 49).A, np.ones(49), config=Config(split=2**32 - 1))
    assert str(excinfo.value).startswith(
        "factoring this 49 x 49 matrix with split=4294967295 needs about 115.0 TiB of memory, more than the "
    )


@pytest.mark.parametrize("meminfo", [None, "MemTotal:       16384 kB\n", "MemAvailable: many kB\n"])
def test_without_a_figure_for_available_memory_there_is_no_check(available, meminfo):
    available(meminfo)
    assert morvane._memory.available_bytes() is None
    f = morvane.factorize(ring(), Config(split=1000))
    assert f.shape == (6, 6)


@pytest.mark.parametrize(
    ("count", "text"),
    [(0, "0 bytes"), (1023, "1023 bytes"), (1024, "1.0 KiB"), (5 * 2**30 + 2**29, "5.5 GiB"), (2**60, "1024.0 PiB")],
)
def test_format_bytes(count, text):
    assert morvane._memory.format_bytes(count) == text
