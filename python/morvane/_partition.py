"""Partitioned factors: the rows split into parts, every part's interior eliminated on a thread of
its own, the interface between them factored after.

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

from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from _morvane import Config

from . import _engine
from ._factorization import _EngineFactor, as_u32, engine_config, resolve_threads
from ._input import Csr
from ._memory import check_factorization

FloatArray = npt.NDArray[np.float64]

# METIS's own random choices (coarsening matches, initial partitions) follow this seed.
METIS_SEED = 0
# morvane.solve makes the ordinary factor instead when more of the rows than this share lie on
# the interface: the parts then hold little to eliminate in parallel, and the interface's Schur
# complement, factored after them on its own, is most of the work (see bench/RESULTS.md,
# "Partitioned factors").
MAX_INTERFACE_SHARE = 0.25
# Contiguous ranges of rows serve as the parts when at most this share of the rows lies on their
# interface: its serial elimination then costs a few percent of the factorization, METIS's
# partition a third of it.
STRIPE_INTERFACE_SHARE = 0.02


def check_parts(parts: Any, n: int) -> int:
    """parts as a positive int, at most the number of rows (1 for an empty matrix)."""
    if isinstance(parts, bool) or not isinstance(parts, (int, np.integer)):
        raise TypeError(f"parts must be a positive integer, got {type(parts).__qualname__}")
    if parts < 1:
        raise ValueError(f"parts must be at least 1, got {parts}")
    if parts > max(n, 1):
        raise ValueError(f"parts must be at most the number of rows ({n}), got {parts}")
    return int(parts)


def partition(csr: Csr, parts: int) -> npt.NDArray[np.uint32]:
    """The part of every row: contiguous ranges of rows when they cut few rows (see
    `choose_partition`), METIS's k-way partition otherwise."""
    return choose_partition(csr, parts)[0]


def choose_partition(csr: Csr, parts: int) -> tuple[npt.NDArray[np.uint32], float]:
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
    ranges = (np.arange(n, dtype=np.int64) * parts // n).astype(np.uint32)
    share = interface_share(csr, ranges)
    if share <= STRIPE_INTERFACE_SHARE:
        return ranges, share
    labels = metis_partition(csr, parts)
    return labels, interface_share(csr, labels)


def metis_partition(csr: Csr, parts: int) -> npt.NDArray[np.uint32]:
    """METIS's k-way partition of the graph of A (its nonzero off-diagonal entries; the diagonal
    and explicit zeros are not edges), with METIS's seed fixed. choose_partition calls it only
    for a matrix whose ranges cut many rows, so the graph has edges."""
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
    options = pymetis.Options(seed=METIS_SEED)
    _, membership = pymetis.part_graph(parts, pymetis.CSRAdjacency(xadj, adjncy), options=options)
    return np.asarray(membership, dtype=np.uint32)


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


class PartitionedFactorization(_EngineFactor):
    """The factor of an SDDM or Laplacian matrix split into parts (see `morvane.Preconditioner`'s
    and `morvane.solve`'s `parts`): the same operator contract as `Factorization`, with
    `n_parts` and `interface_size` (the rows on the interface between the parts). `apply(b)`
    runs the parts' passes on `threads` threads; the result is the same bit for bit for any
    number. It pickles and copies; copies share the read-only arrays.

    >>> import morvane
    >>> from morvane import problems
    >>> A = problems.make("grid2d", 10_000).A
    >>> f = morvane.Preconditioner(A, parts=4).factor
    >>> f.shape, f.n_parts
    ((10000, 10000), 4)
    """

    __slots__ = ()

    def __init__(self, impl: Any) -> None:
        if not isinstance(impl, _engine.PartitionedFactorization):
            raise TypeError(
                "PartitionedFactorization objects are made by morvane.Preconditioner(A, parts=k) "
                f"or morvane.solve, not from {type(impl).__qualname__}"
            )
        self._impl = impl

    @classmethod
    def of_csr(
        cls,
        csr: Csr,
        config: Config | None,
        parts: int,
        *,
        threads: int | None = 1,
        progress: Callable[[dict[str, Any]], object] | None = None,
    ) -> PartitionedFactorization:
        """Partition a CSR matrix with float64 values into `parts` parts and factor it, the parts
        on `threads` threads."""
        settings = engine_config(config)
        parts = check_parts(parts, csr.shape[0])
        check_factorization(csr, settings)
        count = resolve_threads(threads)
        if progress is not None and not callable(progress):
            raise TypeError(f"progress must be callable or None, got {type(progress).__qualname__}")
        labels = partition(csr, parts)
        impl = _engine.factorize_partitioned(
            as_u32(csr.indptr, "indptr"),
            as_u32(csr.indices, "indices"),
            np.ascontiguousarray(csr.data, dtype=np.float64),
            csr.shape[0],
            labels,
            parts,
            threads=count,
            progress=progress,
            **settings,
        )
        return cls(impl)

    @property
    def n_parts(self) -> int:
        return int(self._impl.n_parts)

    @property
    def interface_size(self) -> int:
        """Rows on the interface: those with a neighbour in a part of lower number."""
        return int(self._impl.interface_size)

    @property
    def levels(self) -> int:
        """1, plus one for every time the interface was partitioned again (from 8,192 rows)."""
        return int(self._impl.levels)

    @property
    def n_steps(self) -> int:
        """Elimination steps: the parts' and the interface factor's."""
        return int(self._impl.n_steps)

    def apply(self, b: npt.ArrayLike, out: FloatArray | None = None, *, threads: int | None = 1) -> FloatArray:
        """z = Z b for b of shape (N,) or (N, k), as `Factorization.apply`; the parts' passes run
        on `threads` threads (None: every core the process may use), with the same result bit for
        bit for any number."""
        count = resolve_threads(threads)
        arr, out = self._operands(b, out)
        N = arr.shape[0]
        k = 1 if arr.ndim == 1 else arr.shape[1]
        self._impl.apply_block_into(arr.reshape(N, k), out.reshape(N, k), count)
        return out

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        return (_from_state, self._impl.state())

    def __repr__(self) -> str:
        N = self.shape[0]
        return (
            f"<{N}x{N} morvane.PartitionedFactorization, {self.n_parts} parts, "
            f"{self.interface_size:,} interface rows, {self.n_steps:,} elimination steps, "
            f"{self.entries:,} entries, {self.nbytes / 2**20:.1f} MiB>"
        )


def _from_state(*state: Any) -> PartitionedFactorization:
    """A partitioned factorization from its pickled arrays; ValueError when they are inconsistent."""
    return PartitionedFactorization(_engine.PartitionedFactorization.from_state(*state))
