"""Checks of user input that come before any factorization work, the matrix as the engine takes
it, and the singular components."""

from __future__ import annotations

import numbers
import operator
from typing import Any, Union

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components

from . import _engine

# The extension proves the matrix SDDM and symmetric itself; here only what it cannot phrase
# for a Python caller is checked: the kind of object, its shape, its element type and that
# every value is finite.
_REAL_KINDS = "fiu"

Csr = Union[sp.csr_array, sp.csr_matrix]


def describe(obj: object) -> str:
    """The name of obj's type, as the messages of refused arguments give it."""
    return type(obj).__qualname__


def as_csr(A: Any, name: str = "A") -> Csr:
    """A as CSR with float64 values, without copying a CSR float64 input; `name` is the
    argument's name in the messages."""
    if not (sp.issparse(A) or isinstance(A, np.ndarray)):
        raise TypeError(f"{name} must be a scipy.sparse matrix or a 2-D numpy.ndarray, got {describe(A)}")
    if A.ndim != 2:
        raise ValueError(f"{name} must be 2-D, got shape {A.shape}")
    if A.dtype.kind not in _REAL_KINDS:
        raise TypeError(f"{name} must have a real floating-point or integer dtype, got {A.dtype}")
    if A.shape[0] != A.shape[1]:
        raise ValueError(f"{name} must be square, got shape {A.shape}")
    if sp.issparse(A):
        _check_structure(A, name)
    csr: Csr = sp.csr_array(A) if isinstance(A, np.ndarray) else A.tocsr()
    stored = int(csr.indptr[-1])
    if csr.indices.size != stored or csr.data.size != stored:
        # Entries past indptr[-1] are no part of the matrix (scipy allows them): views without
        # them, so that every array below has one entry per stored value.
        csr = sp.csr_array((csr.data[:stored], csr.indices[:stored], csr.indptr), shape=csr.shape, copy=False)
    if csr.dtype != np.float64:
        csr = csr.astype(np.float64)
    finite = np.isfinite(csr.data)
    if not finite.all():
        pos = int(np.argmin(finite))
        row = int(np.searchsorted(csr.indptr, pos, side="right")) - 1
        raise ValueError(f"{name} has a non-finite entry at ({row}, {int(csr.indices[pos])})")
    return csr


