"""`morvane.solve`: preconditioned conjugate gradient in the engine, with the factor, Jacobi, or the
measured choice between them, for one or many right-hand sides."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

import _morvane

from . import _engine
from ._config import Config
from ._factorization import Factorization, Precision, Reorder, check_progress, singular_labels
from ._input import SYMMETRY_RTOL, as_csr, as_rhs, check_settings, engine_matrix, symmetrized
from ._memory import check_factorization
from ._ordering import check_reorder
from ._partition import check_parts
from ._plan import check_precision, factor_plan
from ._threads import resolve_threads

FloatArray = npt.NDArray[np.float64]
Method = Literal["auto", "factor", "jacobi"]

METHODS = ("auto", "factor", "jacobi")
# Auto's Jacobi warm-up gives a column up once its measured rate of convergence (over the later
# half of at least 5 iterations) predicts more iterations than this: on the benchmark's problems a factor and its solve cost as much as a few
# hundred Jacobi-preconditioned iterations (bench/RESULTS.md), so Jacobi is kept only where it
# promises to finish in well under half of that.
WARMUP_BUDGET = 100


@dataclass(frozen=True, eq=False, repr=False)
class SolveResult:
    """What `solve` found.

    Per-column fields have one entry per right-hand side (one for a vector b).

    Attributes
    ----------
    x : numpy.ndarray
        The solution, shaped like b; zero mean on every singular component.
    iterations : numpy.ndarray
        Conjugate-gradient iterations per column, the warm-up's included.
    residuals : numpy.ndarray
        True relative residuals ``||b' - A x|| / ||b'||``, where b' is the right-hand side that
        was solved: b itself, or b with its mean removed on every singular component.
    converged : numpy.ndarray
        Whether each column met the tolerance.
    factor_time, solve_time : float
        Wall seconds of the factorization (with its partition or renumbering) and of the rest.
    singular_components : int
        Connected components of A without diagonal excess (singular Laplacian blocks).
    rhs_removed : numpy.ndarray
        ``||b - b'|| / ||b||`` per column, zero when b was already consistent.
    factor : Factorization or None
        The factorization, or None when none was needed.
    method : {"factor", "jacobi", "mixed"}
        The preconditioner that finished the columns ("mixed" when both did).
    methods : tuple of str
        "factor" or "jacobi" per column.
    warmup_iterations : numpy.ndarray
        Under ``method="auto"``, the Jacobi iterations before the factor took each column over.
    residual_history : list of numpy.ndarray
        Per column, the relative residual ``||r|| / ||b'||`` of the recurrence before the first
        iteration and after every one.
    components : numpy.ndarray
        For every row the number of its block: its connected component, all components that
        reach diagonal excess sharing one.
    grounded : numpy.ndarray
        For every block, whether it holds diagonal excess.
    matrix_edges : int
        Off-diagonal pairs of A with a nonzero value.

    See Also
    --------
    solve : returns it.

    Examples
    --------
    >>> import numpy as np, morvane
    >>> from morvane import problems
    >>> A = problems.make("grid2d", 400).A
    >>> r = morvane.solve(A, np.ones((400, 2)))
    >>> r.x.shape, r.iterations.shape, r.singular_components
    ((400, 2), (2,), 0)
    """

    x: FloatArray
    iterations: npt.NDArray[np.int64]
    residuals: FloatArray
    converged: npt.NDArray[np.bool_]
    factor_time: float
    solve_time: float
    singular_components: int
    rhs_removed: FloatArray
    factor: Factorization | None
    method: str
    methods: tuple[str, ...]
    warmup_iterations: npt.NDArray[np.int64]
    residual_history: list[FloatArray]
    components: npt.NDArray[np.int64]
    grounded: npt.NDArray[np.bool_]
    matrix_edges: int

    def singular_labels(self) -> tuple[int, npt.NDArray[np.intp]]:
        """The singular components and the rows in each.

        Returns
        -------
        count : int
            Connected components of A without diagonal excess.
        label : numpy.ndarray
            For every row, the index of the singular component that holds it, or -1 for rows of
            components that reach diagonal excess (empty when there is no singular component).

        Examples
        --------
        >>> import numpy as np, scipy.sparse as sp, morvane
        >>> L = sp.csr_array([[1.0, -1.0, 0.0], [-1.0, 1.0, 0.0], [0.0, 0.0, 2.0]])
        >>> count, label = morvane.solve(L, np.array([1.0, -1.0, 1.0])).singular_labels()
        >>> count, label.tolist()
        (1, [0, 0, -1])
        """
        return singular_labels(self.grounded, self.components)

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


def solve(
    A: Any,
    b: npt.ArrayLike,
    *,
    rtol: float = 1e-8,
    atol: float = 0.0,
    maxiter: int | None = None,
    config: Config | _morvane.Config | None = None,
    x0: npt.ArrayLike | None = None,
    method: Method = "auto",
    threads: int | None = None,
    progress: Callable[[dict[str, Any]], object] | None = None,
    callback: Callable[[FloatArray], object] | None = None,
    reorder: Reorder = "auto",
    parts: int | Literal["auto"] = "auto",
    symmetry_rtol: float = SYMMETRY_RTOL,
    precision: Precision = "single",
) -> SolveResult:
    """Solve A x = b by preconditioned conjugate gradient.

    Conjugate gradient runs in morvane's engine, without Python or BLAS in its loop: the k
    columns of b run in lockstep, one product with A and one application of the preconditioner
    per iteration for all columns still iterating, each column exactly as if it were solved
    alone. On a connected component of A without diagonal excess the Laplacian is singular:
    there the mean of b is removed first (reported in ``rhs_removed``) and x comes back with
    zero mean.

    Parameters
    ----------
    A : scipy.sparse matrix or array, or numpy.ndarray
        Square, real, finite, and SDDM: symmetric, with non-positive off-diagonal entries, and
        diagonally dominant (a graph Laplacian, or one with excess on its diagonal).
    b : array_like
        Right-hand side of shape ``(N,)``, or ``(N, k)`` for k of them.
    rtol, atol : float, default 1e-8 and 0
        A column has converged when its true residual meets
        ``||b - A x|| <= max(rtol * ||b||, atol)``. When the recurrence claims a convergence that
        the true residual does not confirm, the column starts afresh from x.
    maxiter : int, optional
        The most iterations per column, the warm-up's included (default 10 N). A column that
        spends them under ``method="auto"``'s warm-up is not handed to a factor.
    config : Config, optional
        Seed, split edges and backend of the factor (see `Config`).
    x0 : array_like, optional
        Starting point, shaped like b (default zero).
    method : {"auto", "factor", "jacobi"}, default "auto"
        The preconditioner. "factor": the approximate Cholesky factor of A (`factorize`), made
        once for all columns. "jacobi": the inverse diagonal of A; no factor is made. "auto":
        Jacobi first, as a warm-up, for as long as its measured rate of convergence promises
        to finish soon (well-conditioned graphs such as expanders finish there, in a fraction of
        a factor's cost); the columns it would take long on go on from where they stand with
        the factor, which is made only then. The choice depends on the iterations alone, never
        on timing, so results are the same for any thread count.
    threads : int or None, default None
        Threads for the products with A, the vector updates, the factorization and the
        application; None for every core the process may use. Results are the same bit for bit
        for any number.
    progress : callable, optional
        Called at most four times a second with a dict of the factorization's steps done and
        total (``"factor_steps"``, ``"factor_total"``) and the iterations done and the largest
        relative residual of the columns still iterating (``"iterations"``, ``"residual"``).
    callback : callable, optional
        Called after every iteration with the current iterate, shaped like b (it puts Python
        into the loop: slower). It may not call `solve` or `factorize` itself.
    reorder : {"auto", "none", "rcm"}, default "auto"
        How the factor numbers the unknowns. "none" factors A as numbered; "rcm" factors A
        renumbered by reverse Cuthill-McKee, which keeps neighbours close in memory; "auto"
        renumbers only a matrix of at least 100,000 rows whose numbering scatters neighbours
        (the row and the column of its entries lie more than N / 16 apart on average). x, the
        residuals and the factor stay in A's numbering; the factor itself, and so x, differ in
        their last bits from those of the matrix as numbered.
    parts : int or "auto", default "auto"
        "auto" chooses the part count from the matrix alone, never from ``threads`` (see
        `factorize`): 2 for a matrix of at least 500,000 rows that two ranges of rows cut in few
        places, otherwise 1; it chooses only when a factor is made. 1 makes the ordinary factor;
        k >= 2 a partitioned factor whose parts are eliminated and applied in parallel. The
        results are the same bit for bit for any thread count, though not the same as with
        another part count. The partition counts in ``factor_time``; under
        ``method="auto"`` it is made only once the warm-up has handed some column to the factor.
    symmetry_rtol : float, default 1e-10
        Mirrored entries a_ij and a_ji that differ by at most ``symmetry_rtol * max(|a_ij|,
        |a_ji|)`` are one value rounded two ways (as in scikit-learn's affinities, whose
        ``check_symmetric`` allows 1e-10): both are replaced by their average, and the solve is
        of that matrix. Entries further apart are an error naming them. 0 demands symmetry bit
        for bit.
    precision : {"single", "double"}, default "single"
        How the factor stores its values (see `factorize`): "single" rounds them to float32,
        which halves the bytes each application streams; "double" keeps them as eliminated. Conjugate gradient, its residuals and
        its stopping rule stay float64, so the tolerance means the same either way.

    Returns
    -------
    SolveResult
        The solution ``x`` and what the solve found (iterations, residuals, the factor).

    Raises
    ------
    TypeError
        For an argument of the wrong type.
    ValueError
        For a value out of range (including rtol and atol that no residual can meet: both 0,
        or below machine precision), or a matrix that is not SDDM.
    MemoryError
        Before factoring, when the factorization's estimated peak is more than the machine
        has available.
    KeyboardInterrupt
        On Ctrl-C, within a fraction of a second.

    See Also
    --------
    factorize : the factor alone.
    Preconditioner : the factor as a SciPy ``LinearOperator``, for SciPy's solvers.

    Notes
    -----
    Right-hand sides of any finite scale are solved alike: b and x0 are scaled by a power of two
    into the range where conjugate gradient's sums of squares neither overflow nor vanish, which
    changes no bit of x at ordinary scales.

    Examples
    --------
    >>> import numpy as np, morvane
    >>> from morvane import problems
    >>> A = problems.make("grid2d", 10_000).A
    >>> r = morvane.solve(A, np.ones(A.shape[0]), method="factor")
    >>> bool(r.converged.all()), r.method
    (True, 'factor')
    """
    csr = symmetrized(as_csr(A), symmetry_rtol)
    n = csr.shape[0]
    rhs = as_rhs(b, n)
    rtol, atol, maxiter = check_settings(rtol, atol, maxiter, callback, rhs)
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(repr(m) for m in METHODS)}, got {method!r}")
    count = resolve_threads(threads)
    part_count = check_parts(parts, n)
    reorder = check_reorder(reorder)
    precision = check_precision(precision)
    check_progress(progress)
    settings = Config.of(config)
    k = 1 if rhs.ndim == 1 else rhs.shape[1]
    B = np.ascontiguousarray(rhs.reshape(n, k))
    if x0 is None:
        X = np.zeros((n, k))
    else:
        start = as_rhs(x0, n, name="x0")
        if start.shape != rhs.shape:
            raise ValueError(f"x0 must have b's shape {rhs.shape}, got {start.shape}")
        X = np.ascontiguousarray(start.reshape(n, k))
    if method != "jacobi":
        check_factorization(csr, settings)

    hook = None
    if callback is not None:
        shape = rhs.shape

        def hook(xk: FloatArray) -> None:
            callback(xk.reshape(shape))

    options = _engine.SolveOptions(
        method=method,
        rtol=rtol,
        atol=atol,
        maxiter=0 if maxiter is None else min(int(maxiter), 2**64 - 1),
        threads=count,
        warmup_budget=WARMUP_BUDGET,
    )
    out = _engine.solve(
        engine_matrix(csr), B, X, settings, options,
        plan=lambda cancelled: factor_plan(csr, part_count, reorder, cancelled, precision),
        progress=progress,
        callback=hook,
    )
    factor = None if out.factor is None else Factorization(out.factor)
    if factor is not None:
        factor._announce_fallbacks(stacklevel=2)
    columns = out.columns
    methods = tuple(c.method for c in columns)
    kinds = set(methods)
    grounded = np.array(out.grounded, dtype=bool)
    labels = out.labels
    return SolveResult(
        x=X.reshape(rhs.shape),
        iterations=np.array([c.iterations for c in columns], dtype=np.int64),
        residuals=np.array([c.residual for c in columns], dtype=np.float64),
        converged=np.array([c.converged for c in columns], dtype=bool),
        factor_time=float(out.factor_seconds),
        solve_time=float(out.solve_seconds),
        singular_components=singular_labels(grounded, labels)[0],
        rhs_removed=np.array([c.rhs_removed for c in columns], dtype=np.float64),
        factor=factor,
        method=kinds.pop() if len(kinds) == 1 else ("mixed" if kinds else "factor"),
        methods=methods,
        warmup_iterations=np.array([c.warmup_iterations for c in columns], dtype=np.int64),
        residual_history=[c.history for c in columns],
        components=labels,
        grounded=grounded,
        matrix_edges=int(out.matrix_edges),
    )
