"""morvane as a PETSc preconditioner: keep PETSc's distributed matrices and Krylov solvers.

`MorvanePC` is a petsc4py preconditioner context (`PC.Type.PYTHON`). Give it to a KSP with
`set_preconditioner`, or name it in PETSc's options::

    from petsc4py import PETSc
    import morvane.petsc

    ksp = PETSc.KSP().create()
    ksp.setOperators(A)              # an AIJ matrix: sequential, or MPI over any number of ranks
    ksp.setType(PETSc.KSP.Type.CG)
    morvane.petsc.set_preconditioner(ksp, mode="gathered")
    ksp.solve(b, x)

    # or: -ksp_type cg -pc_type python -pc_python_type morvane.petsc.MorvanePC -morvane_mode gathered

Modes, all factoring the preconditioning matrix P of the PC:

- "block" (the default): every rank factors its diagonal block of P, the couplings between its
  rows and other ranks' rows dropped (block Jacobi with a morvane factor per block). Nothing is
  communicated; the iterations grow with the number of ranks, since every dropped coupling
  weakens the preconditioner.
- "gathered": P is gathered to rank 0 and factored there once, exactly as `morvane.factorize`
  would factor the whole matrix with ``parts=1, precision="double"`` (every mode keeps its
  factor's values in double precision); every application gathers the vector to rank 0, applies the
  factor there and scatters the result back. The preconditioner is the single-process one on
  any number of ranks, so the iterations are those of one process; rank 0 holds the whole
  matrix and its factor, which suits matrices of moderate size (fewer than 2**31 stored
  entries).
- "decomposed": domain decomposition over the ranks. A rank's rows whose off-diagonal entries
  all lie in columns of its own or later ranks are its interior (the others, with a neighbour
  on an earlier rank, are the interface); every rank eliminates its interior approximately, on
  its own rows alone, and the Schur complements that leaves on the interface are gathered to
  rank 0, which factors the interface matrix. An application runs every rank's
  forward pass, sums the interface's right-hand side on rank 0, applies the interface factor
  there and runs every rank's backward pass with its result: one gather and one scatter of the
  interface values. This is the partitioned factor (``morvane.factorize(A, parts=k, precision="double")``)
  with every rank's rows as one part, and on a nonsingular P symmetric bit for bit it equals that
  factor, with these parts, bit for bit (an interface of 8,192 rows or more rank 0 partitions
  again by the ranks of its rows, as the partitioned factor does, and eliminates with
  `threads` threads). With `parts_per_rank=k` every rank splits its rows into k contiguous
  parts, eliminated and applied on its `threads` threads: the partitioned factor of k parts
  per rank. The iterations stay near those of one process, and rank 0 holds only the
  interface and its factor. The iterations, times and exchanged bytes of the three modes are
  measured in the repository's bench/RESULTS.md, section "Domain decomposition over MPI ranks".
- "distributed": mode "decomposed" without rank 0's interface. The ranks' parts are paired as
  the partitioned factor pairs them (by the interface edges they share), every pair's interface
  rows eliminated on one of its two ranks, leaving a smaller interface for the next level,
  until fewer than `distribute_rows` rows (1,024) are left, which one rank factors whole. An
  application passes the interface's values up the levels and back down, point to point
  between the ranks of neighbouring nodes: no rank receives the whole interface. The factor is
  the partitioned factor of the same parts with ``repartition_rows=distribute_rows``, bit for
  bit on a nonsingular P (a singular one is treated as in mode "decomposed").
  `MorvanePC.statistics` reports the interface rows of every level and, per rank, the factor's
  bytes and what an application sends; docs/scaling.md models them.

The entries between two ranks' rows are compared with their mirrors in modes "decomposed" and
"distributed" (in "block" mode they are dropped, in "gathered" mode rank 0 checks the whole
matrix).

A singular P (a Laplacian without diagonal excess on some component) needs its null space
attached to the operator, `A.setNullSpace(PETSc.NullSpace().create(constant=True))`, as with
any PETSc preconditioner; modes "block" and "gathered" return the zero-mean solution on such a
component, modes "decomposed" and "distributed" a solution that the null space's removal after
every application makes zero-mean (the mean needs the whole vector, which no rank holds).
Every mode is deterministic: the same matrix on the same ranks gives the same bits.

Installing petsc4py: PyPI has it only as source, which builds PETSc itself. On Debian 12 run
`bash scripts/mpi_env.sh`: it installs Debian's python3-petsc4py (PETSc 3.18 with hypre),
python3-mpi4py and OpenMPI, and makes the virtual environment `.venv-mpi` from /usr/bin/python3
that sees them, with NumPy 1.26 (Debian's petsc4py is built for NumPy 1.x) and morvane built
from the source tree. `bash scripts/mpi_test.sh` runs the tests there under mpiexec.
"""
from __future__ import annotations

import atexit
import dataclasses
import gc
import sys
import weakref
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Literal

import numpy as np
import scipy.sparse as sp

from . import _engine
from ._config import Config
from ._distributed import DISTRIBUTE_ROWS, DistributedFactor, Statistics
from ._factorization import Factorization, make_factorization
from ._input import as_u32
from ._threads import resolve_threads

__all__ = ["MODES", "MorvanePC", "set_preconditioner"]

Mode = Literal["block", "gathered", "decomposed", "distributed"]
#: The modes of `MorvanePC`, the default first: ``"block"`` (block Jacobi, a factor per rank),
#: ``"gathered"`` (one factor of the whole matrix on rank 0), ``"decomposed"`` (every rank
#: eliminates its interior, rank 0 the interface) and ``"distributed"`` (the interface too is
#: eliminated across the ranks, level by level).
MODES: tuple[Mode, ...] = ("block", "gathered", "decomposed", "distributed")

_INSTALL = (
    "morvane.petsc needs petsc4py (with mpi4py for more than one rank), which PyPI has only as a "
    "source build of PETSc; on Debian 12 `bash scripts/mpi_env.sh` installs Debian's "
    "python3-petsc4py and python3-mpi4py into an environment of their own (see the README, "
    "'PETSc and MPI')"
)
# MPI counts and displacements are C ints: the gathered matrix must index within them.
_MPI_COUNT_LIMIT = 2**31 - 1