def positive_count(value: Any, name: str, expected: str) -> int:
    """value as an int of at least 1. A bool or a value that is no integer is a TypeError that
    says `name` must be `expected`; a number below 1 a ValueError."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be {expected}, got bool")
    try:
        count = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be {expected}, got {describe(value)}") from None
    if count < 1:
        raise ValueError(f"{name} must be at least 1, got {count}")
    return count


def _check_structure(A: Any, name: str) -> None:
    """ValueError naming `name` unless the index arrays of a sparse A describe its shape.

    scipy checks them when a matrix is built, not when they are written later (`A.indices[k] =
    -1`), and its conversions (to CSR, to CSC, sorting) trust them: an index out of range makes
    them write outside their arrays. So they are checked here, before anything reads them."""
    n = A.shape[0]
    if A.format in ("csr", "csc"):
        lines = "rows" if A.format == "csr" else "columns"
        indptr, indices = np.asarray(A.indptr), np.asarray(A.indices)
        if indptr.ndim != 1 or indptr.size != n + 1:
            raise ValueError(f"{name}.indptr must have {n + 1} entries, one more than {name} has {lines}")
        stored = min(indices.size, np.asarray(A.data).size)
        if indptr[0] != 0 or indptr[-1] > stored or (np.diff(indptr) < 0).any():
            raise ValueError(
                f"{name}.indptr must start at 0, never decrease and end at most at the number of stored entries ({stored})"
            )
        _check_indices(indices[: indptr[-1]], n, f"{name}.indices")
    elif A.format == "coo":
        if not (np.asarray(A.row).size == np.asarray(A.col).size == np.asarray(A.data).size):
            raise ValueError(f"{name}.row, {name}.col and {name}.data must have the same length")
        _check_indices(np.asarray(A.row), n, f"{name}.row")
        _check_indices(np.asarray(A.col), n, f"{name}.col")
    elif A.format == "bsr":
        try:
            A.check_format(full_check=True)
        except ValueError as e:
            raise ValueError(f"{name} is not a valid BSR matrix: {e}") from None


def _check_indices(indices: npt.NDArray[Any], n: int, name: str) -> None:
    if indices.size and int(indices.min()) < 0:
        raise ValueError(f"{name} must be non-negative")
    if indices.size and int(indices.max()) >= n:
        raise ValueError(f"{name} must be less than {n}, the matrix's dimension")


_U32_MAX = np.iinfo(np.uint32).max


def as_u32(a: npt.NDArray[Any], name: str) -> npt.NDArray[np.uint32]:
    """An index array as contiguous uint32, viewed in place when it is int32 or uint32 already;
    ValueError naming `name` for a negative index or one past the u32 range."""
    if a.size and int(a.min()) < 0:
        raise ValueError(f"{name} must be non-negative")
    if a.size and int(a.max()) > _U32_MAX:
        raise ValueError(f"{name} exceeds u32::MAX")
    if a.dtype in (np.dtype(np.int32), np.dtype(np.uint32)):
        return np.ascontiguousarray(a).view(np.uint32)
    return np.ascontiguousarray(a, dtype=np.uint32)


def engine_matrix(csr: Csr) -> _engine.Matrix:
    """A CSR matrix with float64 values (as `as_csr` makes it) as the engine holds it for a call:
    its index arrays copied and checked, its values borrowed."""
    return _engine.Matrix(
        as_u32(csr.indptr, "indptr"),
        as_u32(csr.indices, "indices"),
        np.ascontiguousarray(csr.data, dtype=np.float64),
        csr.shape[0],
    )


# Pairs of mirrored entries within this relative distance are one value rounded two ways, as
# scikit-learn's affinities are (0.5 * (A + A.T) and kernels evaluated on both triangles): 1e-10 is
# the tolerance of its check_symmetric (absolute there, its affinities lying in [0, 1]; relative
# here, so that the units of the weights do not matter).
SYMMETRY_RTOL = 1e-10


def symmetrized(csr: Csr, symmetry_rtol: Any = SYMMETRY_RTOL) -> Csr:
    """csr with its pairs of mirrored entries that are equal up to rounding made exactly equal.

    A pair a_ij, a_ji (i != j) with |a_ij - a_ji| <= symmetry_rtol * max(|a_ij|, |a_ji|) gets
    their average a_ij / 2 + a_ji / 2 in both places. That sum overflows for no finite pair
    (a + b would, near the largest double), is the correctly rounded mean wherever halving is
    exact (magnitudes above 2^-1021), and is the same whichever triangle holds which value
    (floating-point addition commutes), so the two places hold the same bits. Pairs further
    apart and entries without a mirror are left as they are, for the factorization's symmetry
    check to name.

    csr is a float64 CSR matrix with finite values, as `as_csr` returns it. An exactly symmetric
    matrix, and any matrix when symmetry_rtol is 0, comes back itself: the same object, no copy.
    Otherwise a new matrix is returned and csr is never modified; a csr with unsorted or
    duplicate entries is compared (and returned, when anything was averaged) with its rows
    sorted and duplicates summed, as the factorization reads it.

    Cost: a transpose and a comparison of the values, O(nnz), when the pattern is symmetric
    (O(nnz log nnz) otherwise, or for unsorted rows); then a copy when some pair is averaged.

    Raises TypeError if symmetry_rtol is not a real number and ValueError if it is negative or
    not finite, naming it.
    """
    rtol = non_negative_real(symmetry_rtol, "symmetry_rtol")
    if rtol == 0 or csr.nnz == 0:
        return csr
    canonical = csr
    if not csr.has_canonical_format:
        canonical = csr.copy()
        canonical.sum_duplicates()
    values = canonical.data
    mirror = _mirror_values(canonical)
    differ = np.flatnonzero(values != mirror)  # a missing mirror (nan) differs, and is never close
    if differ.size == 0:
        return csr
    a, b = values[differ], mirror[differ]
    with np.errstate(over="ignore", invalid="ignore"):  # inf <= inf: a tolerance of 2 or more
        close = np.abs(a - b) <= rtol * np.maximum(np.abs(a), np.abs(b))
    if not close.any():
        return csr
    out = canonical.copy() if canonical is csr else canonical
    out.data[differ[close]] = a[close] / 2 + b[close] / 2
    return out


def _mirror_values(canonical: Csr) -> npt.NDArray[np.float64]:
    """For every stored entry (i, j) of a CSR matrix in canonical format (sorted rows, no
    duplicates), the value stored at (j, i), or nan where there is none."""
    # The CSC form of A is the CSR form of its transpose, each row's columns ascending: with a
    # symmetric pattern it lines up entry for entry with A, the mirror of A.data[k] at .data[k].
    transpose = canonical.tocsc()
    if np.array_equal(transpose.indptr, canonical.indptr) and np.array_equal(transpose.indices, canonical.indices):
        return transpose.data
    n = canonical.shape[0]
    rows = np.repeat(np.arange(n, dtype=np.uint64), np.diff(canonical.indptr))
    cols = canonical.indices.astype(np.uint64)
    keys = rows * np.uint64(n) + cols  # ascending: rows in order, columns sorted in each
    wanted = cols * np.uint64(n) + rows
    at = np.minimum(np.searchsorted(keys, wanted), keys.size - 1)
    return np.where(keys[at] == wanted, canonical.data[at], np.nan)


def as_rhs(b: Any, n: int, name: str = "b") -> npt.NDArray[np.float64]:
    """b as a new float64 array of shape (n,) or (n, k), rows in C order (the k values of a row
    together, as the engine takes them), checked finite; `name` is the argument's name in the
    messages."""
    arr = np.asarray(b)
    if arr.dtype.kind not in _REAL_KINDS:
        raise TypeError(f"{name} must have a real floating-point or integer dtype, got {arr.dtype}")
    if arr.ndim not in (1, 2):
        raise ValueError(f"{name} must be 1-D or 2-D, got shape {arr.shape}")
    if arr.shape[0] != n:
        raise ValueError(f"{name} has {arr.shape[0]} rows but A has {n}")
    out = np.array(arr, dtype=np.float64, order="C")
    bad = np.argwhere(~np.isfinite(out))
    if bad.size:
        where = f"({bad[0][0]}, {bad[0][1]})" if out.ndim == 2 else str(bad[0][0])
        raise ValueError(f"{name} has a non-finite entry at {where}")
    return out


# The smallest relative residual double precision can state: a target below it is never met, and
# chasing it drives the conjugate gradient's recurrence to underflow and 0 / 0.
_EPS = float(np.finfo(np.float64).eps)


def _real(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {describe(value)}")
    try:
        return float(value)
    except OverflowError:  # an integer beyond float's range: only its sign matters
        beyond: Any = value  # numbers.Real declares no comparison
        return float("inf") if beyond > 0 else float("-inf")


def non_negative_real(value: Any, name: str) -> float:
    """value as a finite float of at least 0; TypeError or ValueError naming `name` otherwise."""
    out = _real(value, name)
    if not (np.isfinite(out) and out >= 0):
        raise ValueError(f"{name} must be finite and non-negative, got {out}")
    return out


def _column_norms(M: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The 2-norm of every column, without overflow or underflow at any finite scale: each
    column divided by its largest magnitude before it is squared."""
    largest = np.abs(M).max(axis=0)
    scale = np.where(largest > 0, largest, 1.0)
    return largest * np.linalg.norm(M / scale, axis=0)


