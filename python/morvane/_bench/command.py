"""The `bench` subcommand: its arguments, the run of the whole suite, and the report's output."""

from __future__ import annotations

import argparse
import json
from collections.abc import Sequence
from dataclasses import asdict
from typing import Any

from .._args import CliError, _names, _parts, _positive_int, _seed, _timeout, output_file
from .._display import Output, image_formats, optional
from .._io import reason, write_text
from .._memory import require
from .harness import children_single_threaded, log, run_problem, scaling
from .peers import LABELS, MAXITER, PEERS, RTOL, Tuning, available
from .report import evaluate_targets, machine, plot_report, print_report
from .schema import check_report

SIZES = {"tiny": 2_000, "small": 40_000, "medium": 250_000, "large": 1_000_000}
SUITE = ("grid2d", "grid3d", "regular", "powerlaw", "contrast", "mesh")
DEFAULT_TIMEOUT = 120.0
# Problems whose factorization time is also measured at twice the size.
SCALED = ("grid2d", "grid3d", "regular", "contrast")


def run_suite(
    size: str,
    peers: Sequence[str],
    kinds: Sequence[str],
    seed: int = 0,
    timeout: float = DEFAULT_TIMEOUT,
    rhs: int = 1,
    threads: int = 1,
    parts: int | str = 1,
) -> dict[str, Any]:
    machine_info = machine()
    chosen, missing = available(peers)
    if not chosen:
        reasons = "; ".join(f"{LABELS[peer]}: {reason}" for peer, reason in missing.items())
        raise CliError(f"none of the chosen solvers can run ({reasons})")
    if "mesh" in kinds and optional("pyamg.gallery") is None:
        kinds = [k for k in kinds if k != "mesh"]
        log("skipping the mesh problem: its mesh comes from PyAMG's gallery, and pyamg is not installed")
    count = SIZES[size]
    # Every child holds the right-hand sides, the solutions and their residuals at once, for up
    # to twice `count` unknowns (the mesh is refined by fours to the level nearest to it).
    require(3 * 8 * 2 * count * rhs, f"{rhs:,} right-hand sides of {count:,} values")
    with children_single_threaded():
        tuning = Tuning(threads, parts)
        reports = [run_problem(kind, count, chosen, seed, timeout, rhs, tuning) for kind in kinds]
    scales = [scaling(kind, count, seed) for kind in kinds if kind in SCALED] if "morvane" in chosen else []
    report = {
        "size": size,
        "rtol": RTOL,
        "maxiter": MAXITER,
        "timeout_seconds": timeout,
        "seed": seed,
        "right_hand_sides": rhs,
        "threads": threads,
        "parts": parts,
        "machine": machine_info,
        "blas_threads": 1,
        "skipped": missing,
        "problems": [
            {**asdict(r), "runs": [{**asdict(run), "total_seconds": run.total_seconds} for run in r.runs]}
            for r in reports
        ],
        "scaling": scales,
    }
    report["targets"] = evaluate_targets(report)
    return report


def run_bench(args: argparse.Namespace) -> int:
    out = Output()
    if args.load is not None:
        try:
            with open(args.load) as fh:
                report = json.load(fh)
        except (OSError, ValueError, RecursionError) as e:
            raise CliError(f"cannot read benchmark report {args.load!r}: {reason(e)}") from None
        problem = check_report(report)
        if problem is not None:
            raise CliError(f"cannot show {args.load!r}: it is not a report of morvane bench --json ({problem})")
        report["targets"] = evaluate_targets(report)
    else:
        log(f"morvane bench at size {args.size} ({SIZES[args.size]:,} unknowns per problem)")
        report = run_suite(
            args.size, args.peers, args.problems, args.seed, args.timeout, args.rhs, args.threads, args.parts
        )
    print_report(out, report, targets=args.targets)
    if args.json is not None:
        write_text(args.json, json.dumps(report, indent=2), "--json")
        print(f"JSON written to {args.json}")
    if args.plot is not None and plot_report(args.plot, report):
        print(f"plot written to {args.plot}")
    return 0


def add_arguments(commands: Any) -> None:
    p = commands.add_parser(
        "bench",
        help="compare with PyAMG, CHOLMOD and Jacobi-preconditioned CG",
        description="Benchmark morvane against the installed peers on generated problems, all to "
        f"||b - A x|| <= {RTOL:g} ||b||.",
    )
    p.add_argument(
        "--size",
        choices=list(SIZES),
        default="small",
        help="unknowns per problem: " + ", ".join(f"{k} {v:,}" for k, v in SIZES.items()) + " (default small)",
    )
    p.add_argument(
        "--peers",
        type=_names(PEERS),
        default=list(PEERS),
        help=f"solvers to run, comma-separated (default all installed: {','.join(PEERS)})",
    )
    p.add_argument(
        "--problems",
        type=_names(SUITE),
        default=list(SUITE),
        help=f"problems to run, comma-separated (default {','.join(SUITE)})",
    )
    p.add_argument(
        "--timeout",
        type=_timeout,
        default=DEFAULT_TIMEOUT,
        metavar="SECONDS",
        help=f"time limit of one solver on one problem, above 0 (default {DEFAULT_TIMEOUT:g})",
    )
    p.add_argument(
        "--seed", type=_seed, default=0, help="seed of the generated problems, 0 to 2**64 - 1 (default 0)"
    )
    p.add_argument(
        "--threads",
        type=_positive_int,
        default=1,
        help="threads for morvane's solves (default 1; the peers' kernels run on one thread)",
    )
    p.add_argument(
        "--parts",
        type=_parts,
        default=1,
        metavar="K",
        help="parts of morvane's factor, eliminated in parallel, or auto for the matrix to choose "
        "them as morvane.solve does by default (default 1: the ordinary factor)",
    )
    p.add_argument(
        "--rhs",
        type=_positive_int,
        default=1,
        metavar="K",
        help="right-hand sides per problem, all solved with one setup (default 1)",
    )
    p.add_argument(
        "--plot", type=output_file(image_formats), metavar="FILE.png", help="write a bar chart of times and iterations"
    )
    p.add_argument("--json", type=output_file(), metavar="FILE", help="write the full report as JSON")
    p.add_argument("--load", metavar="FILE", help="show a report saved with --json instead of running")
    p.add_argument(
        "--targets",
        action="store_true",
        help="also show the project's performance goals, met or missed (the JSON report always has them)",
    )
    p.set_defaults(run=run_bench)
