"""`Factorization`, the package's one factor type, and `factorize`, which makes it.

The engine (`morvane._engine`) factors with the same core and the same randomness as the
extension module `_morvane`: for the same matrix, configuration and seed, the ordinary factor's
application equals ``_morvane.factorize(A, config).solve(b)`` in every bit. A `Factorization`
holds whichever kind `factorize` made (ordinary or partitioned, of A as numbered or renumbered
for locality); its members are the same for every kind.
"""

from __future__ import annotations

import warnings
from collections.abc import Callable
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

import _morvane
from _morvane import DenseFailure, Fallback

from . import _engine
from ._config import Config
from ._input import SYMMETRY_RTOL, as_csr, engine_matrix, symmetrized
from ._memory import check_factorization
from ._ordering import check_reorder
from ._partition import check_parts
from ._plan import check_precision, factor_plan
from ._threads import resolve_threads

FloatArray = npt.NDArray[np.float64]
Reorder = Literal["auto", "none", "rcm"]
Precision = Literal["double", "single"]

_DENSE_FAILURES = (DenseFailure.NonPositivePivot, DenseFailure.NonFinitePivot)


def _fallback(kind: str, number: int, failure: int) -> Fallback:
    if kind == "InvalidPivot":
        return Fallback.InvalidPivot(number, _DENSE_FAILURES[failure])
    return Fallback.WillNotFit(number)


def check_progress(progress: Any) -> None:
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, got {type(progress).__qualname__}")