def _petsc() -> Any:
    """petsc4py's PETSc module, initialised with the program's arguments (PETSc reads its options
    from them) when this is the first import; ImportError saying how to install it otherwise."""
    try:
        import petsc4py
    except ImportError as e:
        raise ImportError(_INSTALL) from e
    if "petsc4py.PETSc" not in sys.modules:
        petsc4py.init(sys.argv)
    from petsc4py import PETSc

    _adopt_command_line(PETSc)
    return PETSc


def _argv_options(argv: list[str]) -> list[tuple[str, str | None]]:
    """The options on a command line as PETSc reads them when it starts: every argument that
    starts with '-' and is not a number names an option (without its '-'), and the argument
    after it, unless that names an option itself, is its value."""

    def names_option(arg: str) -> bool:
        if not arg.startswith("-") or len(arg) < 2:
            return False
        try:
            float(arg)
        except ValueError:
            return True
        return False

    options: list[tuple[str, str | None]] = []
    i = 0
    while i < len(argv):
        if names_option(argv[i]):
            value = argv[i + 1] if i + 1 < len(argv) and not names_option(argv[i + 1]) else None
            options.append((argv[i][1:], value))
            i += 2 if value is not None else 1
        else:
            i += 1
    return options


def _adopt_command_line(PETSc: Any) -> None:
    """The program's PETSc options put into PETSc's database when PETSc was started without them.

    A script that imports petsc4py's PETSc before this module, without
    ``petsc4py.init(sys.argv)`` first, starts PETSc with no command line: the options this
    module documents (``-pc_type python -pc_python_type morvane.petsc.MorvanePC ...``) would be
    ignored without a word, and PETSc's default preconditioner used instead. When none of the
    command line's options is in the database, they are put there, as PETSc itself would have
    read them; when any is, PETSc has read the command line, and nothing is done."""
    options = _argv_options(sys.argv[1:])
    if not options:
        return
    database = PETSc.Options()
    if any(database.hasName(name) for name, _ in options):
        return
    for name, value in options:
        database.setValue(name, "" if value is None else value)


def _finalize_petsc() -> None:
    """PETSc's finalization, run at the interpreter's exit while Python still runs.

    petsc4py 3.18 (Debian 12's) finalizes PETSc only after the interpreter has shut down, and
    PETSc then destroys the PCs still alive at exit (a KSP in a script's globals) or left for
    collective destruction; a PC with a Python context calls into the interpreter that is gone,
    and the process dies with SIGSEGV after the script has finished. Finalizing here, from
    atexit, lets those calls run; petsc4py's own finalization then finds PETSc finalized and
    does nothing."""
    # A PC still referenced at exit is never destroyed, and its context with it: the factors go
    # now, before the engine's module is torn down under them.
    for context in list(_contexts):
        context._scheme = None
    # PETSc destroys an MPI PC on all ranks together; a PC that only an uncollected cycle still
    # held on one rank hung the finalization of a two-rank run.
    gc.collect()
    PETSc = sys.modules.get("petsc4py.PETSc")
    if PETSc is not None:
        PETSc._finalize()


_finalize_registered = False
_contexts: weakref.WeakSet[MorvanePC] = weakref.WeakSet()


def _finalize_at_exit() -> None:
    global _finalize_registered
    if not _finalize_registered:
        atexit.register(_finalize_petsc)
        _finalize_registered = True


def _mpi(comm: Any) -> Any:
    """comm as an mpi4py communicator, for the collective steps of more than one rank."""
    try:
        return comm.tompi4py()
    except ImportError as e:
        raise ImportError(_INSTALL) from e


def _agree(comm: Any, work: Any) -> Any:
    """work() on every rank of comm, which is collective; if it raised on any rank, every rank
    raises. Without this a rank whose block failed would leave the others waiting forever in the
    solver's next reduction. The rank that failed raises its own exception; the others raise the
    same type (RuntimeError for a type that is not a caller's error) saying which rank failed."""
    failure: BaseException | None = None
    try:
        result = work()
    except Exception as e:
        failure, result = e, None
    try:
        if comm.getSize() > 1:
            reports = _mpi(comm).allgather(None if failure is None else (type(failure).__name__, str(failure)))
            if failure is None:
                for rank, report in enumerate(reports):
                    if report is not None:
                        kind = {"TypeError": TypeError, "ValueError": ValueError, "MemoryError": MemoryError}
                        raise kind.get(report[0], RuntimeError)(f"on rank {rank}: {report[1]}")
        if failure is not None:
            raise failure
        return result
    finally:
        # The exception's traceback holds this frame, which holds the exception: without this
        # the cycle would keep the PC of a failed set-up alive until the garbage collector runs,
        # on some ranks and not others, while PETSc destroys PCs together on all ranks.
        failure = None


def _factor_csr(
    indptr: np.ndarray, indices: np.ndarray, data: np.ndarray, n: int, config: Config | None, threads: int
) -> Factorization:
    csr = sp.csr_array((data, indices, indptr), shape=(n, n))
    # Double precision, as the decomposed and distributed modes' factors are: every mode keeps
    # its stated equality with the package's factors of the same parts.
    return make_factorization(csr, config, 1, threads, "none", None, 0.0, stacklevel=4, precision="double")


class _Scheme:
    """How the factor covers the distributed matrix. `set_up(P)` factors P (an AIJ matrix whose
    type and shape the caller checked) and is collective; `apply(x, y)` computes y = Z x for
    vectors of P's layout, collective too; `describe()` is one line for KSPView."""

    def __init__(
        self, config: Config | None, threads: int, parts_per_rank: int = 1, distribute_rows: int = DISTRIBUTE_ROWS
    ) -> None:
        self.config = config
        self.threads = threads
        self.parts_per_rank = parts_per_rank
        self.distribute_rows = distribute_rows
        self.factor: Factorization | None = None

    def statistics(self) -> Statistics | None:
        """What the factor holds and sends, per rank; None where the mode does not count it."""
        return None

    def set_up(self, P: Any) -> None:
        raise NotImplementedError

    def apply(self, x: Any, y: Any) -> None:
        raise NotImplementedError

    def describe(self) -> str:
        raise NotImplementedError


