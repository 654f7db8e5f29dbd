"""Files the `morvane` commands read and write: the matrix, the right-hand sides, generated
problems, and the outputs written at the end of a run.

Readers take paths, never open file objects: scipy's Matrix Market reader given an open file
can abort the whole process on bad content, while given a path (compressed ones included) it
raises a ValueError that says what is wrong. Every problem ends in a `CliError` that names the
file and what was expected. Sizes declared in a file's header are checked against the file and
against the memory the run will need before anything large is read.

scipy's header reader keeps every comment line in memory, and a compressed file may expand a
thousandfold, so a small file can make it hold gigabytes (measured in bench/RESULTS.md, section
"Compressed Matrix Market headers"). So the header is read here first, at most `HEADER_LIMIT` bytes of it, and a compressed file is
decompressed once, in chunks, to check that it holds no more than its entries can take, before
scipy reads it.
"""

from __future__ import annotations

import bz2
import contextlib
import gzip
import io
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
_BANNER = b"%%matrixmarket"
# The shortest text a Matrix Market entry can take: "1 1\n" in a coordinate pattern file. An
# array file's value takes "1\n" at least, and a symmetric one stores about half of the
# rows x columns that its header counts: one byte per counted entry.
_MIN_COORDINATE_BYTES = 4
_MIN_ARRAY_BYTES = 1
# Reading a coordinate file holds the entries as (row, column, value) and then as CSR; both
# with 64-bit indices in the worst case.
_READ_BYTES_PER_ENTRY = 40
# Everything before the size line: the banner and the comments. Real files carry a few lines of
# provenance; this is a thousand times more than the longest of them.
HEADER_LIMIT = 16 * 2**20
# The most a compressed file may expand to per entry its header counts, after a header of at
# most HEADER_LIMIT: an entry line of two 10-digit indices and two values of 17 significant
# digits (a complex entry) takes under 80 bytes, and writers that pad their columns stay under
# this.
ENTRY_LIMIT = 256
_CHUNK = 2**20
# The files read by --rhs and written by --output, by their suffix.
RHS_FORMATS = ("npy", "mtx", "mtx.gz", "mtx.bz2")
SOLUTION_FORMATS = ("npy", "txt", "mtx")


def reason(e: BaseException) -> str:
    """Why reading or writing failed, for the end of a message that has named the file."""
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
        raise CliError(f"cannot read {what} {path!r}: {reason(e)}") from None


def _compressed(path: str) -> bool:
    return path.endswith((".gz", ".bz2"))


def _open_decompressed(path: str) -> io.BufferedIOBase:
    """The file's content as scipy's reader sees it: decompressed by the suffix, as it chooses."""
    if path.endswith(".gz"):
        return gzip.open(path, "rb")
    if path.endswith(".bz2"):
        return bz2.open(path, "rb")
    return open(path, "rb")


def _check_header(path: str, what: str) -> None:
    """Refuse a file that does not begin with the Matrix Market banner, or whose banner, comments
    and size line run past HEADER_LIMIT bytes, reading no more than that."""
    with _open_decompressed(path) as fh:
        banner = fh.readline(HEADER_LIMIT + 1)
        if not banner.lower().startswith(_BANNER):
            raise CliError(f"cannot read {what} {path!r}: not a Matrix Market file (no %%MatrixMarket banner)")
        used = len(banner)
        while True:
            if used > HEADER_LIMIT:
                raise CliError(
                    f"cannot read {what} {path!r}: its header runs past {HEADER_LIMIT:,} bytes before the size "
                    "line ends (the most this tool reads)"
                )
            line = fh.readline(HEADER_LIMIT + 1 - used)
            if not line:
                return  # no size line at all: scipy's reader says so
            used += len(line)
            stripped = line.strip()
            if stripped and not stripped.startswith(b"%") and used <= HEADER_LIMIT:
                return


def _check_expansion(path: str, what: str, entries: int) -> None:
    """Decompress the file in chunks, without keeping them, and refuse it as soon as it expands
    past what a header and `entries` entries can take."""
    limit = HEADER_LIMIT + ENTRY_LIMIT * entries
    total = 0
    with _open_decompressed(path) as fh:
        while chunk := fh.read(_CHUNK):
            total += len(chunk)
            if total > limit:
                raise CliError(
                    f"cannot read {what} {path!r}: it decompresses to more than {limit:,} bytes, more than "
                    f"{entries:,} entr{'y' if entries == 1 else 'ies'} can take (at most {HEADER_LIMIT:,} bytes "
                    f"of header and {ENTRY_LIMIT} per entry)"
                )


