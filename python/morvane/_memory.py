"""What a factorization will need in memory, checked against what the machine has before the
engine allocates anything large.

Without the check a factorization that cannot fit ends in the allocator's bare MemoryError, or,
since Linux hands out memory it does not have, in the process being killed part way through;
on a shared machine that can be another user's process.

The estimate is a count of the matrix's graph, in bytes per vertex and per edge copy, from the
peaks of resident memory of factorizations of generated problems (measured in bench/RESULTS.md,
section "Memory of the factorization"):

- without split the random 8-regular graph, an expander whose elimination fills the most, needs
  the most per edge; grids, paths and diagonal matrices (every row's excess an edge to the
  ground vertex) need less;
- with split s the engine works on s copies of every edge, so the memory grows with s; grids
  grow slower than the expander, since their fill stays merged;
- the minimum-degree queue of a block holds 2 c s + 1 four-byte buckets for a block of c
  vertices, allocated at once, which dominates for a large split of a small matrix.

The peak of one factorization also varies with the state of the process's heap and with
transparent huge pages, by about a tenth between runs in one process.

The estimate takes the expander's figures, the most any measured graph needed, so that it
errs towards refusing: 150 bytes per vertex, 300 per edge copy, and the queue of a block as
large as the matrix (with the ground vertex), all 15% more for the heap's variation. Grids need
about half of it without split, and less with it.

The dense path (a backend `ExactBelow(max_dim)`: every block of c vertices, 2 <= c <= max_dim + 1,
is factored by dense Cholesky) needs the packed factor of order m = c - 1 besides: m (m + 1) / 2
doubles, which nothing above covers. A 2-D grid of 2,500 and of 22,500 unknowns, grounded, is
one block of N + 1 vertices: its dense factorization peaked at 1.0 times that array (the factor
keeps the array the dense Cholesky fills; before the layout took it over it peaked at 2.0). The
layout copies several dense factors one by one, so the estimate counts their sum plus the
largest. The blocks are the connected components of A, those that reach a row with diagonal
excess joined by the ground vertex; they are known exactly before the engine runs
(`_input.singular_components`, a pass over the entries), but the bound from N and max_dim alone,
the most that blocks of at most max_dim + 1 vertices can need, is free and decides most
cases: the components are found only when that bound does not fit.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from _morvane import Backend

from ._input import singular_components

BYTES_PER_VERTEX = 150
BYTES_PER_EDGE_COPY = 300
BUCKET_BYTES = 4
HEAP_SLACK = 1.15

# Generating a problem peaked at 160 (grid2d), 224 (grid3d), 507 (contrast), 844 (regular) and
# 912 (mesh) bytes per requested unknown at 300,000 unknowns.
GENERATE_BYTES_PER_UNKNOWN = 1000

_MEMINFO = "/proc/meminfo"


def available_bytes() -> int | None:
    """Memory the system can give without swapping (MemAvailable), or None where it does not say."""
    try:
        with open(_MEMINFO) as fh:
            for line in fh:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


DENSE_VALUE_BYTES = 8


def _packed(c: int) -> int:
    """Values of the packed factor of a block of c vertices (order c - 1)."""
    return c * (c - 1) // 2


def dense_bound_bytes(n: int, max_dim: int) -> int:
    """The most the dense factors of an n x n matrix can need when blocks of up to max_dim + 1
    vertices go dense: its n + 1 vertices (with a ground vertex) in as many blocks of the largest
    size as they fill, the layout's copy of the largest counted twice."""
    largest = min(n + 1, max_dim + 1)
    if largest < 2:
        return 0
    full, rest = divmod(n + 1, largest)
    return DENSE_VALUE_BYTES * (full * _packed(largest) + _packed(rest) + _packed(largest))


def dense_block_sizes(csr: Any, max_dim: int) -> list[int]:
    """The vertex counts of the blocks that go dense: A's components, those reaching a row with
    diagonal excess joined with the ground vertex into one block."""
    _, label = singular_components(csr)
    grounded = int((label < 0).sum())
    sizes = np.bincount(label[label >= 0]).tolist()
    if grounded:
        sizes.append(grounded + 1)
    return [c for c in sizes if 2 <= c <= max_dim + 1]


def dense_bytes(sizes: list[int]) -> int:
    """The peak of dense factors of blocks of these sizes: one factor is kept as made, several
    are copied one by one into the layout (their sum plus the largest)."""
    values = sum(_packed(c) for c in sizes)
    if len(sizes) > 1:
        values += max(_packed(c) for c in sizes)
    return DENSE_VALUE_BYTES * values


def factorization_bytes(n: int, stored_entries: int, split: int) -> int:
    """The estimated peak of factoring an n x n matrix with `stored_entries` stored entries.

    Off-diagonal entries come in pairs, one per edge; the diagonal is taken as stored. Splits
    of 0 and 1 mean none.
    """
    copies = split if split >= 2 else 1
    edges = max(stored_entries - n, 0) // 2
    queue = BUCKET_BYTES * (2 * (n + 1) * split + 1) if split >= 2 else 0
    return int(HEAP_SLACK * (BYTES_PER_VERTEX * n + BYTES_PER_EDGE_COPY * copies * edges + queue))


def format_bytes(count: float) -> str:
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if count < 1024 or unit == "PiB":
            return f"{count:.0f} {unit}" if unit == "bytes" else f"{count:.1f} {unit}"
        count /= 1024
    raise AssertionError("unreachable")


def require(needed: int, what: str) -> None:
    """MemoryError when `what` needs more than the machine has available; nothing where that is unknown."""
    available = available_bytes()
    if available is not None and needed > available:
        raise MemoryError(
            f"{what} needs about {format_bytes(needed)} of memory, more than the "
            f"{format_bytes(available)} available"
        )


def check_factorization(csr: Any, config: Any) -> None:
    """Refuse, before the engine allocates, a factorization that cannot fit in memory.

    config: the `Config` of the factorization (its split, and the dense path's max_dim).
    """
    n = int(csr.shape[0])
    split = config.split or 0
    what = f"factoring this {n:,} x {n:,} matrix" + (f" with split={split}" if split >= 2 else "")
    needed = factorization_bytes(n, int(csr.nnz), split)
    backend = config.backend
    max_dim = int(backend.max_dim) if isinstance(backend, Backend.ExactBelow) else 0
    available = available_bytes()
    if available is None or max_dim == 0 or needed + dense_bound_bytes(n, max_dim) <= available:
        require(needed, what)
        return
    sizes = dense_block_sizes(csr, max_dim)
    dense = dense_bytes(sizes)
    if needed + dense > available and 2 * dense >= needed:
        what += (
            f" by dense Cholesky of its block of {sizes[0]:,} vertices"
            if len(sizes) == 1
            else f" by dense Cholesky of {len(sizes):,} blocks of up to {max(sizes):,} vertices"
        )
    require(needed + dense, what)
