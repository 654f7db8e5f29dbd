"""`morvane.solve`: preconditioned conjugate gradient in the engine, with the factor, Jacobi, or the
measured choice between them, for one or many right-hand sides."""

from __future__ import annotations

from collections.abc import Callable
import time
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from _morvane import Config

from . import _engine
from ._factorization import Factorization, as_u32, engine_config, resolve_threads
from ._input import as_csr, as_rhs, check_settings
from ._memory import check_factorization
from ._ordering import check_reorder, permuted, rcm, wanted
from ._partition import MAX_INTERFACE_SHARE, PartitionedFactorization, check_parts, choose_partition

FloatArray = npt.NDArray[np.float64]

METHODS = ("auto", "factor", "jacobi")
# Auto's Jacobi warm-up gives a column up once its measured rate of convergence predicts more
# iterations than this: on the benchmark's problems a factor and its solve cost about as much
# as 200 to 300 Jacobi-preconditioned iterations, so Jacobi is kept only where it promises to
# finish in well under half of that.
WARMUP_BUDGET = 100


@dataclass(frozen=True, eq=False, repr=False)
class SolveResult:
    """What `solve` found. Per-column fields have one entry per right-hand side (one for a vector b).

    residuals are the true relative residuals ||b' - A x|| / ||b'||, where b' is the right-hand
    side that was solved: b itself, or b with its mean removed on every singular component.
    rhs_removed is ||b - b'|| / ||b|| per column, zero when b was already consistent; x has zero
    mean on every singular component. residual_history[j] holds column j's relative residual
    ||r|| / ||b'|| of the conjugate-gradient recurrence, before the first iteration and after
    every one. methods[j] is "factor" or "jacobi": the preconditioner that finished column j;
    method summarises them ("mixed" when both did). Under method="auto", warmup_iterations[j]
    counts the Jacobi iterations before the factor took column j over (they are included in
    iterations[j]). factor is the factorization, or None when none was needed. components and
    grounded describe the matrix as the solve found it, factor or not: for every row the number
    of its block (its connected component, all components that reach diagonal excess sharing
    one), and for every block whether it holds diagonal excess; matrix_edges counts the
    off-diagonal pairs with a nonzero value.
    """

    x: FloatArray
    iterations: npt.NDArray[np.int64]
    residuals: FloatArray
    converged: npt.NDArray[np.bool_]
    factor_time: float
    solve_time: float
    singular_components: int
    rhs_removed: FloatArray
    factor: Factorization | PartitionedFactorization | None
    method: str
    methods: tuple[str, ...]
    warmup_iterations: npt.NDArray[np.int64]
    residual_history: list[FloatArray]
    components: npt.NDArray[np.int64]
    grounded: npt.NDArray[np.bool_]
    matrix_edges: int

    def singular_labels(self) -> tuple[int, npt.NDArray[np.intp]]:
        """(count, label) of the singular components, as `singular_labels` gives them for a factor."""
        return _singular(self.grounded, self.components)

    def __repr__(self) -> str:
        lines = [
            f"SolveResult(n={self.x.shape[0]}, rhs={self.iterations.size}, method={self.method}, "
            f"iterations={self.iterations.tolist()}, max residual={self.residuals.max(initial=0.0):.3g}, "
            f"factor {self.factor_time:.3g} s, solve {self.solve_time:.3g} s)"
        ]
        if not self.converged.all():
            lines.append(f"  not converged: columns {np.flatnonzero(~self.converged).tolist()}")
        if self.singular_components:
            lines.append(
                f"  {self.singular_components} singular component(s): mean removed from b "
                f"(largest relative change {self.rhs_removed.max(initial=0.0):.3g}), x has zero mean there"
            )
        return "\n".join(lines)


def singular_labels(factor: Factorization) -> tuple[int, npt.NDArray[np.intp]]:
    """The singular components as the factorization found them: (count, label), label[i] the
    index of the singular component that holds row i, or -1 for rows of the grounded block.

    Every component that reaches diagonal excess sits in the one block with the ground vertex;
    every other component is a block of its own, on which A is a singular Laplacian.
    """
    return _singular(factor.grounded, factor.components)


