"""What a factorization will need in memory, checked against what the machine has before the
engine allocates anything large.

Without the check a factorization that cannot fit ends in the allocator's bare MemoryError, or,
since Linux hands out memory it does not have, in the process being killed part way through;
on a shared machine that can be another user's process.

The figures are peaks of resident memory during `Factorization.of_csr` (the `PeakMemory` helper
of the benchmark), measured on generated problems of about 200,000 unknowns, in bytes per
(vertex, edge) of the matrix's graph:

- without split: 187 per edge on 2-D and 3-D grids, 184 on a path, 149 per vertex on a
  diagonal matrix (every row's excess becomes an edge to the ground vertex), and 262 per edge
  plus vertex on the random 8-regular graph, an expander whose elimination fills the most
  (230 at 400,000 unknowns);
- with split s the engine works on s copies of every edge: the 8-regular graph took 590, 990,
  1600 and 3070 bytes per edge at s = 2, 4, 8, 16; grids grow slower (320, 500, 690, 1100),
  since their fill stays merged;
- the minimum-degree queue of a block holds 2 c s + 1 four-byte buckets for a block of c
  vertices, allocated at once: a 2,500-vertex grid with s = 100,000 peaked at 18 GB.

The peak of one factorization also varies with the state of the process's heap and with
transparent huge pages: the 8-regular graph of 40,000 vertices peaked between 49.7 and 55.9 MB
in the test suite's process, 12% apart.

The estimate takes the expander's figures, the most any measured graph needed, so that it
errs towards refusing: 150 bytes per vertex, 300 per edge copy, and the queue of a block as
large as the matrix (with the ground vertex), all 15% more for the heap's variation. Grids need
about half of it without split, and less with it.
"""

from __future__ import annotations

from typing import Any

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


def check_factorization(csr: Any, split: int) -> None:
    """Refuse, before the engine allocates, a factorization that cannot fit in memory."""
    n = int(csr.shape[0])
    what = f"factoring this {n:,} x {n:,} matrix" + (f" with split={split}" if split >= 2 else "")
    require(factorization_bytes(n, int(csr.nnz), split), what)