class Factorization:
    """The approximate Cholesky factor of an SDDM or graph Laplacian matrix A.

    Made by `factorize` (and by `solve` and `Preconditioner`, which hold one). It applies the
    approximate inverse Z of A, ``z = Z b``, to a vector or to the columns of a matrix, and
    describes what the factorization found. A factor of A split into parts (``parts > 1``), or
    made of A renumbered for locality (``ordering`` is not None), is the same type with the same
    members, and takes and returns vectors in A's own numbering.

    Factorizations are immutable: they pickle through one checked, versioned byte image (a
    damaged image raises ValueError when loaded), and copies share the read-only arrays. They
    are not constructed directly.

    A block of A is a connected component, except that all components that reach diagonal
    excess form one block, joined through the ground vertex; on every other block A is a
    singular Laplacian, and Z returns the zero-mean solution for the right-hand side with its
    mean removed.

    See Also
    --------
    factorize : makes one.
    Preconditioner : a factorization as a SciPy ``LinearOperator``.

    Examples
    --------
    >>> import numpy as np, pickle, morvane
    >>> from morvane import problems
    >>> A = problems.make("grid2d", 10_000).A
    >>> f = morvane.factorize(A)
    >>> f.shape, f.n, f.parts, int(f.grounded.sum())
    ((10000, 10000), 10001, 1, 1)
    >>> b = np.ones(A.shape[0])
    >>> bool(np.array_equal(f.apply(b), pickle.loads(pickle.dumps(f)) @ b))
    True
    """

    __slots__ = ("_impl",)
    _impl: Any

    def __init__(self, impl: Any) -> None:
        if not isinstance(impl, _engine.Factorization):
            raise TypeError(
                "Factorization objects are made by morvane.factorize(A) or Factorization.from_factor, "
                f"not from {type(impl).__qualname__}"
            )
        self._impl = impl

    @classmethod
    def from_factor(cls, factor: _morvane.Factor) -> Factorization:
        """The `Factorization` of a factor made by the extension module.

        Parameters
        ----------
        factor : _morvane.Factor
            A factor of ``_morvane.factorize`` or ``_morvane.factorize_raw``, the module's lower
            layer.

        Returns
        -------
        Factorization
            The same operator bit for bit, laid out for fast application, with the members of
            every `Factorization` (``matrix_edges`` is None: the module does not report it).

        Raises
        ------
        TypeError
            If `factor` is not a ``_morvane.Factor``.

        Examples
        --------
        >>> import numpy as np, _morvane, morvane
        >>> from morvane import problems
        >>> A = problems.make("grid2d", 400).A
        >>> low = _morvane.factorize(A)
        >>> f = morvane.Factorization.from_factor(low)
        >>> b = np.ones(400)
        >>> bool(np.array_equal(f.apply(b), low.solve(b)))
        True
        """
        if not isinstance(factor, _morvane.Factor):
            raise TypeError(f"factor must be a _morvane.Factor, got {type(factor).__qualname__}")
        return cls(_engine.Factorization.from_factor(factor))

    # ---- what the factor is ------------------------------------------------------------------

    @property
    def shape(self) -> tuple[int, int]:
        """``(N, N)``, the shape of A."""
        N = int(self._impl.matrix_dim)
        return (N, N)

    @property
    def dtype(self) -> np.dtype[np.float64]:
        """float64, the type of every result."""
        return np.dtype(np.float64)

    @property
    def n(self) -> int:
        """The working dimension: N, plus one for the ground vertex when some row of A has
        diagonal excess."""
        return int(self._impl.n)

    @property
    def n_steps(self) -> int:
        """Elimination steps: one per vertex but the last of each block."""
        return int(self._impl.n_steps)

    @property
    def parts(self) -> int:
        """Parts the rows were split into; 1 for the ordinary factor."""
        return int(self._impl.parts)

    @property
    def levels(self) -> int:
        """0 for the ordinary factor; for a partitioned one 1, plus one for every time its
        interface was partitioned again."""
        return int(self._impl.levels)

    @property
    def precision(self) -> str:
        """How the factor stores its scales and fractions: "double" (float64) or "single"
        (rounded to float32, asked for with ``precision="single"``); its application computes in
        float64 either way."""
        return str(self._impl.precision)

    @property
    def interface_rows(self) -> int:
        """Rows on the interface between the parts (0 for the ordinary factor)."""
        return int(self._impl.interface_rows)

    @property
    def interface_rows_by_level(self) -> tuple[int, ...]:
        """The interface's rows level by level: the parts' interface first, then what is left of
        it each time it was partitioned again; () for the ordinary factor."""
        return tuple(int(m) for m in self._impl.interface_rows_by_level)

    @property
    def ordering(self) -> npt.NDArray[np.int64] | None:
        """None, or the renumbering the factor was made in: row ``ordering[k]`` of A was its
        row k. Vectors are taken and returned in A's numbering all the same."""
        order = self._impl.ordering
        if order is None:
            return None
        out = order.astype(np.int64)
        out.setflags(write=False)
        return out

    @property
    def entries(self) -> int:
        """Stored column entries: elimination targets and the dense factors' values."""
        return int(self._impl.entries)

    @property
    def nbytes(self) -> int:
        """Bytes held by the factor's arrays."""
        return int(self._impl.nbytes)

    @property
    def matrix_edges(self) -> int | None:
        """Edges of the graph of A (off-diagonal pairs with a nonzero value); None for a factor
        taken over from the extension module (`from_factor`)."""
        edges = self._impl.matrix_edges
        return None if edges is None else int(edges)

    @property
    def entries_per_edge(self) -> float:
        """``entries / matrix_edges``, the factor's size relative to A (nan when unknown)."""
        edges = self.matrix_edges
        return self.entries / edges if edges else float("nan")

    @property
    def components(self) -> npt.NDArray[np.int64]:
        """For every row of A, the number of its block, blocks numbered by their smallest
        row."""
        labels: npt.NDArray[np.int64] = self._impl.components()
        return labels

    @property
    def grounded(self) -> npt.NDArray[np.bool_]:
        """For every block, whether it holds diagonal excess."""
        return np.array(self._impl.grounded(), dtype=bool)

    @property
    def fallbacks(self) -> list[Fallback]:
        """Blocks meant for dense Cholesky that were eliminated approximately, in block order
        (the ordinary factor's; a partitioned factor keeps none)."""
        return [_fallback(kind, number, failure) for kind, number, failure, _ in self._impl.fallbacks()]

    def traffic_bytes(self, columns: int = 1) -> int | None:
        """The bytes one application to `columns` columns must move at the least.

        Parameters
        ----------
        columns : int, default 1
            Columns applied at once.

        Returns
        -------
        int or None
            The factor's arrays read by the forward and the backward pass, the index maps read
            twice, and the vectors (scattered reads of the factor's targets counted as cached).
            Divided by the bytes of one product with A, it bounds how close an application can
            come to it. None for a partitioned factor, whose parts are laid out apart.

        Examples
        --------
        >>> import morvane
        >>> from morvane import problems
        >>> f = morvane.factorize(problems.make("grid2d", 400).A)
        >>> f.traffic_bytes(4) > f.traffic_bytes(1)
        True
        """
        traffic = self._impl.traffic_bytes(columns)
        return None if traffic is None else int(traffic)

    # ---- the application ---------------------------------------------------------------------

    def apply(self, b: npt.ArrayLike, out: FloatArray | None = None, *, threads: int | None = 1) -> FloatArray:
        """Apply the approximate inverse: ``z = Z b``.

        Parameters
        ----------
        b : array_like
            Shape ``(N,)`` or ``(N, k)``, real and finite. The k columns are applied in one
            pass over the factor; each equals its own single application bit for bit.
        out : numpy.ndarray, optional
            Receives the result and is returned: a writeable float64 array of b's shape, in C
            order; it may be `b` itself, and must not overlap it otherwise.
        threads : int or None, default 1
            Threads for the columns (and, for one column, for the blocks of a disconnected
            matrix or the parts of a partitioned factor); None for every core the process may
            use. The result is the same bit for bit for any number.

        Returns
        -------
        numpy.ndarray
            ``Z b``, shaped like b (`out` when given).

        Raises
        ------
        TypeError
            For b or out of the wrong type, or threads that is not an integer.
        ValueError
            For b of the wrong shape or with a non-finite entry, out of the wrong shape or
            layout or overlapping b, or threads below 1.

        Examples
        --------
        >>> import numpy as np, morvane
        >>> from morvane import problems
        >>> A = problems.make("grid2d", 400).A
        >>> f = morvane.factorize(A)
        >>> B = np.ones((400, 3))
        >>> Z = f.apply(B, threads=2)
        >>> bool(np.array_equal(Z[:, 1], f.apply(B[:, 1])))
        True
        """
        count = resolve_threads(threads)
        N = self.shape[0]
        arr = _as_operand(b)
        if arr.shape[0] != N:
            raise ValueError(f"b has {arr.shape[0]} rows but the factor has {N}")
        if out is None:
            out = np.empty(arr.shape, dtype=np.float64)
        else:
            _check_out(out, arr.shape)
        k = 1 if arr.ndim == 1 else arr.shape[1]
        self._impl.apply_into(arr.reshape(N, k), out.reshape(N, k), count, arr.ndim == 1)
        return out

    def matvec(self, b: npt.ArrayLike) -> FloatArray:
        """``Z b`` for a vector: `apply` on one thread, for the linear-operator protocol.

        Parameters
        ----------
        b : array_like
            N values, or an ``(N, 1)`` array.

        Returns
        -------
        numpy.ndarray
            ``Z b``, of shape ``(N,)``.

        See Also
        --------
        apply

        Examples
        --------
        >>> import numpy as np, scipy.sparse.linalg as sla, morvane
        >>> from morvane import problems
        >>> f = morvane.factorize(problems.make("grid2d", 400).A)
        >>> M = sla.aslinearoperator(f)
        >>> bool(np.array_equal(M.matvec(np.ones(400)), f.apply(np.ones(400))))
        True
        """
        return self.apply(np.asarray(b).reshape(self.shape[0]))

    rmatvec = matvec

    def matmat(self, B: npt.ArrayLike) -> FloatArray:
        """``Z B`` for a matrix of columns: `apply` on one thread, for the linear-operator protocol.

        Parameters
        ----------
        B : array_like
            Shape ``(N, k)``.

        Returns
        -------
        numpy.ndarray
            ``Z B``, of shape ``(N, k)``.

        Raises
        ------
        ValueError
            If B is not 2-D.

        See Also
        --------
        apply
        """
        arr = np.asarray(B)
        if arr.ndim != 2:
            raise ValueError(f"B must be 2-D, got shape {arr.shape}")
        return self.apply(arr)

    rmatmat = matmat

    def __matmul__(self, b: npt.ArrayLike) -> FloatArray:
        return self.apply(b)

    # ---- copies, pickling, display -------------------------------------------------------------

    def __copy__(self) -> Factorization:
        return self

    def __deepcopy__(self, memo: dict[int, Any]) -> Factorization:
        # The arrays are never written after construction: a copy may share them.
        return self

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        return (_from_bytes, (self._impl.serialize(),))

    def __repr__(self) -> str:
        N = self.shape[0]
        kind = f"{self.parts} parts, {self.interface_rows:,} interface rows, " if self.parts > 1 else ""
        blocks = len(self.grounded)
        return (
            f"<{N}x{N} morvane.Factorization, {kind}{self.n_steps:,} elimination steps, {blocks:,} block(s), "
            f"{self.entries:,} entries, {self.nbytes / 2**20:.1f} MiB"
            f"{', renumbered' if self.ordering is not None else ''}>"
        )

    def _announce_fallbacks(self, *, stacklevel: int) -> None:
        """The RuntimeWarning of the extension module's factorize for the blocks that fell back,
        attributed `stacklevel` frames above the caller."""
        records = self._impl.fallbacks()
        if records:
            descriptions = ", ".join(text for _, _, _, text in records)
            warnings.warn(
                f"{len(records)} block(s) routed to exact Cholesky fell back to approximate "
                f"elimination: {descriptions}",
                RuntimeWarning,
                stacklevel=stacklevel + 1,
            )