def _singular(grounded: npt.NDArray[np.bool_], labels: npt.NDArray[np.int64]) -> tuple[int, npt.NDArray[np.intp]]:
    singular = ~grounded
    count = int(singular.sum())
    if count == 0:
        return 0, np.empty(0, dtype=np.intp)
    renumber = np.full(singular.size, -1, dtype=np.intp)
    renumber[singular] = np.arange(count)
    return count, renumber[labels]


class _Runner:
    """One call of the engine's solve with the settings shared by the phases of a solve."""

    def __init__(self, settings: dict[str, Any], rtol: float, atol: float, *, threads: int,
                 progress: Callable[[dict[str, Any]], object] | None,
                 callback: Callable[[FloatArray], object] | None, shape: tuple[int, ...]) -> None:
        self.settings, self.rtol, self.atol, self.threads = settings, rtol, atol, threads
        self.progress, self.callback, self.shape = progress, callback, shape
        # While the renumbered phase runs: (order, columns, x) to show the callback the whole
        # iterate in A's numbering.
        self.expand: tuple[npt.NDArray[np.int64], list[int], FloatArray] | None = None

    def __call__(self, csr: Any, B: FloatArray, X: FloatArray, method: str, maxiter: int,
                 warmup_only: bool = False, partition: Any = None, parts: int = 1) -> dict[str, Any]:
        hook = None
        if self.callback is not None:
            callback, shape = self.callback, self.shape

            def hook(xk: FloatArray) -> None:
                if self.expand is not None:
                    order, left, x = self.expand
                    whole = x.copy()
                    whole[np.ix_(order, left)] = xk
                    xk = whole
                callback(xk.reshape(shape))

        return _engine.solve(
            as_u32(csr.indptr, "indptr"),
            as_u32(csr.indices, "indices"),
            np.ascontiguousarray(csr.data, dtype=np.float64),
            csr.shape[0],
            B,
            X,
            method=method,
            rtol=float(self.rtol),
            atol=float(self.atol),
            maxiter=maxiter,
            threads=self.threads,
            warmup_budget=WARMUP_BUDGET,
            warmup_only=warmup_only,
            progress=self.progress,
            callback=hook,
            partition=partition,
            parts=parts,
            **self.settings,
        )