def check_settings(
    rtol: Any, atol: Any, maxiter: Any, callback: Any, rhs: npt.NDArray[np.float64]
) -> tuple[float, float, int | None]:
    """solve's stopping settings as (rtol, atol, maxiter), refused when of the wrong type or out
    of range, or when they ask for a residual that no right-hand side of `rhs` can reach."""
    rtol, atol = _real(rtol, "rtol"), _real(atol, "atol")
    if not (np.isfinite(rtol) and rtol >= 0 and np.isfinite(atol) and atol >= 0):
        raise ValueError(f"rtol and atol must be finite and non-negative, got rtol={rtol}, atol={atol}")
    if rtol == 0 and atol == 0:
        raise ValueError("rtol and atol are both 0: no residual can meet that; give a positive rtol or atol")
    norms = _column_norms(rhs.reshape(rhs.shape[0], -1)) if rhs.size else np.zeros(0)
    norms = norms[norms > 0]
    if norms.size and (np.maximum(rtol * norms, atol) < _EPS * norms).any():
        raise ValueError(
            f"rtol={rtol:g} and atol={atol:g} ask for a residual below machine precision ({_EPS:.3g} ||b||), "
            f"which double precision cannot reach; give rtol >= {_EPS:.3g} or a larger atol"
        )
    if maxiter is not None:
        # scipy's cg reports success for maxiter=0 whatever the residual, so 0 is refused here.
        maxiter = positive_count(maxiter, "maxiter", "an integer or None")
    if callback is not None and not callable(callback):
        raise TypeError(f"callback must be callable or None, got {describe(callback)}")
    return rtol, atol, maxiter


