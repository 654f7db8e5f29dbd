"""The parts of a partitioned factor: the rows split into parts, every part's interior eliminated
on a thread of its own, the interface between them factored after.

The parts are contiguous ranges of rows when those cut few rows (a matrix numbered with locality),
otherwise METIS's through pymetis (the `partition` extra): a k-way partition of the graph of A
that balances the parts' rows and keeps the edge cut small, with METIS's seed fixed so that the
same matrix and part count always give the same parts. The engine takes one side of
every cut edge as the interface (the rows with a neighbour in a part of lower number), so the
parts' interiors never touch and are eliminated independently; the interface's Schur complement
is factored by the ordinary factorization, or, from 8,192 interface rows, partitioned again (the
parts that share the most interface edges merged two by two) and factored by the same scheme,
level after level, so that the interface too is eliminated in parallel. The factor depends on the matrix, the part count, the
configuration and the seed alone, and its application is the same bit for bit for any number of
threads.
"""

from __future__ import annotations

import contextlib
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from ._input import Csr, describe

# METIS's own random choices (coarsening matches, initial partitions) follow this seed.
METIS_SEED = 0
# The ordinary factor is made instead when more of the rows than this share lie on the
# interface: the parts then hold little to eliminate in parallel, and the interface's Schur
# complement, factored after them on its own, is most of the work (see bench/RESULTS.md,
# "Partitioned factors").
MAX_INTERFACE_SHARE = 0.25
# Contiguous ranges of rows serve as the parts when at most this share of the rows lies on their
# interface: its serial elimination then costs a few percent of the factorization, METIS's
# partition a third of it.
STRIPE_INTERFACE_SHARE = 0.02
# METIS runs in a child process from this many rows: there it takes about half a second and
# more, during which the interpreter lock it holds would keep Ctrl-C waiting; below it, the
# child's start would cost more than it saves.
IN_PROCESS_ROWS = 50_000
# What parts="auto" makes of a matrix with at least this many rows whose ranges of rows cut few
# rows: two parts. Below it two parts were no faster on two threads and slower on one (at 10^5
# rows; at 10^6 they pay on two free cores: bench/RESULTS.md, "parts=\"auto\"").
AUTO_PARTS_ROWS = 500_000
AUTO_PARTS = 2
# How often a wait for the child looks whether its caller was interrupted.
POLL_SECONDS = 0.05


def check_parts(parts: Any, n: int) -> int | str:
    """parts as a positive int, at most the number of rows (1 for an empty matrix), or "auto"."""
    if isinstance(parts, str):
        if parts == "auto":
            return parts
        raise ValueError(f"parts must be a positive integer or 'auto', got {parts!r}")
    if isinstance(parts, bool) or not isinstance(parts, (int, np.integer)):
        raise TypeError(f"parts must be a positive integer or 'auto', got {describe(parts)}")
    if parts < 1:
        raise ValueError(f"parts must be at least 1, got {parts}")
    if parts > max(n, 1):
        raise ValueError(f"parts must be at most the number of rows ({n}), got {parts}")
    return int(parts)