def singular_labels(grounded: npt.NDArray[np.bool_], labels: npt.NDArray[np.int64]) -> tuple[int, npt.NDArray[np.intp]]:
    """(count, label) of the singular blocks of `grounded`, label[i] the index of the singular
    block that holds row i (whose block is labels[i]), or -1 for rows of the grounded block."""
    singular = ~grounded
    count = int(singular.sum())
    if count == 0:
        return 0, np.empty(0, dtype=np.intp)
    renumber = np.full(singular.size, -1, dtype=np.intp)
    renumber[singular] = np.arange(count)
    return count, renumber[labels]


def factorize(
    A: Any,
    config: Config | _morvane.Config | None = None,
    *,
    parts: int | Literal["auto"] = "auto",
    threads: int | None = None,
    reorder: Reorder = "none",
    progress: Callable[[dict[str, Any]], object] | None = None,
    symmetry_rtol: float = SYMMETRY_RTOL,
    precision: Precision = "single",
) -> Factorization:
    """Factor an SDDM or graph Laplacian matrix approximately.

    Parameters
    ----------
    A : scipy.sparse matrix or array, or numpy.ndarray
        Square, real and finite; symmetric, with non-positive off-diagonal entries, and
        diagonally dominant (a graph Laplacian, or one with excess on its diagonal).
    config : Config, optional
        Seed, split edges and backend (see `Config`); the default ``Config()``.
    parts : int or "auto", default "auto"
        "auto" lets the matrix alone choose, never the threads, so that the factor is the same
        bit for bit on any machine: 2 parts for a matrix of at least 500,000 rows whose two
        ranges of rows put at most 2% of the rows on the interface (a grid or mesh numbered with
        locality), 1 part for any other (METIS is never run, and a matrix that ``reorder``
        renumbers gets 1 part). On two free cores two parts solve a million-row grid in about
        two thirds of the time of one; on one thread they cost between 0.96 and 1.14 times as
        much (bench/RESULTS.md, "parts=\"auto\"").
        1 makes the ordinary factor; k >= 2 (at most N) splits the rows into k parts (contiguous
        ranges of rows where at most 2% of the rows lie on their interface, as on a grid
        numbered row by row; otherwise METIS's partition, from the ``partition`` extra) whose
        interiors are eliminated in parallel, then the interface between them. When more than a
        quarter of the rows would lie on the interface (graphs without small separators, such
        as expanders) the ordinary factor is made instead; ``parts`` of the result says which.
    threads : int or None, default None
        Threads for the factorization (the parts, or the blocks of a disconnected matrix); None
        for every core the process may use. The factor is the same bit for bit for any number.
    reorder : {"none", "rcm", "auto"}, default "none"
        "rcm" factors A renumbered by reverse Cuthill-McKee, which keeps neighbours close in
        memory; "auto" does so for a matrix of at least 100,000 rows whose numbering scatters
        neighbours. The factor still takes and returns vectors in A's numbering (see
        `Factorization.ordering`). Not together with ``parts >= 2``, which orders the factor by
        its parts; with ``parts="auto"`` it makes the choice 1 part where it renumbers.
    progress : callable, optional
        Called at most four times a second with a dict of the elimination steps done and their
        total (``"factor_steps"``, ``"factor_total"``).
    symmetry_rtol : float, default 1e-10
        Mirrored entries a_ij and a_ji that differ by at most ``symmetry_rtol * max(|a_ij|,
        |a_ji|)`` are one value rounded two ways (as in scikit-learn's affinities, whose
        ``check_symmetric`` allows 1e-10): both are replaced by their average. Entries further
        apart are an error naming them. 0 demands symmetry bit for bit.
    precision : {"single", "double"}, default "single"
        How the factor stores its scales and fractions. "single" rounds them to float32 once
        made, which halves the bytes every application streams; the application's arithmetic
        and its vectors stay float64, and the result is still symmetric positive semidefinite,
        a preconditioner of the same quality (on the benchmark problems the iterations were
        the double factor's, or fewer). A factor whose values lie beyond float32's range of
        normal numbers stays double (see `Factorization.precision`). "double" keeps the
        values as eliminated.

    Returns
    -------
    Factorization
        The factor. With ``parts=1``, ``precision="double"`` and the default ``reorder="none"``
        its application equals ``_morvane.factorize(A, config).solve(b)`` bit for bit; so it
        does with the default ``parts="auto"`` for a matrix that is given 1 part
        (``Factorization.parts`` says).

    Raises
    ------
    TypeError
        For an argument of the wrong type.
    ValueError
        For a value out of range, or a matrix that is not SDDM (the message names the entry).
    MemoryError
        Before anything is allocated, when the factorization's estimated peak is more than the
        machine has available.
    KeyboardInterrupt
        On Ctrl-C, within a fraction of a second.

    Warns
    -----
    RuntimeWarning
        When blocks routed to dense Cholesky fell back to approximate elimination.

    See Also
    --------
    Factorization : what it returns.
    solve : factors and solves in one call.
    Preconditioner : a factorization as a SciPy ``LinearOperator``.

    Examples
    --------
    >>> import numpy as np, morvane
    >>> from morvane import problems
    >>> A = problems.make("grid2d", 10_000).A
    >>> f = morvane.factorize(A, morvane.Config(seed=1), parts=4)
    >>> f.parts, f.shape
    (4, (10000, 10000))
    >>> morvane.factorize(A, parts="auto").parts  # 10,000 rows: too few for two parts to pay
    1
    """
    return make_factorization(
        A, config, parts, threads, reorder, progress, symmetry_rtol, stacklevel=2, precision=precision
    )


