"""`Factorization`: the factor made by the package's native engine, laid out for fast application.

The engine (`morvane._engine`) factors with the same core and the same randomness as
`morvane.factorize`, so for the same matrix, configuration and seed the operator is the same bit
for bit: `Factorization.apply(b)` equals `morvane.factorize(A, config).solve(b)` in every bit.
It differs in what it offers: the factorization runs without holding the interpreter lock, the
factor is stored in elimination order so that its application streams through memory, k
right-hand sides are applied in one pass, it pickles and copies, and it reports what the
factorization found about the matrix.
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Callable
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt

from _morvane import Backend, Config, DenseFailure, ExactFailure, Fallback

from . import _engine
from ._input import Csr
from ._memory import check_factorization

FloatArray = npt.NDArray[np.float64]

_DENSE_FAILURES = (DenseFailure.NonPositivePivot, DenseFailure.NonFinitePivot)
_U32_MAX = np.iinfo(np.uint32).max


def as_u32(a: npt.NDArray[Any], name: str) -> npt.NDArray[np.uint32]:
    """An index array as contiguous uint32, viewed in place when it is int32 or uint32 already.
    The messages are those of `morvane.factorize` for the same arrays."""
    if a.size and int(a.min()) < 0:
        raise ValueError(f"{name} must be non-negative")
    if a.size and int(a.max()) > _U32_MAX:
        raise ValueError(f"{name} exceeds u32::MAX")
    if a.dtype in (np.dtype(np.int32), np.dtype(np.uint32)):
        return np.ascontiguousarray(a).view(np.uint32)
    return np.ascontiguousarray(a, dtype=np.uint32)


def engine_config(config: Config | None) -> dict[str, Any]:
    config = Config() if config is None else config
    if not isinstance(config, Config):
        raise TypeError(f"config must be a morvane.Config or None, got {type(config).__qualname__}")
    backend = config.backend
    exact = isinstance(backend, Backend.ExactBelow)
    return {
        "seed": config.seed,
        "split": config.split or 0,
        "exact": exact,
        "max_dim": backend.max_dim if exact else 0,
        "error_on_failure": exact and backend.on_failure == ExactFailure.Error,
    }


def available_threads() -> int:
    """Every core the process may use: its CPU affinity where the system reports one."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def resolve_threads(threads: int | None) -> int:
    """threads=None: every core the process may use; otherwise a positive integer."""
    if threads is None:
        return available_threads()
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"threads must be a positive integer or None, got {type(threads).__qualname__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    return min(int(threads), 1024)


def _fallback(kind: str, number: int, failure: int) -> Fallback:
    if kind == "InvalidPivot":
        return Fallback.InvalidPivot(number, _DENSE_FAILURES[failure])
    return Fallback.WillNotFit(number)


_Factor = TypeVar("_Factor", bound="_EngineFactor")


class _EngineFactor:
    """What `Factorization` and `PartitionedFactorization` share: the engine's object `_impl`,
    the statistics both engine types report, the checks of an application's operands, and
    copies that share the read-only arrays."""

    __slots__ = ("_impl",)
    _impl: Any

    @property
    def n(self) -> int:
        """The working dimension: N, plus one for the ground vertex when some row has diagonal excess."""
        return int(self._impl.n)

    @property
    def shape(self) -> tuple[int, int]:
        return (int(self._impl.matrix_dim), int(self._impl.matrix_dim))

    @property
    def dtype(self) -> np.dtype[np.float64]:
        return np.dtype(np.float64)

    @property
    def entries(self) -> int:
        """Stored column entries: the (target, fraction) pairs and the dense factors' values."""
        return int(self._impl.entries)

    @property
    def nbytes(self) -> int:
        """Bytes held by the factor's arrays."""
        return int(self._impl.nbytes)

    @property
    def matrix_edges(self) -> int:
        """Edges of the graph of A: off-diagonal pairs (i, j), i < j, with a nonzero value."""
        return int(self._impl.matrix_edges)

    @property
    def entries_per_edge(self) -> float:
        """`entries` / `matrix_edges`, the factor's size relative to the matrix (nan without edges)."""
        edges = self.matrix_edges
        return self.entries / edges if edges else float("nan")

    def _operands(self, b: npt.ArrayLike, out: FloatArray | None) -> tuple[FloatArray, FloatArray]:
        """b as the engine reads it, checked against the factor's rows, and the array that
        receives Z b: `out` once checked, or a new one of b's shape."""
        N = self.shape[0]
        arr = _as_operand(b, "b")
        if arr.shape[0] != N:
            raise ValueError(f"b has {arr.shape[0]} rows but the factor has {N}")
        if out is None:
            out = np.empty(arr.shape, dtype=np.float64)
        else:
            _check_out(out, arr.shape)
        return arr, out

    def __copy__(self: _Factor) -> _Factor:
        return self

    def __deepcopy__(self: _Factor, memo: dict[int, Any]) -> _Factor:
        # The arrays are never written after construction: a copy may share them.
        return self