def row_ranges(n: int, parts: int) -> npt.NDArray[np.uint32]:
    """The part of every one of n rows when they are split into `parts` contiguous ranges,
    balanced to one row."""
    return (np.arange(n, dtype=np.int64) * parts // n).astype(np.uint32)


def auto_partition(csr: Csr) -> npt.NDArray[np.uint32] | None:
    """The parts that ``parts="auto"`` makes: `AUTO_PARTS` contiguous ranges of rows for a
    matrix of at least `AUTO_PARTS_ROWS` rows whose ranges put at most `STRIPE_INTERFACE_SHARE`
    of the rows on the interface; None (the ordinary factor) for any other matrix.

    The choice looks at the matrix alone, never at the threads, so that the factor stays a
    function of the matrix, configuration, seed, parts and precision. It never runs METIS: where
    ranges cut many rows METIS's partition costs a third of the factorization, more than two
    parts win back on two cores (bench/RESULTS.md, "Partitioned factors")."""
    n = csr.shape[0]
    if n < AUTO_PARTS_ROWS:
        return None
    ranges = row_ranges(n, AUTO_PARTS)
    if interface_share(csr, ranges) > STRIPE_INTERFACE_SHARE:
        return None
    return ranges


def partition(csr: Csr, parts: int) -> npt.NDArray[np.uint32]:
    """The part of every row: contiguous ranges of rows when they cut few rows (see
    `choose_partition`), METIS's k-way partition otherwise."""
    return choose_partition(csr, parts)[0]


def choose_partition(
    csr: Csr, parts: int, cancelled: Callable[[], bool] | None = None
) -> tuple[npt.NDArray[np.uint32], float]:
    """The part of every row and the share of the rows on the interface.

    Contiguous ranges of rows, balanced to one row, when their interface holds at most
    `STRIPE_INTERFACE_SHARE` of the rows: a matrix numbered with locality (a grid row by row,
    a mesh after reverse Cuthill-McKee) is cut by them into slabs whose separators are as small
    as METIS's for a few parts, and they cost one pass over the entries where METIS costs a
    third of the factorization (bench/RESULTS.md, "Partitioned factors"). Otherwise METIS's
    k-way partition of the graph of A (its nonzero off-diagonal entries), with its seed fixed."""
    n = csr.shape[0]
    if parts == 1:
        return np.zeros(n, dtype=np.uint32), 0.0
    ranges = row_ranges(n, parts)
    share = interface_share(csr, ranges)
    if share <= STRIPE_INTERFACE_SHARE:
        return ranges, share
    labels = metis_partition(csr, parts, cancelled)
    return labels, interface_share(csr, labels)


def metis_partition(
    csr: Csr, parts: int, cancelled: Callable[[], bool] | None = None
) -> npt.NDArray[np.uint32]:
    """METIS's k-way partition of the graph of A (its nonzero off-diagonal entries; the diagonal
    and explicit zeros are not edges), with METIS's seed fixed. choose_partition calls it only
    for a matrix whose ranges cut many rows, so the graph has edges.

    A graph of `IN_PROCESS_ROWS` rows or more is partitioned in a child process (see
    `_metis_child`), the same partition bit for bit: the calling thread waits with the
    interpreter lock free, so that Ctrl-C stops it at once. `cancelled`, when given, is polled
    while it waits (a worker thread's way to learn that its caller was interrupted); the child
    is then stopped and KeyboardInterrupt raised."""
    n = csr.shape[0]
    try:
        import pymetis
    except ImportError as e:
        raise ImportError(
            "parts >= 2 partitions this matrix with METIS through pymetis (contiguous ranges of "
            "its rows would cut too many), which is not installed: pip install 'morvane[partition]'"
        ) from e
    # METIS's own index type, so that pymetis hands the arrays over without copying them.
    index = pymetis.zero_copy_dtype()
    indptr = np.asarray(csr.indptr, dtype=np.int64)
    rows = np.repeat(np.arange(n, dtype=np.int64), np.diff(indptr))
    cols = np.asarray(csr.indices, dtype=np.int64)
    keep = (cols != rows) & (np.asarray(csr.data) != 0.0)
    counts = np.bincount(rows[keep], minlength=n)
    xadj = np.zeros(n + 1, dtype=index)
    np.cumsum(counts, out=xadj[1:])
    adjncy = cols[keep].astype(index)
    if n < IN_PROCESS_ROWS:
        options = pymetis.Options(seed=METIS_SEED)
        _, membership = pymetis.part_graph(parts, pymetis.CSRAdjacency(xadj, adjncy), options=options)
        return np.asarray(membership, dtype=np.uint32)
    header = np.array([parts, n, adjncy.size, np.dtype(index).itemsize], dtype=np.int64)
    payload = header.tobytes() + xadj.tobytes() + adjncy.tobytes()
    child = subprocess.Popen(
        [sys.executable, str(Path(__file__).with_name("_metis_child.py")), str(METIS_SEED)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    # The pipes are fed and drained by threads of their own while this one waits in short
    # sleeps, which Ctrl-C interrupts and between which `cancelled` is asked.
    received: dict[str, bytes] = {}

    def feed() -> None:
        assert child.stdin is not None
        with contextlib.suppress(BrokenPipeError):
            child.stdin.write(payload)
        with contextlib.suppress(BrokenPipeError):
            child.stdin.close()

    def drain(name: str, stream: Any) -> None:
        received[name] = stream.read()

    pipes = [
        threading.Thread(target=feed, daemon=True),
        threading.Thread(target=drain, args=("out", child.stdout), daemon=True),
        threading.Thread(target=drain, args=("err", child.stderr), daemon=True),
    ]
    for pipe in pipes:
        pipe.start()
    try:
        while child.poll() is None:
            time.sleep(POLL_SECONDS)
            if cancelled is not None and cancelled():
                raise KeyboardInterrupt
    except BaseException:
        child.kill()
        child.wait()
        raise
    finally:
        for pipe in pipes:
            pipe.join()
    out, err = received.get("out", b""), received.get("err", b"")
    if child.returncode != 0 or len(out) != 4 * n:
        detail = err.decode(errors="replace").strip().splitlines()
        raise RuntimeError(
            f"METIS's partition failed in its process (exit status {child.returncode})"
            + (f": {detail[-1]}" if detail else "")
        )
    return np.frombuffer(out, dtype=np.int32).astype(np.uint32)


def interface_share(csr: Csr, labels: npt.NDArray[np.uint32]) -> float:
    """The share of the rows on the interface of a labelling, as the engine draws it: the rows
    with a nonzero off-diagonal entry in a column of lower label."""
    n = csr.shape[0]
    if n == 0:
        return 0.0
    indptr = np.asarray(csr.indptr, dtype=np.int64)
    rows = np.repeat(np.arange(n, dtype=np.int32 if n < 2**31 else np.int64), np.diff(indptr))
    lower = labels[np.asarray(csr.indices)] < labels[rows]
    lower &= np.asarray(csr.data) != 0.0
    # The rows come in order, so each run of equal rows is one interface row.
    on = rows[lower]
    return float((np.count_nonzero(on[1:] != on[:-1]) + (on.size > 0)) / n)