def _header(path: str, what: str) -> tuple[int, int, int, str, str, str]:
    try:
        _check_header(path, what)
        rows, cols, entries, layout, field, symmetry = scipy.io.mminfo(path)
    except _READ_ERRORS as e:
        raise CliError(f"cannot read {what} {path!r}: {reason(e)}") from None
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


def _mmread(path: str, what: str, entries: int) -> Any:
    """The file's content, after a compressed file was found to hold no more than its `entries`
    (the count of its header) can take."""
    try:
        if _compressed(path):
            _check_expansion(path, what, entries)
        return scipy.io.mmread(path)
    except _READ_ERRORS as e:
        raise CliError(f"cannot read {what} {path!r}: {reason(e)}") from None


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
    data = _mmread(path, what, entries)
    try:
        return as_csr(sp.csr_array(data))
    except (TypeError, ValueError) as e:
        raise CliError(f"cannot use {what} {path!r}: {e}") from None


def read_rhs(path: str, n: int) -> npt.NDArray[np.float64]:
    """Right-hand sides from a .npy or Matrix Market file (by the suffix, one of RHS_FORMATS): n
    values, or n rows of one column per system. The shape and type are checked from the header,
    before the values are read."""
    what = "--rhs file"
    _probe(path, what)
    if path.endswith(".npy"):
        try:
            with open(path, "rb") as fh:
                magic = fh.read(len(_NPY_MAGIC))
            if magic != _NPY_MAGIC:
                raise CliError(f"cannot read {what} {path!r}: not a NumPy .npy file")
            data: Any = np.load(path, mmap_mode="r", allow_pickle=False)
        except _READ_ERRORS as e:
            raise CliError(f"cannot read {what} {path!r}: {reason(e)}") from None
        if not isinstance(data, np.ndarray):
            raise CliError(f"cannot read {what} {path!r}: not a NumPy .npy file")
        shape = data.shape
        entries = 0
    else:
        rows, cols, entries, *_ = _header(path, what)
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
        data = _mmread(path, what, entries)
        data = data.toarray() if sp.issparse(data) else np.asarray(data)
    try:
        rhs = as_rhs(data, n)
    except (TypeError, ValueError) as e:
        raise CliError(f"cannot use {what} {path!r}: {e}") from None
    return rhs[:, 0] if rhs.ndim == 2 and rhs.shape[1] == 1 else rhs


def generate(text: str, seed: int) -> problems.Problem:
    """The problem named by `--generate KIND:SIZE` (its form checked when the option was read),
    refused before generating when it cannot fit."""
    kind, size = problems.parse_generate(text)
    require(GENERATE_BYTES_PER_UNKNOWN * size, f"generating {text}")
    return problems.make(kind, size, seed)


def save_figure(fig: Any, path: str, option: str) -> None:
    """Write a matplotlib figure; the folder and the format were checked when the option was read,
    but the disk can still fill or the folder go away during the run."""
    try:
        fig.savefig(path, dpi=120)
    except (OSError, ValueError) as e:
        raise CliError(f"cannot write {option} file {path!r}: {reason(e)}") from None


def write_text(path: str, text: str, option: str) -> None:
    try:
        with open(path, "w") as fh:
            fh.write(text)
    except OSError as e:
        raise CliError(f"cannot write {option} file {path!r}: {reason(e)}") from None


def write_solution(path: str, x: npt.NDArray[np.float64]) -> None:
    """Write the solution as its suffix says (one of SOLUTION_FORMATS; the folder and the suffix were
    checked when the option was read): .npy as NumPy writes it, bit for bit; .txt one line per
    unknown with the values of its columns in 17 significant digits, and .mtx a Matrix Market
    array in the shortest digits of each value; both read back to the same doubles. A file left
    half-written is removed."""
    suffix = os.path.splitext(path)[1].lower()
    try:
        # Written to a file opened here: given a name, np.save and scipy's mmwrite would append
        # their own suffix to any other spelling of it (x.NPY, x.MTX).
        with open(path, "wb") as fh:
            if suffix == ".npy":
                np.save(fh, x, allow_pickle=False)
            elif suffix == ".txt":
                np.savetxt(fh, x, fmt="%.17g")
            else:
                scipy.io.mmwrite(fh, x.reshape(x.shape[0], -1))
    except OSError as e:
        with contextlib.suppress(OSError):
            os.remove(path)
        raise CliError(f"cannot write --output file {path!r}: {reason(e)}") from None