def make_factorization(
    A: Any,
    config: Any,
    parts: Any,
    threads: Any,
    reorder: Any,
    progress: Any,
    symmetry_rtol: Any,
    *,
    stacklevel: int,
    precision: Any = "single",
) -> Factorization:
    """`factorize`, announcing fallbacks `stacklevel` frames above its caller (1: the caller)."""
    csr = symmetrized(as_csr(A), symmetry_rtol)
    settings = Config.of(config)
    count = resolve_threads(threads)
    part_count = check_parts(parts, csr.shape[0])
    reorder = check_reorder(reorder)
    if isinstance(part_count, int) and part_count > 1 and reorder != "none":
        raise ValueError("reorder applies to the ordinary factor; with parts >= 2 the parts order the factor")
    precision = check_precision(precision)
    check_progress(progress)
    check_factorization(csr, settings)
    plan = factor_plan(csr, part_count, reorder, precision=precision)
    factor = Factorization(_engine.factorize(engine_matrix(csr), settings, plan, count, progress))
    factor._announce_fallbacks(stacklevel=stacklevel + 1)
    return factor


def _from_bytes(data: bytes) -> Factorization:
    """A factorization from its pickled image; ValueError when the image is damaged or foreign."""
    if not isinstance(data, bytes):
        raise TypeError(f"a factorization image is bytes, got {type(data).__qualname__}")
    return Factorization(_engine.Factorization.deserialize(data))


def _as_operand(b: npt.ArrayLike) -> FloatArray:
    """b as a C-contiguous float64 array of one or two dimensions (the engine checks that every
    value is finite while it reads them, and names the first that is not)."""
    arr = np.asarray(b)
    if arr.dtype.kind not in "fiu":
        raise TypeError(f"b must have a real floating-point or integer dtype, got {arr.dtype}")
    if arr.ndim not in (1, 2):
        raise ValueError(f"b must be 1-D or 2-D, got shape {arr.shape}")
    return np.ascontiguousarray(arr, dtype=np.float64)


def _check_out(out: Any, shape: tuple[int, ...]) -> None:
    if not isinstance(out, np.ndarray) or out.dtype != np.float64:
        raise TypeError(f"out must be a float64 numpy.ndarray, got {type(out).__qualname__}")
    if out.shape != shape:
        raise ValueError(f"out must have shape {shape}, got {out.shape}")
    if not (out.flags.c_contiguous and out.flags.writeable):
        raise ValueError("out must be C-contiguous and writeable")