class _BlockJacobi(_Scheme):
    """Every rank's diagonal block of P, factored on that rank. Dropping the couplings to other
    ranks' rows leaves diagonal excess where they were, so every block of an SDDM matrix, or of
    a connected Laplacian spread over several ranks, is SDDM itself."""

    def set_up(self, P: Any) -> None:
        rows, cols = P.getLocalSize()
        comm = P.getComm()

        def work() -> Factorization:
            if rows != cols:
                raise ValueError(
                    f"mode 'block' factors every rank's diagonal block, which must be square: this rank owns "
                    f"{rows} rows but {cols} columns of P; give rows and columns the same layout"
                )
            indptr, indices, data = P.getDiagonalBlock().getValuesCSR()
            try:
                return _factor_csr(indptr, indices, data, rows, self.config, self.threads)
            except ValueError as e:
                if comm.getSize() == 1:
                    raise
                # The block numbers its rows from 0: say where they are in P.
                lo, hi = P.getOwnershipRange()
                raise ValueError(f"the diagonal block of rows {lo} to {hi - 1}: {e}") from None

        self.factor = _agree(comm, work)
        self._ranks = comm.getSize()

    def apply(self, x: Any, y: Any) -> None:
        assert self.factor is not None
        b = x.getArray(readonly=True)
        with y as out:
            self.factor.apply(b, out=out, threads=self.threads)

    def describe(self) -> str:
        return f"mode block: every rank's diagonal block factored on that rank ({self._ranks} block(s))"


class _Gathered(_Scheme):
    """P gathered to rank 0 and factored there: the single-process factor on any number of ranks."""

    def set_up(self, P: Any) -> None:
        PETSc = _petsc()
        comm = P.getComm()
        N = P.getSize()[0]
        # Local rows with global column numbers: laid end to end in rank order they are P's rows.
        indptr, indices, data = P.getValuesCSR()
        if comm.getSize() == 1:
            self.factor = _agree(comm, lambda: _factor_csr(indptr, indices, data, N, self.config, self.threads))
        else:
            self.factor = _agree(comm, lambda: self._gather_and_factor(comm, N, indptr, indices, data))
        # The scatter to rank 0 of a vector of P's layout, and rank 0's whole vector (empty elsewhere).
        self._scatter, self._whole = PETSc.Scatter.toZero(P.createVecRight())
        self._forward = (PETSc.InsertMode.INSERT_VALUES, PETSc.ScatterMode.FORWARD)
        self._reverse = (PETSc.InsertMode.INSERT_VALUES, PETSc.ScatterMode.REVERSE)
        self._ranks = comm.getSize()
        self._n = N

    def _gather_and_factor(
        self, comm: Any, N: int, indptr: np.ndarray, indices: np.ndarray, data: np.ndarray
    ) -> Factorization | None:
        mpi = _mpi(comm)
        lengths = np.diff(indptr).astype(indices.dtype, copy=False)
        row_counts = mpi.gather(lengths.size, root=0)
        entry_counts = mpi.gather(indices.size, root=0)
        too_many = mpi.bcast(None if row_counts is None else sum(entry_counts) > _MPI_COUNT_LIMIT, root=0)
        if too_many:
            raise ValueError(
                f"mode 'gathered' collects P on rank 0, which holds at most {_MPI_COUNT_LIMIT:,} stored "
                "entries; use mode 'block' for a matrix this large"
            )
        all_lengths = all_indices = all_data = None
        if mpi.Get_rank() == 0:
            all_lengths = np.empty(sum(row_counts), dtype=lengths.dtype)
            all_indices = np.empty(sum(entry_counts), dtype=indices.dtype)
            all_data = np.empty(sum(entry_counts), dtype=data.dtype)
        mpi.Gatherv(lengths, None if all_lengths is None else (all_lengths, row_counts), root=0)
        mpi.Gatherv(indices, None if all_indices is None else (all_indices, entry_counts), root=0)
        mpi.Gatherv(data, None if all_data is None else (all_data, entry_counts), root=0)
        if mpi.Get_rank() != 0:
            return None
        assert all_lengths is not None
        whole_indptr = np.zeros(N + 1, dtype=np.int64)
        np.cumsum(all_lengths, out=whole_indptr[1:])
        return _factor_csr(whole_indptr, all_indices, all_data, N, self.config, self.threads)

    def apply(self, x: Any, y: Any) -> None:
        self._scatter.scatter(x, self._whole, *self._forward)
        if self.factor is not None:
            with self._whole as z:
                self.factor.apply(z, out=z, threads=self.threads)
        self._scatter.scatter(self._whole, y, *self._reverse)

    def describe(self) -> str:
        return f"mode gathered: {self._n:,} unknowns gathered from {self._ranks} rank(s), factored on rank 0"


# Ingestion's relative tolerance for the two mirrors of an entry.
_SYMMETRY_TOLERANCE = 2.0**-49


def _not_symmetric(i: int, j: int) -> str:
    """The core's text for an entry whose mirror differs or is missing."""
    i, j = min(i, j), max(i, j)
    return f"matrix is not symmetric at ({i}, {j}) and ({j}, {i})"