class Factorization(_EngineFactor):
    """The approximate Cholesky factor of an SDDM or Laplacian matrix, as the engine holds it.

    Made by `morvane.Preconditioner(A)` (its ``.factor``) or `morvane.solve` (its result's
    ``.factor``). `apply(b)` applies the approximate inverse Z to a vector of length N or to the k
    columns of an (N, k) array at once. On a singular block (a connected component without
    diagonal excess) Z returns the zero-mean solution for the right-hand side with its mean
    removed, exactly as `morvane.Factor.solve` does.

    Attributes describe the factor and what the factorization found: `n` (the working dimension,
    N plus the ground vertex when some row has diagonal excess), `shape` (N, N), `n_steps`,
    `fallbacks`, `components` (for every row the number of its block), `grounded` (per block,
    whether it holds diagonal excess), `entries`, `nbytes`, `matrix_edges` and
    `entries_per_edge`.

    Factorizations pickle (a checked, versioned image of every array: a damaged one raises
    ValueError when loaded) and copy cheaply: copies share the read-only arrays.

    A factor made of A renumbered for locality (`ordering` is then the order of A's rows it
    was made in) still takes and returns vectors in A's own numbering.

    >>> import morvane
    >>> from morvane import problems
    >>> A = problems.make("grid2d", 10_000).A
    >>> f = morvane.Preconditioner(A).factor
    >>> f.shape, f.n, int(f.grounded.sum())
    ((10000, 10000), 10001, 1)
    """

    __slots__ = ("_order",)

    def __init__(self, impl: Any, order: npt.NDArray[np.int64] | None = None) -> None:
        if not isinstance(impl, _engine.Factorization):
            raise TypeError(
                "Factorization objects are made by morvane.Preconditioner(A) or morvane.solve, "
                f"not from {type(impl).__qualname__}"
            )
        self._impl = impl
        self._order = None
        if order is not None:
            order = np.asarray(order)
            N = int(impl.matrix_dim)
            if (
                order.dtype.kind not in "iu"
                or order.shape != (N,)
                or not np.array_equal(np.sort(order), np.arange(N))
            ):
                raise ValueError(f"a factorization's ordering must be a permutation of range({N})")
            self._order = order.astype(np.int64)
            self._order.setflags(write=False)

    @classmethod
    def of_csr(
        cls,
        csr: Csr,
        config: Config | None = None,
        *,
        threads: int | None = 1,
        progress: Callable[[dict[str, Any]], object] | None = None,
        stacklevel: int = 2,
        order: npt.NDArray[np.int64] | None = None,
    ) -> Factorization:
        """Factor a CSR matrix with float64 values (as `_input.as_csr` makes it), the independent
        blocks of a disconnected matrix on `threads` threads (None: every core the process may
        use); `progress` gets the steps done and their total at most four times a second.
        `order`: csr is A renumbered, row order[k] of A being its row k (see `ordering`).

        MemoryError, before the engine allocates, when the factorization's estimated peak is more
        than the machine has available (see `_memory`).

        Blocks meant for dense Cholesky that fell back to approximate elimination are announced
        by one RuntimeWarning with the text `morvane.factorize` uses, attributed to the frame
        `stacklevel` levels above the caller of this method (1: the caller itself).
        """
        settings = engine_config(config)
        check_factorization(csr, settings)
        count = resolve_threads(threads)
        if progress is not None and not callable(progress):
            raise TypeError(f"progress must be callable or None, got {type(progress).__qualname__}")
        impl = _engine.factorize(
            as_u32(csr.indptr, "indptr"),
            as_u32(csr.indices, "indices"),
            np.ascontiguousarray(csr.data, dtype=np.float64),
            csr.shape[0],
            threads=count,
            progress=progress,
            **settings,
        )
        factor = cls(impl, order)
        factor.announce_fallbacks(stacklevel=stacklevel + 1)
        return factor

    def announce_fallbacks(self, *, stacklevel: int) -> None:
        """The RuntimeWarning of `morvane.factorize` for the blocks that fell back, if any."""
        records = self._impl.fallbacks()
        if records:
            descriptions = ", ".join(text for _, _, _, text in records)
            warnings.warn(
                f"{len(records)} block(s) routed to exact Cholesky fell back to approximate "
                f"elimination: {descriptions}",
                RuntimeWarning,
                stacklevel=stacklevel + 1,
            )

    # ---- what the factor is ------------------------------------------------------------------

    @property
    def n_steps(self) -> int:
        """Elimination steps, one per vertex but the last of each block: n minus the number of blocks."""
        return int(self._impl.n_steps)

    @property
    def fallbacks(self) -> list[Fallback]:
        """The blocks routed to dense Cholesky that were eliminated approximately, in block order."""
        return [_fallback(kind, number, failure) for kind, number, failure, _ in self._impl.fallbacks()]

    @property
    def ordering(self) -> npt.NDArray[np.int64] | None:
        """None, or the renumbering the factor was made in: row ordering[k] of A was its row k."""
        return self._order

    @property
    def components(self) -> npt.NDArray[np.int64]:
        """For every row of A, the number of its block: its connected component of A, except that
        all components that reach diagonal excess share one block (joined through the ground)."""
        labels: npt.NDArray[np.int64] = self._impl.components()
        if self._order is not None:
            mine = np.empty_like(labels)
            mine[self._order] = labels
            return mine
        return labels

    @property
    def grounded(self) -> npt.NDArray[np.bool_]:
        """For every block, whether it holds diagonal excess. The others are singular: on them A
        is a connected Laplacian whose null space is the constant vector."""
        return np.array(self._impl.grounded(), dtype=bool)

    def traffic_bytes(self, columns: int = 1) -> int:
        """The bytes one application to `columns` columns must move at the least: the factor's
        arrays read by the forward and the backward pass, the index maps read twice, and the
        vectors (scattered reads of the factor's targets counted as cached). Divided by the
        bytes of one product with A, it bounds how close an application can come to it."""
        return int(self._impl.traffic_bytes(columns))

    # ---- the application ---------------------------------------------------------------------

    def apply(self, b: npt.ArrayLike, out: FloatArray | None = None, *, threads: int | None = 1) -> FloatArray:
        """z = Z b for b of shape (N,) or (N, k); every column equals its own single application
        bit for bit. `out`, when given, is a writeable float64 array of b's shape (C order for
        two dimensions) that receives the result and is returned; it may be b itself. The k
        columns are split between `threads` threads (None: every core the process may use), as
        is a single column between the blocks of a disconnected matrix; the result is the same
        bit for bit."""
        count = resolve_threads(threads)
        arr, out = self._operands(b, out)
        if self._order is None:
            self._apply(arr, out, count)
        else:
            # In the factor's numbering, then back; the gathered copy lets out be b itself.
            z = np.empty(arr.shape, dtype=np.float64)
            self._apply(np.ascontiguousarray(arr[self._order]), z, count)
            out[self._order] = z
        return out

    def _apply(self, arr: FloatArray, out: FloatArray, count: int) -> None:
        N = arr.shape[0]
        if arr.ndim == 1 and count == 1:
            self._impl.apply_into(arr, out)
        else:
            k = 1 if arr.ndim == 1 else arr.shape[1]
            self._impl.apply_block_into(arr.reshape(N, k), out.reshape(N, k), count)

    # ---- pickling ----------------------------------------------------------------------------

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        if self._order is None:
            return (_from_bytes, (self._impl.serialize(),))
        return (_from_bytes, (self._impl.serialize(), self._order))

    def __repr__(self) -> str:
        N = self.shape[0]
        blocks = len(self.grounded)
        return (
            f"<{N}x{N} morvane.Factorization, {self.n_steps:,} elimination steps, {blocks:,} block(s), "
            f"{self.entries:,} entries, {self.nbytes / 2**20:.1f} MiB"
            f"{', renumbered' if self._order is not None else ''}>"
        )