def solve(
    A: Any,
    b: npt.ArrayLike,
    *,
    rtol: float = 1e-8,
    atol: float = 0.0,
    maxiter: int | None = None,
    config: Config | None = None,
    x0: npt.ArrayLike | None = None,
    method: str = "auto",
    threads: int | None = None,
    progress: Callable[[dict[str, Any]], object] | None = None,
    callback: Callable[[FloatArray], object] | None = None,
    reorder: str = "auto",
    parts: int = 1,
) -> SolveResult:
    """Solve A x = b for an SDDM or graph Laplacian matrix A by preconditioned conjugate gradient.

    A is a scipy.sparse matrix or a 2-D numpy.ndarray, square, real and finite; b has shape
    (n,) or (n, k). Conjugate gradient runs in morvane's engine, without Python or BLAS in its
    loop: the k columns run in lockstep, one product with A and one application of the
    preconditioner per iteration for all columns still iterating, each column exactly as if it
    were solved alone. A column has converged when its true residual meets
    ||b - A x|| <= max(rtol * ||b||, atol); when the recurrence claims a convergence that the
    true residual does not confirm, the column starts afresh from x.

    method chooses the preconditioner:

    - "factor": the approximate Cholesky factor of A (`morvane.factorize(A, config)`, bit for
      bit), made once for all columns.
    - "jacobi": the inverse diagonal of A; no factor is made.
    - "auto" (the default): Jacobi first, as a warm-up, for as long as its measured rate of
      convergence promises to finish soon (well-conditioned graphs such as expanders finish
      there, in a fraction of a factor's cost); the columns it would take long on go on from
      where they stand with the factor, which is made only then (on all threads). The choice
      depends only on the iterations, never on timing, so results are the same whatever the
      thread count. `result.methods` says which finished each column.

    reorder: how the factor numbers the unknowns. "none" factors A as numbered; "rcm" factors A
    renumbered by reverse Cuthill-McKee (scipy's), which keeps neighbours close in memory;
    "auto" (the default) renumbers only a matrix of at least 100,000 rows whose numbering
    scatters neighbours (the row and the column of its entries lie more than N / 16 apart on
    average), and under method="auto" only once the warm-up has handed some column to the
    factor. On the benchmark's refined mesh of 1.19 million unknowns, numbered by refinement,
    that took the factor's solve from 10.7 s to 6.8 s plus 0.85 s for the renumbering. x, the
    residuals and `result.factor.apply` stay in A's numbering; the factor itself, and so x,
    differ in their last bits from those of the matrix as numbered.

    On a connected component of A without diagonal excess the Laplacian is singular: there the
    mean of b is removed first (reported in `rhs_removed`) and x comes back with zero mean.

    x0: starting point, shaped like b (default zero). threads: None for every core the process
    may use, or a number; the products with A, the vector updates and the columns of the
    application are split between them, and the blocks of a disconnected matrix are factored
    in parallel; the results are identical bit for bit for any number. progress: called at most
    four times a second with a dict of the factorization's steps done and total
    ("factor_steps", "factor_total") and the iterations done and the largest residual of the
    columns still iterating ("iterations", "residual"). callback: called after every iteration
    with the current iterate, shaped like b (it puts Python into the loop: slower). Ctrl-C stops
    the work within a fraction of a second and raises KeyboardInterrupt.

    parts: 1 (the default) for the ordinary factor; k >= 2 (at most the number of rows) splits
    the rows into k parts (contiguous ranges of rows where at most 2% of the rows lie on their
    interface, as on a grid numbered row by row; otherwise METIS's partition, which needs the
    `partition` extra) and makes a partitioned factor
    (`PartitionedFactorization`): the parts' interiors are eliminated in parallel, then the
    interface between them, and every application runs the parts in parallel too. Its results
    are the same bit for bit for any thread count, though not the same as with another k. The
    partition's time counts in `factor_time`; under method="auto" it is made only once the
    warm-up has handed some column to the factor. When more than a quarter of the rows would
    lie on the interface (graphs without small separators, such as expanders) the parts would
    leave little to do in parallel, and the ordinary factor is made instead: `result.factor`
    says which.

    >>> import numpy as np, morvane
    >>> from morvane import problems
    >>> A = problems.make("grid2d", 10_000).A
    >>> r = morvane.solve(A, np.ones(A.shape[0]), method="factor")
    >>> bool(r.converged.all()), r.method
    (True, 'factor')

    Raises TypeError for an argument of the wrong type, ValueError for a value out of range
    (including rtol and atol that no residual can meet: both 0, or below machine precision) or
    a matrix that is not SDDM, MemoryError, before factoring, when the factorization's estimated
    peak is more than the machine has available, and KeyboardInterrupt on Ctrl-C.
    """
    csr = as_csr(A)
    n = csr.shape[0]
    rhs = as_rhs(b, n)
    rtol, atol, maxiter = check_settings(rtol, atol, maxiter, callback, rhs)
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(repr(m) for m in METHODS)}, got {method!r}")
    count = resolve_threads(threads)
    part_count = check_parts(parts, n)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, got {type(progress).__qualname__}")
    k = 1 if rhs.ndim == 1 else rhs.shape[1]
    B = np.ascontiguousarray(rhs.reshape(n, k))
    if x0 is None:
        X = np.zeros((n, k))
    else:
        start = as_rhs(x0, n, name="x0")
        if start.shape != rhs.shape:
            raise ValueError(f"x0 must have b's shape {rhs.shape}, got {start.shape}")
        X = np.ascontiguousarray(start.reshape(n, k))
    settings = engine_config(config)
    reorder = check_reorder(reorder)
    renumber = method != "jacobi" and n > 0 and k > 0 and wanted(csr, reorder)
    if method != "jacobi":
        check_factorization(csr, settings)
    shape = rhs.shape
    run = _Runner(settings, rtol, atol, threads=count, progress=progress, callback=callback, shape=shape)
    limit = 0 if maxiter is None else min(int(maxiter), 2**64 - 1)
    split_up = part_count > 1 and method != "jacobi" and n > 0 and k > 0
    # A partition orders the factor by its parts: renumbering for locality has no part there.
    renumber = renumber and not split_up

    factor: Factorization | PartitionedFactorization | None = None
    if not renumber and not split_up:
        out = run(csr, B, X, method, limit)
        if out["factor"] is not None:
            factor = Factorization(out["factor"])
        columns = list(out["columns"])
        factor_seconds, solve_seconds = float(out["factor_seconds"]), float(out["solve_seconds"])
    else:
        # The factor needs work of its own first (a partition or a renumbering), which is wasted
        # when Jacobi finishes: under "auto" the warm-up runs in A's own numbering, and the
        # factor is made only for the columns it gave up, from where the warm-up left them.
        if method == "auto":
            out = run(csr, B, X, "auto", limit, warmup_only=True)
            columns = list(out["columns"])
            left = [j for j, c in enumerate(columns) if not c[2]]
        else:
            out, columns, left = None, [None] * k, list(range(k))
        solve_seconds = float(out["solve_seconds"]) if out is not None else 0.0
        factor_seconds = 0.0
        warm = [columns[j][0] if out is not None else 0 for j in left]
        if left and (limit == 0 or limit > max(warm)):
            t0 = time.perf_counter()
            labels, used_parts = None, 1
            if split_up:
                order = np.arange(n, dtype=np.int64)
                P = csr
                labels, share = choose_partition(csr, part_count)
                used_parts = part_count
                if share > MAX_INTERFACE_SHARE:
                    labels, used_parts = None, 1
            else:
                order = rcm(csr)
                P = permuted(csr, order)
            rows = np.ix_(order, left)
            Xp = np.ascontiguousarray(X[rows])
            preparation_seconds = time.perf_counter() - t0
            run.expand = (order, left, X)
            second = run(P, np.ascontiguousarray(B[rows]), Xp, "factor",
                         0 if limit == 0 else limit - max(warm), partition=labels, parts=used_parts)
            run.expand = None
            X[rows] = Xp
            if isinstance(second["factor"], _engine.PartitionedFactorization):
                factor = PartitionedFactorization(second["factor"])
            else:
                factor = Factorization(second["factor"], None if split_up else order)
            factor_seconds = preparation_seconds + float(second["factor_seconds"])
            solve_seconds += float(second["solve_seconds"])
            for t, j in enumerate(left):
                it, _, converged, used, residual, removed, history = second["columns"][t]
                before = warm[t]
                history = np.concatenate([columns[j][6], history[1:]]) if out is not None else history
                columns[j] = (before + it, before, converged, used, residual, removed, history)
            if out is None:
                out = second
                mine = np.empty_like(out["labels"])
                mine[order] = out["labels"]
                out["labels"] = mine
    if isinstance(factor, Factorization):
        # A partitioned factor does not keep fallback records to announce.
        factor.announce_fallbacks(stacklevel=2)
    methods = tuple(c[3] for c in columns)
    kinds = set(methods)
    grounded = np.array(out["grounded"], dtype=bool)
    return SolveResult(
        x=X.reshape(rhs.shape),
        iterations=np.array([c[0] for c in columns], dtype=np.int64),
        residuals=np.array([c[4] for c in columns], dtype=np.float64),
        converged=np.array([c[2] for c in columns], dtype=bool),
        factor_time=factor_seconds,
        solve_time=solve_seconds,
        singular_components=_singular(grounded, out["labels"])[0],
        rhs_removed=np.array([c[5] for c in columns], dtype=np.float64),
        factor=factor,
        method=kinds.pop() if len(kinds) == 1 else ("mixed" if kinds else "factor"),
        methods=methods,
        warmup_iterations=np.array([c[1] for c in columns], dtype=np.int64),
        residual_history=[c[6] for c in columns],
        components=out["labels"],
        grounded=grounded,
        matrix_edges=int(out["matrix_edges"]),
    )