def singular_components(A: Csr) -> tuple[int, npt.NDArray[np.intp]]:
    """Connected components of A that hold no row with positive diagonal excess.

    Returns (count, label): label[i] is the index of the singular component that holds row i,
    or -1 for rows of components that reach ground. These are the components on which a
    Laplacian is singular with the constant vector as null space, and on which a factor
    returns the zero-mean solution. Excess uses the tolerance the factorization uses, relative
    to the row's magnitude and its stored entry count, so both agree on which rows are grounded.
    """
    n = A.shape[0]
    if n == 0:
        return 0, np.empty(0, dtype=np.intp)
    counts = np.diff(A.indptr)
    rows = np.repeat(np.arange(n), counts)
    on_diagonal = A.indices == rows
    d = np.bincount(rows[on_diagonal], weights=A.data[on_diagonal], minlength=n)
    s = np.bincount(rows[~on_diagonal], weights=A.data[~on_diagonal], minlength=n)
    e = d + s
    magnitude = d + (np.abs(d) - e)
    grounded = e > magnitude * np.finfo(np.float64).eps * counts

    # Explicit zeros join nothing in the factorization, but csgraph reads them as edges.
    graph = A
    if (A.data == 0).any():
        graph = A.copy()
        graph.eliminate_zeros()
    n_comp, comp = connected_components(graph, directed=False)
    reaches_ground = np.zeros(n_comp, dtype=bool)
    reaches_ground[comp[grounded]] = True
    renumber = np.full(n_comp, -1, dtype=np.intp)
    singular = np.flatnonzero(~reaches_ground)
    renumber[singular] = np.arange(singular.size)
    return int(singular.size), renumber[comp]


def remove_means(v: npt.NDArray[np.float64], label: npt.NDArray[np.intp], count: int) -> float:
    """Subtract from v its mean on every singular component; return the norm of what was removed.

    label and count are those of `singular_components`.
    """
    on = label >= 0
    sizes = np.bincount(label[on], minlength=count)
    means = np.bincount(label[on], weights=v[on], minlength=count) / sizes
    v[on] -= means[label[on]]
    return float(np.sqrt(np.dot(means**2, sizes)))