def _from_bytes(data: bytes, order: Any = None) -> Factorization:
    """A factorization from its pickled image and ordering; ValueError when the image is damaged
    or foreign or the ordering is not a permutation of its rows."""
    if not isinstance(data, bytes):
        raise TypeError(f"a factorization image is bytes, got {type(data).__qualname__}")
    return Factorization(_engine.Factorization.deserialize(data), order)


def _as_operand(b: npt.ArrayLike, name: str) -> FloatArray:
    """b as a C-contiguous float64 array of one or two dimensions (the engine checks that every
    value is finite while it reads them, and names the first that is not)."""
    arr = np.asarray(b)
    if arr.dtype.kind not in "fiu":
        raise TypeError(f"{name} must have a real floating-point or integer dtype, got {arr.dtype}")
    if arr.ndim not in (1, 2):
        raise ValueError(f"{name} must be 1-D or 2-D, got shape {arr.shape}")
    return np.ascontiguousarray(arr, dtype=np.float64)


def _check_out(out: Any, shape: tuple[int, ...]) -> None:
    if not isinstance(out, np.ndarray) or out.dtype != np.float64:
        raise TypeError(f"out must be a float64 numpy.ndarray, got {type(out).__qualname__}")
    if out.shape != shape:
        raise ValueError(f"out must have shape {shape}, got {out.shape}")
    if not (out.flags.c_contiguous and out.flags.writeable):
        raise ValueError("out must be C-contiguous and writeable")
