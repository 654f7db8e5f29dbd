"""Files the `morvane` commands read and write: the matrix, the right-hand sides, generated
problems, and the outputs written at the end of a run.

Readers take paths, never open file objects: scipy's Matrix Market reader given an open file
can abort the whole process on bad content, while given a path (compressed ones included) it
raises a ValueError that says what is wrong. Every problem ends in a `CliError` that names the
file and what was expected. Sizes declared in a file's header are checked against the file and
against the memory the run will need before anything large is read.
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.io
import scipy.sparse as sp

from . import problems
from ._args import CliError
from ._input import Csr, as_csr, as_rhs
from ._memory import GENERATE_BYTES_PER_UNKNOWN, factorization_bytes, require

# What the readers raise for bad content: scipy's ValueError (OverflowError for an integer out
# of range), the decompressors' OSError and EOFError, and numpy's for a damaged .npy.
_READ_ERRORS = (OSError, EOFError, ValueError, OverflowError)
_NPY_MAGIC = b"\x93NUMPY"
# The shortest text a Matrix Market entry can take: "1 1\n" in a coordinate pattern file. An
# array file's value takes "1\n" at least, and a symmetric one stores about half of the
# rows x columns that its header counts: one byte per counted entry.
_MIN_COORDINATE_BYTES = 4
_MIN_ARRAY_BYTES = 1
# Reading a coordinate file holds the entries as (row, column, value) and then as CSR; both
# with 64-bit indices in the worst case.
_READ_BYTES_PER_ENTRY = 40


def _reason(e: BaseException) -> str:
    # An OSError's own text repeats the file name; its reason alone reads better after ours.
    if isinstance(e, OSError) and e.strerror:
        return e.strerror
    return str(e) or type(e).__name__


def _probe(path: str, what: str) -> None:
    """Open the file as given, so that a missing, unreadable or folder name fails with its reason."""
    try:
        with open(path, "rb"):
            pass
    except OSError as e:
        raise CliError(f"cannot read {what} {path!r}: {_reason(e)}") from None


def _compressed(path: str) -> bool:
    return path.endswith((".gz", ".bz2"))


def _header(path: str, what: str) -> tuple[int, int, int, str, str, str]:
    try:
        rows, cols, entries, layout, field, symmetry = scipy.io.mminfo(path)
    except _READ_ERRORS as e:
        raise CliError(f"cannot read {what} {path!r}: {_reason(e)}") from None
    if field == "complex":
        raise CliError(f"cannot use {what} {path!r}: its values are complex, expected real numbers")
    if not _compressed(path):
        # A header that declares more entries than the file can hold would have the reader
        # allocate for all of them before it finds the file short.
        least = _MIN_COORDINATE_BYTES if layout == "coordinate" else _MIN_ARRAY_BYTES
        size = os.path.getsize(path)
        if entries * least > size:
            raise CliError(
                f"cannot read {what} {path!r}: its header declares {rows:,} x {cols:,} with {entries:,} "
                f"entries, more than a file of {size:,} bytes can hold"
            )
    return rows, cols, entries, layout, field, symmetry


def _mmread(path: str, what: str) -> Any:
    try:
        return scipy.io.mmread(path)
    except _READ_ERRORS as e:
        raise CliError(f"cannot read {what} {path!r}: {_reason(e)}") from None


def read_matrix(path: str, split: int | None = None) -> Csr:
    """The matrix of a Matrix Market file (.mtx, .mtx.gz, .mtx.bz2) as CSR with float64 values,
    refused before reading when its size or the factorization it asks for cannot fit in memory."""
    what = "Matrix Market file"
    _probe(path, what)
    rows, cols, entries, layout, _, symmetry = _header(path, what)
    if rows != cols:
        raise CliError(f"cannot use {what} {path!r}: the matrix is {rows:,} x {cols:,}, expected a square matrix")
    stored = entries * (2 if symmetry != "general" else 1)
    read = _READ_BYTES_PER_ENTRY * stored + 16 * (rows + 1)
    require(
        read + factorization_bytes(rows, stored, split or 0),
        f"reading and factoring {path!r} ({rows:,} x {cols:,}, {entries:,} entr{'y' if entries == 1 else 'ies'}"
        + (f", split={split})" if split else ")"),
    )
    data = _mmread(path, what)
    try:
        return as_csr(sp.csr_array(data))
    except (TypeError, ValueError) as e:
        raise CliError(f"cannot use {what} {path!r}: {e}") from None


def read_rhs(path: str, n: int) -> npt.NDArray[np.float64]:
    """Right-hand sides from a .npy or Matrix Market file: n values, or n rows of one column per
    system. The shape and type are checked from the header, before the values are read."""
    what = "--rhs file"
    if not path.endswith((".npy", ".mtx", ".mtx.gz", ".mtx.bz2")):
        raise CliError(f"--rhs must name a .npy or .mtx file, got {path!r}")
    _probe(path, what)
    if path.endswith(".npy"):
        try:
            with open(path, "rb") as fh:
                magic = fh.read(len(_NPY_MAGIC))
            if magic != _NPY_MAGIC:
                raise CliError(f"cannot read {what} {path!r}: not a NumPy .npy file")
            data: Any = np.load(path, mmap_mode="r", allow_pickle=False)
        except _READ_ERRORS as e:
            raise CliError(f"cannot read {what} {path!r}: {_reason(e)}") from None
        if not isinstance(data, np.ndarray):
            raise CliError(f"cannot read {what} {path!r}: not a NumPy .npy file")
        shape = data.shape
    else:
        rows, cols, *_ = _header(path, what)
        shape = (rows, cols)
    if len(shape) not in (1, 2) or shape[0] != n:
        raise CliError(
            f"{what} {path!r} holds an array of shape {shape}, expected {n:,} values or {n:,} rows "
            "(one per unknown of the matrix)"
        )
    columns = shape[1] if len(shape) == 2 else 1
    if columns == 0:
        raise CliError(f"{what} {path!r} holds an array of shape {shape}: no right-hand side to solve")
    require(3 * 8 * n * columns, f"{columns:,} right-hand sides of {n:,} values")
    if not path.endswith(".npy"):
        data = _mmread(path, what)
        data = data.toarray() if sp.issparse(data) else np.asarray(data)
    try:
        rhs = as_rhs(data, n)
    except (TypeError, ValueError) as e:
        raise CliError(f"cannot use {what} {path!r}: {e}") from None
    return rhs[:, 0] if rhs.ndim == 2 and rhs.shape[1] == 1 else rhs


def generate(text: str, seed: int) -> problems.Problem:
    """The problem named by `--generate KIND:SIZE`, refused before generating when it cannot fit."""
    try:
        kind, size = problems.parse_generate(text)
    except ValueError as e:
        raise CliError(str(e)) from None
    require(GENERATE_BYTES_PER_UNKNOWN * size, f"generating {text}")
    return problems.make(kind, size, seed)


def save_figure(fig: Any, path: str, option: str) -> None:
    """Write a matplotlib figure; the folder and the format were checked when the option was read,
    but the disk can still fill or the folder go away during the run."""
    try:
        fig.savefig(path, dpi=120)
    except (OSError, ValueError) as e:
        raise CliError(f"cannot write {option} file {path!r}: {_reason(e)}") from None


def write_text(path: str, text: str, option: str) -> None:
    try:
        with open(path, "w") as fh:
            fh.write(text)
    except OSError as e:
        raise CliError(f"cannot write {option} file {path!r}: {_reason(e)}") from None
