"""The `morvane` command: `main`, and `morvane solve` (`morvane bench` is in `_bench`).

The command enters through `morvane.__main__`, which takes Ctrl-C while this module is imported;
`main` takes it from its first line on.

File names given on the command line are opened as given, for reading or for writing the
requested output, and nothing else: no name is completed, globbed or handed to a shell.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys
import warnings
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
from scipy.sparse.linalg import cg

from . import Config, SolveResult, __version__, problems, solve
from ._args import CliError, _parts, _positive_int, _rtol, _seed, _split, generated_problem, input_file, output_file
from ._bench import command as bench
from ._display import (
    Output,
    figure,
    format_seconds,
    image_formats,
    optional,
    plot_convergence,
    report_skipped,
)
from ._io import RHS_FORMATS, SOLUTION_FORMATS, generate, read_matrix, read_rhs, write_solution
from ._input import Csr, as_csr, remove_means
from ._plan import PRECISIONS
from ._preconditioner import jacobi
from ._solve import METHODS
from ._threads import available_threads
from ._timing import best_time

DEFAULT_PROBLEM = "grid2d:1M"
# Unpreconditioned and Jacobi-preconditioned curves on the plot stop here: on a million-unknown
# grid they need thousands of iterations, and the picture is clear long before.
CURVE_CAP = 1000


def _residual_curve(A: Csr, b: npt.NDArray[np.float64], M: Any, rtol: float, maxiter: int) -> tuple[list[float], bool]:
    norm_b = float(np.linalg.norm(b))
    curve = [1.0]

    def record(xk: npt.NDArray[np.float64]) -> None:
        curve.append(float(np.linalg.norm(b - A @ xk)) / norm_b)

    _, info = cg(A, b, rtol=rtol, maxiter=maxiter, M=M, callback=record)
    return curve, info == 0


def _summary(
    name: str,
    description: str,
    A: Csr,
    result: SolveResult,
    args: argparse.Namespace,
    apply_s: float | None,
    spmv_s: float | None,
) -> dict[str, Any]:
    f = result.factor
    n = A.shape[0]
    return {
        "problem": name,
        "description": description,
        "unknowns": n,
        "stored_entries": int(A.nnz),
        "edges": result.matrix_edges,
        "right_hand_sides": int(result.iterations.size),
        "method": result.method,
        "methods": list(result.methods),
        "threads": args.threads,
        "working_dimension": n + int(result.grounded.any()),
        "ground_vertex": bool(result.grounded.any()),
        "blocks": int(result.grounded.size),
        "singular_components": result.singular_components,
        "elimination_steps": f.n_steps if f is not None else None,
        "factor_entries": f.entries if f is not None else None,
        "factor_entries_per_edge": f.entries_per_edge if f is not None and f.matrix_edges else None,
        "factor_mib": f.nbytes / 2**20 if f is not None else None,
        "fallbacks": len(f.fallbacks) if f is not None else 0,
        "parts": f.parts if f is not None else 1,
        "precision": f.precision if f is not None else None,
        "interface_rows": f.interface_rows if f is not None and f.parts > 1 else None,
        "seed": args.seed,
        "split": args.split,
        "factor_seconds": result.factor_time,
        "solve_seconds": result.solve_time,
        "total_seconds": result.factor_time + result.solve_time,
        "iterations": result.iterations.tolist(),
        "warmup_iterations": result.warmup_iterations.tolist(),
        "relative_residuals": result.residuals.tolist(),
        "converged": bool(result.converged.all()),
        "rhs_removed": result.rhs_removed.tolist(),
        "apply_seconds": apply_s,
        "spmv_seconds": spmv_s,
        "apply_per_spmv": apply_s / spmv_s if apply_s is not None and spmv_s else None,
    }


def _summary_rows(s: dict[str, Any]) -> list[tuple[str, str]]:
    iterations = s["iterations"]
    rows = [
        ("problem", f"{s['problem']} ({s['description']})" if s["description"] else s["problem"]),
        ("unknowns", f"{s['unknowns']:,}"),
        ("matrix edges", f"{s['edges']:,} ({s['stored_entries']:,} stored entries)"),
        (
            "working dimension",
            f"{s['working_dimension']:,}" + (" (with the ground vertex)" if s["ground_vertex"] else ""),
        ),
        ("blocks", f"{s['blocks']:,}" + (f", {s['singular_components']} singular" if s["singular_components"] else "")),
        ("preconditioner", _method_text(s)),
    ]
    if s["elimination_steps"] is not None:
        rows += [
            ("elimination steps", f"{s['elimination_steps']:,}"),
            (
                "factor entries per edge",
                f"{s['factor_entries_per_edge']:.2f} ({s['factor_entries']:,} entries, {s['factor_mib']:.1f} MiB)"
                if s["edges"]
                else f"{s['factor_entries']:,} entries (the matrix has no edges)",
            ),
        ]
    if s["interface_rows"] is not None:
        share = s["interface_rows"] / s["unknowns"]
        rows.append(("parts", f"{s['parts']}, {s['interface_rows']:,} interface rows ({share:.2%})"))
    if s["fallbacks"]:
        rows.append(("dense fallbacks", str(s["fallbacks"])))
    rows += [
        ("seed, split", f"{s['seed']}, {s['split'] if s['split'] is not None else 'none'}"),
        ("factor time", format_seconds(s["factor_seconds"])),
        ("solve time", format_seconds(s["solve_seconds"])),
        ("total time", format_seconds(s["total_seconds"])),
        (
            "iterations",
            str(iterations[0]) if len(iterations) == 1 else f"{iterations} for {len(iterations)} right-hand sides",
        ),
        (
            "relative residual",
            f"{max(s['relative_residuals'], default=0.0):.2e}" + ("" if s["converged"] else " (not converged)"),
        ),
    ]
    if max(s["rhs_removed"], default=0.0) > 0:
        rows.append(("rhs mean removed", f"{max(s['rhs_removed']):.2e} of ||b|| (singular components)"))
    if s["apply_per_spmv"] is not None:
        rows.append(
            (
                "apply / SpMV",
                f"{s['apply_per_spmv']:.2f} ({format_seconds(s['apply_seconds'])} against "
                f"{format_seconds(s['spmv_seconds'])})",
            )
        )
    return rows


def _method_text(s: dict[str, Any]) -> str:
    """Which preconditioner finished the columns, and for how long Jacobi warmed up under auto."""
    chosen = {"factor": "the factor", "jacobi": "Jacobi", "mixed": "the factor and Jacobi"}[s["method"]]
    warmup = max(s["warmup_iterations"], default=0)
    text = chosen + (f" after {warmup} Jacobi iterations" if warmup else "")
    return text + f" ({s['threads']} thread{'s' if s['threads'] != 1 else ''})"


def _one_blas_thread() -> contextlib.AbstractContextManager[object]:
    """Conjugate gradient's dot products and norms on one BLAS thread, where threadpoolctl allows.

    They are too short to gain from threads, and on a busy machine a threaded OpenBLAS waits
    for its helper threads on every call, which can make a solve several times slower (measured
    in bench/RESULTS.md, section "One BLAS thread"). Without threadpoolctl the BLAS keeps its
    own setting.
    """
    threadpoolctl = optional("threadpoolctl")
    if threadpoolctl is None:
        return contextlib.nullcontext()
    limits: contextlib.AbstractContextManager[object] = threadpoolctl.threadpool_limits(limits=1, user_api="blas")
    return limits


def run_solve(args: argparse.Namespace) -> int:
    with _one_blas_thread():
        return _run_solve(args)


def _check_usage(args: argparse.Namespace) -> None:
    """What argparse cannot check option by option: options that exclude each other, and an output
    that would overwrite an input."""
    usage = args.parser.error
    if args.matrix is not None and args.generate is not None:
        usage("give either a MATRIX file or --generate, not both")
    for option, name in (("MATRIX", args.matrix), ("--rhs", args.rhs)):
        if args.output is not None and name is not None and _same_file(name, args.output):
            usage(f"--output {args.output!r} is the {option} file, which it would overwrite")


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:  # one of them does not exist (yet): the run says so, or writes it
        return False


def _run_solve(args: argparse.Namespace) -> int:
    _check_usage(args)
    if args.matrix is not None:
        A = read_matrix(args.matrix, args.split)
        name, description = args.matrix, ""
        b: npt.ArrayLike = np.random.default_rng(args.seed).standard_normal(A.shape[0])
    else:
        problem = generate(args.generate or DEFAULT_PROBLEM, args.seed)
        A, b, name, description = problem.A, problem.b, problem.name, problem.description
    if args.rhs is not None:
        b = read_rhs(args.rhs, A.shape[0])

    if args.threads is None:
        args.threads = available_threads()
    out = Output(tables=not args.json)
    config_kwargs: dict[str, Any] = {"seed": args.seed}
    if args.split is not None:
        config_kwargs["split"] = args.split
    try:
        config = Config(**config_kwargs)
        csr = as_csr(A)
    except (TypeError, ValueError, OverflowError) as e:
        raise CliError(str(e)) from None

    if args.parts != "auto" and args.parts > max(csr.shape[0], 1):
        args.parser.error(f"--parts must be at most the number of rows ({csr.shape[0]:,}), got {args.parts}")

    with out.progress("solving") as bar:

        def show(info: dict[str, Any]) -> None:
            steps, total = info["factor_steps"], info["factor_total"]
            if info["iterations"]:
                bar.update(f"iteration {info['iterations']}  residual {info['residual']:.2e}", "conjugate gradient")
            if total and steps < total:
                bar.update(f"{steps:,} of {total:,} steps", "factoring", completed=steps, total=total)

        try:
            result = solve(
                csr,
                b,
                rtol=args.rtol,
                maxiter=args.maxiter,
                config=config,
                method=args.method,
                threads=args.threads,
                progress=show if bar.active else None,
                parts=args.parts,
                precision=args.precision,
            )
        except (TypeError, ValueError, ImportError) as e:
            raise CliError(str(e)) from None

    if args.output is not None:
        write_solution(args.output, result.x)
    apply_s = spmv_s = None
    factor = result.factor
    if csr.shape[0] > 0 and factor is not None:
        x = np.random.default_rng(args.seed).standard_normal(csr.shape[0])
        apply_s = best_time(lambda: factor.apply(x))
        spmv_s = best_time(lambda: csr @ x)
    summary = _summary(name, description, csr, result, args, apply_s, spmv_s)
    if args.json:
        json.dump(summary, sys.stdout, indent=2)
        print()
    else:
        out.pairs("morvane solve", _summary_rows(summary))

    if args.output is not None and not args.json:
        print(f"solution written to {args.output}")
    if args.plot is not None:
        _plot(args, out, csr, np.asarray(b), result, name)
    if not result.converged.all():
        print(f"morvane: conjugate gradient did not reach rtol {args.rtol:g} within maxiter", file=sys.stderr)
        return 1
    return 0


def _projected(b: npt.NDArray[Any], count: int, label: npt.NDArray[np.intp]) -> npt.NDArray[np.float64]:
    """b with its mean removed on every singular component: the right-hand side solve works on."""
    projected = np.array(b, dtype=np.float64)
    if count:
        remove_means(projected, label, count)
    return projected


def _plot(args: argparse.Namespace, out: Output, csr: Csr, b: npt.NDArray[Any], result: SolveResult, name: str) -> None:
    fig = figure()
    if fig is None:
        return
    column = _projected(b if b.ndim == 1 else b[:, 0], *result.singular_labels())
    if not np.linalg.norm(column) > 0:
        raise CliError("the right-hand side is zero on the non-singular part: there is no convergence to plot")
    cap = CURVE_CAP if args.maxiter is None else min(CURVE_CAP, args.maxiter)
    # morvane's curve is its own solve's recurrence, residuals relative to the right-hand side
    # it solved; the peers' are the true residuals of scipy's conjugate gradient.
    history = result.residual_history[0].tolist()
    curves: dict[str, list[float]] = {
        f"morvane ({_method_text(_summary(name, '', csr, result, args, None, None))})": history
    }
    runs: list[tuple[str, Any]] = [("Jacobi", jacobi(csr)), ("none", None)]
    with out.progress("convergence curves") as bar:
        for label, M in runs:
            bar.update("", f"convergence curve: {label}")
            curve, converged = _residual_curve(csr, column, M, args.rtol, cap)
            curves[label + ("" if converged else f" (stopped at {len(curve) - 1})")] = curve
    title = f"{name}: conjugate gradient"
    plot_convergence(fig, args.plot, title, curves, args.rtol)
    if not args.json:
        print(f"convergence plot written to {args.plot}")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="morvane",
        description="Solve SDDM and graph Laplacian systems with morvane-preconditioned conjugate gradient.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="{solve,bench}")

    s = commands.add_parser(
        "solve",
        help="solve one system and summarise it",
        description="Factor a matrix and solve with preconditioned conjugate gradient. With neither MATRIX nor "
        f"--generate, solves {DEFAULT_PROBLEM} (a grounded 2-D grid of a million unknowns).",
    )
    s.add_argument("matrix", nargs="?", metavar="MATRIX.mtx", help="Matrix Market file (.mtx, .mtx.gz, .mtx.bz2)")
    s.add_argument(
        "--rhs",
        type=input_file(RHS_FORMATS),
        metavar="FILE",
        help="right-hand side(s): .npy or .mtx, one column per system (default: standard normal from --seed)",
    )
    s.add_argument(
        "--generate",
        type=generated_problem,
        metavar="KIND:SIZE",
        help=f"generated problem, KIND one of {', '.join(problems.KINDS)}, SIZE a count with optional "
        "k or M suffix, e.g. grid3d:1M",
    )
    s.add_argument(
        "--rtol", type=_rtol, default=1e-8, help="relative residual to reach, at least 2.2e-16 (default 1e-8)"
    )
    s.add_argument("--maxiter", type=_positive_int, help="iteration limit per right-hand side")
    s.add_argument(
        "--seed",
        type=_seed,
        default=0,
        help="seed of the factorization and of generated data, 0 to 2**64 - 1 (default 0)",
    )
    s.add_argument("--split", type=_split, help="split each edge into this many copies (2 or more)")
    s.add_argument(
        "--plot",
        type=output_file(image_formats),
        metavar="FILE.png",
        help="write the convergence curve beside Jacobi and plain CG",
    )
    s.add_argument(
        "--method",
        choices=METHODS,
        default="auto",
        help="preconditioner: the factor, Jacobi, or auto (Jacobi while it promises to finish soon, then the "
        "factor; default)",
    )
    s.add_argument(
        "--threads",
        type=_positive_int,
        default=None,
        help="threads to use (default: every core the process may use); results do not depend on it",
    )
    s.add_argument(
        "--parts",
        type=_parts,
        default="auto",
        help="split the matrix into this many parts (ranges of rows, or METIS's where those cut many) "
        "whose interiors are eliminated in parallel; 1 for the ordinary factor "
        "(default auto: two ranges of rows for a matrix of at least 500,000 rows that they cut in few "
        "places, otherwise 1; the matrix chooses, never --threads)",
    )
    s.add_argument(
        "--precision",
        choices=PRECISIONS,
        default="single",
        help="how the factor stores its values: single (float32, fewer bytes for every application) or "
        "double; the iterations and residuals are float64 either way (default single)",
    )
    s.add_argument(
        "--output",
        type=output_file(lambda: SOLUTION_FORMATS),
        metavar="FILE",
        help="write the solution x, by the suffix: .npy (NumPy, bit for bit), .txt (one line per unknown, "
        "17 significant digits) or .mtx (Matrix Market array); a column per right-hand side. Written even "
        "when conjugate gradient stops short of --rtol (exit status 1)",
    )
    s.add_argument("--json", action="store_true", help="print the summary as JSON instead of a table")
    s.set_defaults(run=run_solve, parser=s)

    bench.add_arguments(commands)
    return parser


def _show_warning(message: Warning | str, category: type[Warning], *args: Any, **kwargs: Any) -> None:
    """A warning as one line of the tool's own, without the file and source line of the package
    that raised it (such as a block that fell back from dense Cholesky)."""
    print(f"morvane: warning: {message}", file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    """The `morvane` command: 0 when it did what was asked, 1 when the run failed (one line on
    stderr says why), 2 for a usage error (argparse's message), 130 when interrupted."""
    try:
        with warnings.catch_warnings():
            warnings.showwarning = _show_warning
            args = build_parser().parse_args(argv)
            status: int = args.run(args)
    except CliError as e:
        print(f"morvane: error: {e}", file=sys.stderr)
        return 1
    except MemoryError as e:
        print(f"morvane: error: {e or 'not enough memory'}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("morvane: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of stdout went away (`morvane ... | head`): nothing more can be shown, and
        # the interpreter must not fail again flushing stdout at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except Exception as e:  # a fault of the tool itself: one line, and where to report it
        print(
            f"morvane: internal error: {type(e).__name__}: {e} (please report this with the command line)",
            file=sys.stderr,
        )
        return 1
    report_skipped()
    return status