def _crossing_entries(
    indptr: np.ndarray, indices: np.ndarray, data: np.ndarray, bounds: list[int]
) -> tuple[tuple[np.ndarray, ...], tuple[np.ndarray, ...]]:
    """This rank's nonzero entries that leave their row's part, its rows bounds[0] ..
    bounds[-1] - 1 split into parts at `bounds`: those in other ranks' columns, and those joining
    two of the rank's own parts. Each as (row, column, value), in row order and column order
    within a row."""
    lo, hi = bounds[0], bounds[-1]
    rows = np.repeat(np.arange(lo, hi, dtype=np.int64), np.diff(indptr))
    cols = np.asarray(indices, dtype=np.int64)
    values = np.asarray(data)
    nonzero = values != 0.0
    outside = (cols < lo) | (cols >= hi)
    foreign = outside & nonzero
    between = ~outside & nonzero
    if len(bounds) > 2:
        edges = np.asarray(bounds, dtype=np.int64)
        between &= np.searchsorted(edges, cols, side="right") != np.searchsorted(edges, rows, side="right")
    else:
        between[:] = False  # one part: no entry joins two
    return (rows[foreign], cols[foreign], values[foreign]), (rows[between], cols[between], values[between])


def _asymmetry(mine: tuple[np.ndarray, ...], mirrored: tuple[np.ndarray, ...]) -> str | None:
    """Compares this rank's entries in other ranks' columns, (row, column, value) in row and
    column order, with their mirrors as the other ranks hold them, (row, column, value) in rows
    of this rank, in any order: the text of the first pair whose mirror is missing or differs
    beyond ingestion's tolerance, None when all match."""
    r, c, v = mine
    order = np.lexsort((mirrored[1], mirrored[0]))
    mr, mc, mv = (a[order] for a in mirrored)
    n = min(r.size, mr.size)
    differ = np.flatnonzero((r[:n] != mr[:n]) | (c[:n] != mc[:n]))
    if differ.size or r.size != mr.size:
        k = int(differ[0]) if differ.size else n
        # The smaller of the two pairs at k is the one without a partner.
        if k >= mr.size or (k < r.size and (r[k], c[k]) < (mr[k], mc[k])):
            return _not_symmetric(int(r[k]), int(c[k]))
        return _not_symmetric(int(mr[k]), int(mc[k]))
    bad = (v != mv) & (np.abs(v - mv) > _SYMMETRY_TOLERANCE * np.maximum(np.abs(v), np.abs(mv)))
    if bad.any():
        k = int(np.argmax(bad))
        return _not_symmetric(int(r[k]), int(c[k]))
    return None


class _Share:
    """What one part hands to the rank that factors the interface: its interface rows, their
    excess and edges to later interface rows, the interface rows its interior touches and the
    Schur complement the interior leaves on them (rows of the whole matrix throughout)."""

    def __init__(self, part: Any) -> None:
        self.rows = part.interface_rows()
        self.excess = part.interface_excess()
        self.edges = part.interface_edges()
        self.touched = part.touched()
        self.schur_edges = part.schur_edges()
        self.schur_excess = part.schur_excess()


class _Interface:
    """The interface matrix assembled from every part's share, in part order, as the threaded
    partitioned factor assembles it: the interface rows ascending (every part's in part order),
    the parts' interface edges in part order, then their Schur edges in part order; the rows'
    own excess, to which the parts' Schur excess is added part after part. `slots[k]` are the
    interface indices of part k's touched rows. The exchanged buffer holds every part's values
    in part order: its interface rows', then its touched rows'."""

    def __init__(self, shares: list[_Share]) -> None:
        self.rows = np.concatenate([s.rows for s in shares]).astype(np.uint32, copy=False)
        edges = [s.edges for s in shares] + [s.schur_edges for s in shares]
        self.a = np.concatenate([self._slot(e[0]) for e in edges])
        self.b = np.concatenate([self._slot(e[1]) for e in edges])
        self.weights = np.concatenate([e[2] for e in edges])
        self.excess = np.concatenate([s.excess for s in shares]).astype(np.float64)
        for s in shares:
            rows, values = s.schur_excess
            # A part names every row once, so each of its additions is one operation.
            self.excess[self._slot(rows)] += values
        self.slots = [self._slot(s.touched).astype(np.intp) for s in shares]
        sizes = np.asarray([s.rows.size for s in shares], dtype=np.intp)
        self.parts = np.repeat(np.arange(len(shares), dtype=np.uint32), sizes)
        touched = np.asarray([s.touched.size for s in shares], dtype=np.intp)
        self.counts = sizes + touched
        starts = np.cumsum(self.counts) - self.counts
        offsets = np.cumsum(sizes) - sizes
        self.own = np.concatenate([np.arange(st, st + m) for st, m in zip(starts, sizes)]).astype(np.intp)
        self.sent = [slice(int(st + m), int(st + c)) for st, m, c in zip(starts, sizes, self.counts)]
        # The interface solution every part receives: at its interface rows, then at its
        # touched rows.
        self.scatter = np.concatenate(
            [np.concatenate((np.arange(o, o + m, dtype=np.intp), sl)) for o, m, sl in zip(offsets, sizes, self.slots)]
        )
        self._xs = np.empty(self.rows.size)
        self._ys = np.empty(self.rows.size)
        self._packed = np.empty(self.scatter.size)

    def _slot(self, rows: np.ndarray) -> np.ndarray:
        """The interface index of every row. A part touches only interface rows, every one of
        them some part's: on a matrix whose structure is symmetric, which set-up checked."""
        at = np.searchsorted(self.rows, rows)
        if not (at < self.rows.size).all() or not np.array_equal(self.rows[at], rows):
            raise RuntimeError("a part touches a row that is not on the interface")
        return at.astype(np.uint32)

    def factor(
        self, parts: int, config: Config | None, threads: int
    ) -> Factorization | None:
        """The interface's factor, as the threaded partitioned factor makes it: whole, or
        partitioned again (by the parts of its rows) when it is large."""
        if self.rows.size == 0:
            return None
        return Factorization(
            _engine.factorize_interface(
                self.rows, self.a, self.b, self.weights, self.excess, parts, Config.of(config), threads,
                interface_parts=self.parts,
            )
        )

    def solve(self, factor: Factorization | None, buffer: np.ndarray) -> np.ndarray:
        """The interface solution in the exchanged layout, from the parts' buffer: the interface
        rows' own right-hand side, to which every part's contributions are added in part order."""
        xs = np.take(buffer, self.own, out=self._xs)
        for slots, sent in zip(self.slots, self.sent):
            # A part's touched rows are distinct: one addition each.
            xs[slots] += buffer[sent]
        if factor is not None:
            factor.apply(xs, out=self._ys)
        return np.take(self._ys, self.scatter, out=self._packed)


class _Decomposed(_Scheme):
    """Domain decomposition over the ranks: every rank eliminates the interior of its rows (those
    with no neighbour in an earlier part), split into `parts_per_rank` contiguous parts that
    `threads` threads eliminate and apply side by side; the interface's Schur complement is
    gathered to rank 0 and factored there. Part k of rank r is part r * parts_per_rank + k of
    the whole, so the factor depends on the ranks and parts_per_rank, never on the threads."""

    def _each(self, work: Any, items: list[Any]) -> list[Any]:
        """work(item) for every item, on up to `threads` threads (the engine releases the lock
        while it eliminates or applies); results and the first exception in item order."""
        if self._pool is None or len(items) < 2:
            return [work(item) for item in items]
        return list(self._pool.map(work, items))

    name = "decomposed"

    def _eliminate(self, P: Any) -> list[Any]:
        """This rank's parts of P, eliminated (collective); sets the rank's layout."""
        comm = P.getComm()
        rank, ranks = comm.getRank(), comm.getSize()
        N = P.getSize()[0]
        lo, hi = P.getOwnershipRange()
        indptr, indices, data = P.getValuesCSR()
        mpi = _mpi(comm) if ranks > 1 else None
        settings = Config.of(self.config)
        k = self.parts_per_rank
        # The rank's parts: rows bounds[j] .. bounds[j + 1] - 1, balanced to one row.
        bounds = [lo + (hi - lo) * j // k for j in range(k + 1)]
        self._pool = ThreadPoolExecutor(min(self.threads, k)) if self.threads > 1 and k > 1 else None

        def eliminate() -> Any:
            # The collective steps come first, on every rank, so that a rank which fails after
            # them leaves no other waiting.
            first_entry = 0
            mine, between = _crossing_entries(indptr, indices, data, bounds)
            mirrored: tuple[np.ndarray, ...] = mine
            if mpi is not None:
                first_entry = mpi.exscan(int(indices.size)) or 0
                # Every entry between two ranks goes to the rank of its column, which compares
                # it with its mirror: the one check of P that needs two ranks' rows.
                ranges = np.asarray(P.getOwnershipRanges(), dtype=np.int64)
                owner = np.searchsorted(ranges, mine[1], side="right") - 1
                outgoing = [tuple(a[owner == r] for a in (mine[1], mine[0], mine[2])) for r in range(ranks)]
                incoming = mpi.alltoall(outgoing)
                mirrored = tuple(np.concatenate([got[i] for got in incoming]) for i in range(3))
            columns = P.getOwnershipRangeColumn()
            if tuple(columns) != (lo, hi):
                raise ValueError(
                    f"mode '{self.name}' needs the columns of P laid out as its rows: this rank owns rows "
                    f"{lo} to {hi - 1} but columns {columns[0]} to {columns[1] - 1}"
                )
            asymmetry = _asymmetry(mine, mirrored)
            if asymmetry is None:
                # Entries between this rank's own parts, each compared with its mirror here.
                asymmetry = _asymmetry(between, (between[1], between[0], between[2]))
            if asymmetry is not None:
                raise ValueError(asymmetry)
            indptr_u32, indices_u32 = as_u32(indptr, "indptr"), as_u32(indices, "indices")
            values = np.ascontiguousarray(data, dtype=np.float64)

            def part(j: int) -> Any:
                a, b = bounds[j] - lo, bounds[j + 1] - lo
                begin, end = int(indptr_u32[a]), int(indptr_u32[b])
                return _engine.decompose_part(
                    indptr_u32[a : b + 1] - np.uint32(begin), indices_u32[begin:end], values[begin:end],
                    bounds[j], N, first_entry + begin, rank * k + j, settings,
                )

            return self._each(part, list(range(k)))

        parts: list[Any] = _agree(comm, eliminate)
        self._bounds = bounds
        self._mpi = mpi
        self._ranks = ranks
        self._n = N
        return parts

    def set_up(self, P: Any) -> None:
        parts = self._eliminate(P)
        comm, mpi, bounds = P.getComm(), self._mpi, self._bounds
        rank, ranks, k, lo = comm.getRank(), self._ranks, self.parts_per_rank, bounds[0]

        def assemble() -> tuple[_Interface | None, Factorization | None]:
            shares = [_Share(p) for p in parts]
            if mpi is not None:
                shares = [s for mine in mpi.gather(shares, root=0) or [] for s in mine]
            if rank != 0:
                return None, None
            interface = _Interface(shares)
            return interface, interface.factor(ranks * k, self.config, self.threads)

        self._interface, self.factor = _agree(comm, assemble)
        self._parts = parts
        # Each part's stretch of this rank's buffer: its interface rows' values, then its touched
        # rows'. `_own[j]`: its interface rows, in this rank's rows.
        self._own = [p.interface_rows().astype(np.int64) - lo for p in parts]
        sizes = [own.size + p.touched().size for own, p in zip(self._own, parts)]
        ends = np.cumsum(sizes)
        self._stretches = [slice(int(e - s), int(e)) for s, e in zip(sizes, ends)]
        self._works = [np.empty(p.work_size) for p in parts]
        self._buffer = np.empty(int(ends[-1]))
        self._received = np.empty_like(self._buffer)
        self._whole = None if self._interface is None else np.empty(int(self._interface.counts.sum()))
        # Gatherv's counts: every rank's parts together.
        self._counts = None if self._interface is None else self._interface.counts.reshape(ranks, k).sum(axis=1)
        own = sum(o.size for o in self._own)
        totals = np.asarray([own, int(ends[-1]) - own], dtype=np.int64)
        if mpi is not None:
            totals = mpi.allreduce(totals)
        self.interface_rows = int(totals[0])
        # Every application gathers each rank's buffer to rank 0 and scatters one back.
        self.exchanged_bytes = 0 if ranks == 1 else 2 * 8 * int(totals.sum())
        factor_bytes = sum(int(p.nbytes) for p in parts) + (0 if self.factor is None else self.factor.nbytes)
        sent = 8 * int(ends[-1])
        mine = (factor_bytes, 0 if rank == 0 else sent, 0 if rank == 0 else 1)
        every = [mine] if mpi is None else mpi.allgather(mine)
        # Rank 0 sends every other rank its values back.
        down = sum(e[1] for e in every)
        self._statistics = Statistics(
            interface_rows=(self.interface_rows,),
            factor_bytes=tuple(e[0] for e in every),
            held_rows=(self.interface_rows,) + (0,) * (ranks - 1),
            sent_bytes=tuple(down if r == 0 else e[1] for r, e in enumerate(every)),
            messages=tuple(ranks - 1 if r == 0 else e[2] for r, e in enumerate(every)),
        )

    def statistics(self) -> Statistics | None:
        return self._statistics

    def apply(self, x: Any, y: Any) -> None:
        b = x.getArray(readonly=True)
        lo = self._bounds[0]

        def forward(j: int) -> None:
            buffer, m = self._buffer[self._stretches[j]], self._own[j].size
            np.take(b, self._own[j], out=buffer[:m])
            a, c = self._bounds[j] - lo, self._bounds[j + 1] - lo
            self._parts[j].forward(b[a:c], self._works[j], buffer[m:])

        self._each(forward, list(range(len(self._parts))))
        if self._mpi is None:
            assert self._interface is not None
            self._received[:] = self._interface.solve(self.factor, self._buffer)
        else:
            counts = self._counts
            self._mpi.Gatherv(self._buffer, None if self._whole is None else (self._whole, counts), root=0)
            packed = None if self._interface is None else self._interface.solve(self.factor, self._whole)
            self._mpi.Scatterv(None if packed is None else (packed, counts), self._received, root=0)
        with y as out:

            def backward(j: int) -> None:
                received, m = self._received[self._stretches[j]], self._own[j].size
                a, c = self._bounds[j] - lo, self._bounds[j + 1] - lo
                self._parts[j].backward(received[m:], self._works[j], out[a:c])
                out[self._own[j]] = received[:m]

            self._each(backward, list(range(len(self._parts))))

    def describe(self) -> str:
        parts = "" if self.parts_per_rank == 1 else f" in {self.parts_per_rank} parts each"
        return (
            f"mode decomposed: {self._n:,} unknowns over {self._ranks} rank(s){parts}, the interiors eliminated on "
            f"their ranks, {self.interface_rows:,} interface rows factored on rank 0"
        )


class _Distributed(_Decomposed):
    """Mode "decomposed" without rank 0's interface: its levels eliminated across the ranks as
    the threaded partitioned factor's levels are (morvane._distributed), down to a remainder of
    fewer than `distribute_rows` rows factored whole on one rank; every application passes the
    interface's values up the levels and back, point to point between the ranks of neighbouring
    nodes. The threaded partitioned factor of the same parts with
    ``repartition_rows=distribute_rows``, bit for bit on a nonsingular P."""

    name = "distributed"

    def set_up(self, P: Any) -> None:
        parts = self._eliminate(P)
        k, ranks = self.parts_per_rank, self._ranks
        ranges = np.asarray(P.getOwnershipRanges(), dtype=np.int64)
        bounds = [int(ranges[r] + (ranges[r + 1] - ranges[r]) * j // k) for r in range(ranks) for j in range(k)]
        bounds.append(self._n)
        owner = np.repeat(np.arange(ranks, dtype=np.int64), k)
        self._distributed = DistributedFactor(
            self._mpi, bounds, owner, parts, Config.of(self.config), self.threads, self.distribute_rows
        )
        self.factor = self._distributed.top

    def statistics(self) -> Statistics | None:
        return self._distributed.statistics

    def apply(self, x: Any, y: Any) -> None:
        b = x.getArray(readonly=True)
        with y as out:
            self._distributed.apply(b, out)

    def describe(self) -> str:
        s = self._distributed.statistics
        parts = "" if self.parts_per_rank == 1 else f" in {self.parts_per_rank} parts each"
        levels = " > ".join(f"{m:,}" for m in s.interface_rows)
        return (
            f"mode distributed: {self._n:,} unknowns over {self._ranks} rank(s){parts}; interface rows by level "
            f"{levels}, eliminated across the ranks from {self.distribute_rows:,} rows on; factor bytes per rank "
            f"{min(s.factor_bytes):,} to {max(s.factor_bytes):,}; bytes sent per application per rank "
            f"{min(s.sent_bytes):,} to {max(s.sent_bytes):,}"
        )


# The modes: each a _Scheme.
_SCHEMES: dict[str, type[_Scheme]] = {
    "block": _BlockJacobi, "gathered": _Gathered, "decomposed": _Decomposed, "distributed": _Distributed,
}


def _check_parts_per_rank(parts: Any, name: str = "parts_per_rank") -> int:
    if isinstance(parts, bool) or not isinstance(parts, (int, np.integer)):
        raise TypeError(f"{name} must be a positive integer, got {type(parts).__qualname__}")
    if parts < 1:
        raise ValueError(f"{name} must be at least 1, got {parts}")
    return int(parts)


def _check_mode(mode: Any) -> str:
    if not isinstance(mode, str):
        raise TypeError(f"mode must be a str, got {type(mode).__qualname__}")
    if mode not in _SCHEMES:
        raise ValueError(f"mode must be one of {', '.join(repr(m) for m in MODES)}, got {mode!r}")
    return mode


def _check_matrix(PETSc: Any, P: Any) -> None:
    """P as the modes take it: real double-precision scalars, AIJ storage, square."""
    if np.dtype(PETSc.ScalarType) != np.float64:
        raise TypeError(
            f"morvane works in real double precision, but this PETSc is built with {np.dtype(PETSc.ScalarType)} scalars"
        )
    kind = P.getType()
    # seqaij, mpiaij and their variants hand out their rows as CSR; block (baij, sbaij), dense
    # and shell matrices do not.
    if "aij" not in kind or "baij" in kind:
        raise TypeError(
            f"the preconditioning matrix must be a PETSc AIJ matrix (seqaij or mpiaij), got {kind!r}; "
            "convert it with P.convert('aij')"
        )
    rows, cols = P.getSize()
    if rows != cols:
        raise ValueError(f"the preconditioning matrix must be square, got {rows} x {cols}")


class MorvanePC:
    """A petsc4py preconditioner context: morvane's approximate inverse of the PC's matrix P.

    PETSc calls its methods (``setFromOptions``, ``setUp``, ``apply``, ``applyTranspose``,
    ``reset``, ``view``) once it is the context of a ``PC.Type.PYTHON`` preconditioner;
    `set_preconditioner` makes it so, as do the options ``-pc_type python -pc_python_type
    morvane.petsc.MorvanePC``. P is factored in ``setUp``, again whenever PETSc sets the PC up
    for a changed P; a P that is not SDDM raises ValueError there, on every rank.

    Parameters
    ----------
    mode : {"block", "gathered", "decomposed", "distributed"}, default "block"
        How the factor covers the distributed matrix (see `MODES` and the module's text).
    config : Config, optional
        Seed, split edges and backend of the factor (see `morvane.Config`); the default
        ``Config()``.
    threads : int, default 1
        Threads for the factorization and the application on each rank; 1 suits one rank per
        core.
    parts_per_rank : int, default 1
        In mode "decomposed", how many contiguous parts every rank's rows are split into,
        eliminated and applied on `threads` threads (with one rank per machine and a thread per
        core, ``parts_per_rank = threads`` keeps every core busy); likewise in mode
        "distributed". The factor depends on it and on the ranks, never on the threads.
    distribute_rows : int, default 1024
        In mode "distributed", a level of the interface with at least this many rows is
        eliminated across the ranks; a smaller one is factored whole on one rank. The factor
        is the threaded partitioned factor's with ``repartition_rows=distribute_rows``.

    Attributes
    ----------
    mode : str
        The mode.
    config : Config
        The configuration.
    threads : int
        Threads per rank.
    parts_per_rank : int
        Parts of every rank's rows in modes "decomposed" and "distributed".
    distribute_rows : int
        Mode "distributed"'s threshold.
    factor : Factorization or None
        This rank's factor once set up: its block in mode "block"; in modes "gathered" and
        "decomposed" rank 0's factor of the whole matrix or of the interface, None on the other
        ranks and for an empty interface; in mode "distributed" the factor of the interface's
        remainder on the rank that holds it.

    Raises
    ------
    ImportError
        When petsc4py is not installed (the message says how to install it).
    TypeError
        For a mode that is not a str, a config that is not a `morvane.Config`, or threads,
        parts_per_rank or distribute_rows that are not integers.
    ValueError
        For an unknown mode, or threads, parts_per_rank or distribute_rows below 1.

    See Also
    --------
    set_preconditioner : makes one the preconditioner of a KSP or PC.
    morvane.Preconditioner : the same factor as a SciPy ``LinearOperator``, in one process.

    Notes
    -----
    PETSc's options override the arguments when the KSP or PC reads its options:
    ``-morvane_mode``, ``-morvane_seed``, ``-morvane_split``, ``-morvane_parts_per_rank`` and
    ``-morvane_distribute_rows``
    (after the PC's prefix).

    Examples
    --------
    The examples need petsc4py (see the module's text) and are not run when the documentation
    is tested.

    >>> from petsc4py import PETSc  # doctest: +SKIP
    >>> import morvane.petsc, scipy.sparse as sp  # doctest: +SKIP
    >>> from morvane import problems  # doctest: +SKIP
    >>> p = problems.make("grid2d", 10_000)  # doctest: +SKIP
    >>> A = PETSc.Mat().createAIJ(p.A.shape, csr=(p.A.indptr, p.A.indices, p.A.data))  # doctest: +SKIP
    >>> ksp = PETSc.KSP().create()  # doctest: +SKIP
    >>> ksp.setOperators(A)  # doctest: +SKIP
    >>> ksp.setType(PETSc.KSP.Type.CG)  # doctest: +SKIP
    >>> pc = ksp.getPC()  # doctest: +SKIP
    >>> pc.setType(PETSc.PC.Type.PYTHON)  # doctest: +SKIP
    >>> pc.setPythonContext(morvane.petsc.MorvanePC("gathered"))  # doctest: +SKIP
    >>> b, x = A.createVecs()  # doctest: +SKIP
    >>> b.setArray(p.b)  # doctest: +SKIP
    >>> ksp.solve(b, x)  # doctest: +SKIP
    >>> ksp.getConvergedReason() > 0  # doctest: +SKIP
    True
    """

    def __init__(
        self, mode: Mode = "block", config: Config | None = None, *, threads: int = 1, parts_per_rank: int = 1,
        distribute_rows: int = DISTRIBUTE_ROWS,
    ) -> None:
        _petsc()
        _finalize_at_exit()
        _contexts.add(self)
        self.mode = _check_mode(mode)
        self.config = Config.of(config)
        self.threads = resolve_threads(threads)
        self.parts_per_rank = _check_parts_per_rank(parts_per_rank)
        self.distribute_rows = _check_parts_per_rank(distribute_rows, "distribute_rows")
        self._scheme: _Scheme | None = None

    @property
    def factor(self) -> Factorization | None:
        return None if self._scheme is None else self._scheme.factor

    def statistics(self) -> dict[str, tuple[int, ...]] | None:
        """What the factor holds and what one application sends, per rank (modes "decomposed"
        and "distributed", once set up; None otherwise).

        Returns
        -------
        dict or None
            ``interface_rows``: the interface rows of every level, the parts' first (mode
            "decomposed" has one level); ``factor_bytes``: the bytes of every rank's share of the
            factor; ``held_rows``: the interface rows every rank eliminates or factors;
            ``sent_bytes`` and ``messages``: what every rank sends to other ranks in one
            application. The same on every rank.

        Examples
        --------
        The example needs petsc4py and is not run when the documentation is tested.

        >>> context = morvane.petsc.set_preconditioner(ksp, mode="distributed")  # doctest: +SKIP
        >>> ksp.setUp()  # doctest: +SKIP
        >>> context.statistics()["factor_bytes"]  # doctest: +SKIP
        (184032, 191264)
        """
        found = None if self._scheme is None else self._scheme.statistics()
        return None if found is None else dataclasses.asdict(found)

    # ---- the petsc4py context protocol -------------------------------------------------------

    def setFromOptions(self, pc: Any) -> None:
        PETSc = _petsc()
        options = PETSc.Options(pc.getOptionsPrefix())
        self.mode = _check_mode(options.getString("morvane_mode", self.mode))
        config = self.config
        seed = options.getInt("morvane_seed", config.seed)
        split = options.getInt("morvane_split", config.split or 0)
        self.config = Config(seed=seed, split=split or None, backend=config.backend)
        self.parts_per_rank = _check_parts_per_rank(options.getInt("morvane_parts_per_rank", self.parts_per_rank))
        self.distribute_rows = _check_parts_per_rank(
            options.getInt("morvane_distribute_rows", self.distribute_rows), "distribute_rows"
        )

    def setUp(self, pc: Any) -> None:
        PETSc = _petsc()
        _, P = pc.getOperators()
        _check_matrix(PETSc, P)
        scheme = _SCHEMES[self.mode](self.config, self.threads, self.parts_per_rank, self.distribute_rows)
        scheme.set_up(P)
        self._scheme = scheme

    def reset(self, pc: Any) -> None:
        self._scheme = None

    def apply(self, pc: Any, x: Any, y: Any) -> None:
        if self._scheme is None:
            raise RuntimeError("the morvane preconditioner was applied before it was set up")
        self._scheme.apply(x, y)

    # The approximate inverse is symmetric.
    applyTranspose = apply

    def view(self, pc: Any, viewer: Any) -> None:
        what = "not set up" if self._scheme is None else self._scheme.describe()
        viewer.printfASCII(f"morvane approximate Cholesky: {what}\n")

    def __repr__(self) -> str:
        return (
            f"MorvanePC(mode={self.mode!r}, threads={self.threads}, parts_per_rank={self.parts_per_rank}, "
            f"distribute_rows={self.distribute_rows})"
        )


def set_preconditioner(
    solver: Any, mode: Mode = "block", config: Config | None = None, *, threads: int = 1, parts_per_rank: int = 1,
    distribute_rows: int = DISTRIBUTE_ROWS,
) -> MorvanePC:
    """Make morvane the preconditioner of a petsc4py KSP or PC.

    The PC becomes a ``PC.Type.PYTHON`` preconditioner whose context is a new `MorvanePC`;
    PETSc sets it up (factors the matrix) with the solver.

    Parameters
    ----------
    solver : petsc4py.PETSc.KSP or petsc4py.PETSc.PC
        The Krylov solver, whose PC is used, or the PC itself.
    mode : {"block", "gathered", "decomposed", "distributed"}, default "block"
        How the factor covers the distributed matrix (see `MorvanePC`).
    config : Config, optional
        Seed, split edges and backend of the factor; the default ``Config()``.
    threads : int, default 1
        Threads per rank (see `MorvanePC`).
    parts_per_rank : int, default 1
        Parts of every rank's rows in modes "decomposed" and "distributed" (see `MorvanePC`).
    distribute_rows : int, default 1024
        Mode "distributed"'s threshold (see `MorvanePC`).

    Returns
    -------
    MorvanePC
        The context, ``MorvanePC(mode, config, threads=threads, parts_per_rank=parts_per_rank,
        distribute_rows=distribute_rows)``;
        its ``factor`` holds this rank's factor once PETSc has set it up.

    Raises
    ------
    ImportError
        When petsc4py is not installed (the message says how to install it).
    TypeError
        For a solver that is not a KSP or PC, or arguments of the wrong type (see `MorvanePC`).
    ValueError
        For an unknown mode, or threads, parts_per_rank or distribute_rows below 1.

    See Also
    --------
    MorvanePC : the context, with the modes and PETSc's options.

    Examples
    --------
    The example needs petsc4py and runs under ``mpiexec`` on any number of ranks (``A`` a PETSc
    AIJ matrix, sequential or MPI, ``b`` and ``x`` its vectors); it is not run when the
    documentation is tested.

    >>> from petsc4py import PETSc  # doctest: +SKIP
    >>> import morvane.petsc  # doctest: +SKIP
    >>> ksp = PETSc.KSP().create()  # doctest: +SKIP
    >>> ksp.setOperators(A)  # doctest: +SKIP
    >>> ksp.setType(PETSc.KSP.Type.CG)  # doctest: +SKIP
    >>> context = morvane.petsc.set_preconditioner(ksp, mode="decomposed")  # doctest: +SKIP
    >>> ksp.solve(b, x)  # doctest: +SKIP
    >>> ksp.getConvergedReason() > 0  # doctest: +SKIP
    True
    """
    PETSc = _petsc()
    if isinstance(solver, PETSc.KSP):
        pc = solver.getPC()
    elif isinstance(solver, PETSc.PC):
        pc = solver
    else:
        raise TypeError(f"solver must be a petsc4py KSP or PC, got {type(solver).__qualname__}")
    context = MorvanePC(mode, config, threads=threads, parts_per_rank=parts_per_rank, distribute_rows=distribute_rows)
    pc.setType(PETSc.PC.Type.PYTHON)
    pc.setPythonContext(context)
    return context


# PETSc started before this module was imported may have missed the command line's options.
if "petsc4py.PETSc" in sys.modules:
    _adopt_command_line(sys.modules["petsc4py.PETSc"])
