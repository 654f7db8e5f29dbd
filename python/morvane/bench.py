"""`morvane bench`: morvane against the usual alternatives on a suite of generated problems.

Every solver is held to the same stopping rule, ||b - A x|| <= 1e-8 ||b|| for the true residual
(the iterative ones all run scipy's conjugate gradient through `conjugate_gradient`). Each run
of one solver on one problem happens in a fresh child process of the one benchmark command,
which regenerates the problem from its seed: every solver starts from the same state, its peak
memory is its own, and a run that exceeds the time limit (CHOLMOD on an expander graph, whose
factor is nearly dense) is stopped without ending the benchmark. Peers run only where their
package is installed:
PyAMG (smoothed aggregation as the preconditioner of conjugate gradient), CHOLMOD through
scikit-sparse (a direct factorization; one vertex of every singular component is grounded), and
scipy's conjugate gradient with the Jacobi preconditioner. morvane runs through `morvane.solve`,
as a user would call it, with its default configuration and with split edges (`Config(split=2)`).
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import ctypes.util
import gc
import importlib
import json
import multiprocessing
import os
import platform
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import asdict, dataclass, field
from importlib import metadata
from multiprocessing.connection import Connection
from types import TracebackType
from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp

from _morvane import Config, Factor

from . import problems
from ._args import CliError, _names, _non_negative_int
from ._display import Output, figure, optional, seconds_cell, skipped
from ._input import remove_means, singular_components
from ._preconditioner import factorize_csr, jacobi
from ._solve import conjugate_gradient, solve
from ._timing import best_time

SIZES = {"tiny": 2_000, "small": 40_000, "medium": 250_000, "large": 1_000_000}
SUITE = ("grid2d", "grid3d", "regular", "contrast", "mesh")
PEERS = ("morvane", "morvane-split", "pyamg", "cholmod", "jacobi")
LABELS = {
    "morvane": "morvane",
    "morvane-split": "morvane split=2",
    "pyamg": "PyAMG SA + CG",
    "cholmod": "CHOLMOD",
    "jacobi": "Jacobi + CG",
}
RTOL = 1e-8
# Jacobi-preconditioned CG needs thousands of iterations on the larger grids, and some solvers
# stall on the high-contrast grid: a CG run past this stops and is reported as not converged,
# with the residual it reached.
MAXITER = 5000
DEFAULT_TIMEOUT = 120.0
# Problems whose factorization time is also measured at twice the size.
SCALED = ("grid2d", "grid3d", "regular", "contrast")

FloatArray = npt.NDArray[np.float64]


@dataclass
class Run:
    solver: str
    setup_seconds: float | None = None
    solve_seconds: float | None = None
    iterations: int | None = None
    residual: float | None = None
    converged: bool = False
    # CPU time of setup and solve together: on a shared machine it moves far less with the
    # load than the wall-clock times do, and every run is single-threaded.
    cpu_seconds: float | None = None
    peak_mib: float | None = None
    note: str = ""

    @property
    def total_seconds(self) -> float | None:
        if self.setup_seconds is None or self.solve_seconds is None:
            return None
        return self.setup_seconds + self.solve_seconds


@dataclass
class ProblemReport:
    kind: str
    name: str
    description: str
    n: int
    stored_entries: int
    runs: list[Run] = field(default_factory=list)
    apply: list[dict[str, Any]] = field(default_factory=list)


def _status_kib(key: str) -> int:
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise OSError(f"{key} not in /proc/self/status")


def _malloc_trim() -> None:
    name = ctypes.util.find_library("c")
    if name is None:
        return
    try:
        ctypes.CDLL(name).malloc_trim(0)
    except (OSError, AttributeError):
        pass


class PeakMemory:
    """Peak resident memory above the level at entry, in MiB (None where Linux's /proc is missing).

    Writing 5 to /proc/self/clear_refs resets the high-water mark VmHWM to the current resident
    size. Freed heap is handed back to the system first (malloc_trim), so that a run cannot reuse
    what an earlier run left behind without it showing. This sees C and C++ allocations, which
    tracemalloc would not.
    """

    mib: float | None = None

    def __enter__(self) -> PeakMemory:
        gc.collect()
        _malloc_trim()
        try:
            with open("/proc/self/clear_refs", "w") as fh:
                fh.write("5")
            self._base: int | None = _status_kib("VmRSS")
        except OSError:
            self._base = None
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None, tb: TracebackType | None) -> None:
        if self._base is not None:
            self.mib = (_status_kib("VmHWM") - self._base) / 1024


def _pcg(A: Any, b: FloatArray, M: Any) -> tuple[FloatArray, int, bool]:
    return conjugate_gradient(A, b, M, rtol=RTOL, maxiter=MAXITER)


# A peer returns (setup seconds, solve seconds, iterations or None for a direct solver, x,
# whether it converged, and the morvane factor when there is one).
PeerResult = tuple[float, float, int | None, FloatArray, bool, Factor | None]


def _run_morvane(A: sp.csr_array, b: FloatArray, split: int | None) -> PeerResult:
    config = Config(split=split) if split is not None else None
    result = solve(A, b, rtol=RTOL, maxiter=MAXITER, config=config)
    return (
        result.factor_time,
        result.solve_time,
        int(result.iterations[0]),
        result.x,
        bool(result.converged[0]),
        result.factor,
    )


def _run_pyamg(A: sp.csr_array, b: FloatArray) -> PeerResult:
    import pyamg

    matrix = sp.csr_matrix(A)
    start = time.perf_counter()
    ml = pyamg.smoothed_aggregation_solver(matrix)
    M = ml.aspreconditioner(cycle="V")
    setup = time.perf_counter() - start
    start = time.perf_counter()
    x, iterations, converged = _pcg(matrix, b, M)
    return setup, time.perf_counter() - start, iterations, x, converged, None


def _run_cholmod(A: sp.csr_array, b: FloatArray) -> PeerResult:
    from sksparse.cholmod import cholesky

    # Grounding a singular component is part of what a CHOLMOD user must do, as finding the
    # components is part of morvane.solve.
    start = time.perf_counter()
    count, label = singular_components(A)
    keep = np.ones(A.shape[0], dtype=bool)
    if count:
        _, first = np.unique(label, return_index=True)
        keep[first[label[first] >= 0]] = False
    reduced = sp.csc_matrix(A[keep][:, keep])
    factor = cholesky(reduced)
    setup = time.perf_counter() - start
    start = time.perf_counter()
    x = np.zeros(A.shape[0])
    x[keep] = factor(b[keep])
    if count:
        remove_means(x, label, count)
    return setup, time.perf_counter() - start, None, x, True, None


def _run_jacobi(A: sp.csr_array, b: FloatArray) -> PeerResult:
    start = time.perf_counter()
    M = jacobi(A)
    setup = time.perf_counter() - start
    start = time.perf_counter()
    x, iterations, converged = _pcg(A, b, M)
    return setup, time.perf_counter() - start, iterations, x, converged, None


RUNNERS: dict[str, Callable[[sp.csr_array, FloatArray], PeerResult]] = {
    "morvane": lambda A, b: _run_morvane(A, b, None),
    "morvane-split": lambda A, b: _run_morvane(A, b, 2),
    "pyamg": _run_pyamg,
    "cholmod": _run_cholmod,
    "jacobi": _run_jacobi,
}

REQUIRES = {"pyamg": ("pyamg", "pyamg"), "cholmod": ("sksparse.cholmod", "scikit-sparse")}


def available(peers: Sequence[str]) -> tuple[list[str], dict[str, str]]:
    chosen, missing = [], {}
    for peer in peers:
        module, package = REQUIRES.get(peer, (None, None))
        if module is not None and optional(module) is None:
            missing[peer] = f"{package} is not installed"
        else:
            chosen.append(peer)
    return chosen, missing


def _log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def _child(kind: str, size: int, seed: int, peer: str, conn: Connection) -> None:
    """One solver on one problem, in a child process: reports the problem, then the run."""
    problem = problems.make(kind, size, seed)
    A, b = problem.A, problem.b
    # The peer's package is loaded before the clocks start.
    if peer in REQUIRES:
        importlib.import_module(REQUIRES[peer][0])
    conn.send({"name": problem.name, "description": problem.description, "n": A.shape[0], "stored_entries": int(A.nnz)})
    run = Run(LABELS[peer])
    apply = None
    try:
        with PeakMemory() as memory:
            cpu = time.process_time()
            setup, solve_s, iterations, x, converged, factor = RUNNERS[peer](A, b)
            cpu = time.process_time() - cpu
        residual = float(np.linalg.norm(b - A @ x)) / float(np.linalg.norm(b))
        run = Run(LABELS[peer], setup, solve_s, iterations, residual, converged, cpu, memory.mib)
        if factor is not None:
            apply = {
                "solver": LABELS[peer],
                "seconds": best_time(lambda: factor.solve(b)),
                "spmv_seconds": best_time(lambda: A @ b),
            }
    except Exception as e:  # a peer's failure (memory, a singular factor) is its result
        run.note = f"{type(e).__name__}: {e}"
    conn.send((asdict(run), apply))


def _run_in_child(
    kind: str, size: int, seed: int, peer: str, timeout: float
) -> tuple[dict[str, Any] | None, Run, dict[str, Any] | None]:
    """(problem description, run, factor application timing) from one child process."""
    ctx = multiprocessing.get_context("spawn")
    receive, send = ctx.Pipe(duplex=False)
    child = ctx.Process(target=_child, args=(kind, size, seed, peer, send), daemon=True)
    child.start()
    send.close()
    info: dict[str, Any] | None = None
    try:
        info = receive.recv()
        if not receive.poll(timeout):
            return info, Run(LABELS[peer], note=f"stopped at the {timeout:g} s time limit"), None
        run_fields, apply = receive.recv()
        return info, Run(**run_fields), apply
    except EOFError:
        child.join()
        code = child.exitcode
        how = f"was killed by signal {-code}" if code is not None and code < 0 else f"exited with status {code}"
        return info, Run(LABELS[peer], note=f"the run's process {how}"), None
    finally:
        if child.is_alive():
            child.kill()
        child.join()
        receive.close()


# The threaded BLAS behind numpy (and CHOLMOD) is limited to one thread in every child. The
# conjugate gradient's dot products and norms are too short to gain from threads, and on a busy
# machine each threaded call can wait milliseconds for its helper threads: 100 dot products of
# 40,000 values took 1.5 s instead of 0.8 ms here. One thread also makes every solver's time a
# single core's, as morvane's and scipy's SpMV always are.
_ONE_THREAD = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


@contextlib.contextmanager
def _children_single_threaded() -> Iterator[None]:
    saved = {k: os.environ.get(k) for k in _ONE_THREAD}
    os.environ.update(_ONE_THREAD)
    try:
        yield
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def run_problem(kind: str, size: int, peers: Sequence[str], seed: int, timeout: float) -> ProblemReport:
    info: dict[str, Any] | None = None
    runs: list[Run] = []
    applies: list[dict[str, Any]] = []
    for peer in peers:
        child_info, run, apply = _run_in_child(kind, size, seed, peer, timeout)
        info = info or child_info
        runs.append(run)
        if apply is not None:
            applies.append({**apply, "per_spmv": apply["seconds"] / apply["spmv_seconds"]})
        total = run.total_seconds
        _log(
            f"  {info['name'] if info else kind:<18} {run.solver:<16} "
            + (f"total {total:8.3f} s" if total is not None else f"no result: {run.note}")
        )
    if info is None:
        raise RuntimeError(f"no child process could generate the {kind} problem")
    return ProblemReport(kind, info["name"], info["description"], info["n"], info["stored_entries"], runs, applies)


def scaling(kind: str, size: int, seed: int) -> dict[str, Any]:
    """Factorization CPU time at size and twice the size, each the best of three."""
    times, ns = [], []
    for s in (size, 2 * size):
        A = problems.make(kind, s, seed).A
        times.append(best_time(lambda: factorize_csr(A, None), repeats=3, clock=time.process_time))
        ns.append(A.shape[0])
    time_ratio, size_ratio = times[1] / times[0], ns[1] / ns[0]
    # Grid sides are whole numbers, so "twice the size" is only about twice; the growth is
    # brought to an exact doubling by the power law it implies.
    return {
        "problem": kind,
        "n": ns[0],
        "n_doubled": ns[1],
        "factor_seconds": times[0],
        "factor_seconds_doubled": times[1],
        "time_ratio": time_ratio,
        "size_ratio": size_ratio,
        "doubling_ratio": time_ratio ** (np.log(2) / np.log(size_ratio)),
    }


def _find(problem: dict[str, Any], solver: str) -> dict[str, Any] | None:
    return next((r for r in problem["runs"] if r["solver"] == LABELS[solver]), None)


def evaluate_targets(report: dict[str, Any]) -> list[dict[str, Any]]:
    """The project's performance targets, each met, missed (by how much) or not measured.

    Times are compared in CPU seconds: every run is single-threaded, and CPU time moves far
    less than wall time when the machine is shared. A solver that gave no result within the
    time limit, or stopped short of the tolerance, has not finished, whatever its time.
    """
    targets: list[dict[str, Any]] = []

    def add(name: str, met: bool | None, detail: str) -> None:
        targets.append({"target": name, "met": None if met is None else bool(met), "detail": detail})

    size = report["size"]
    at = "" if size == "large" else f" (the target is set at large size; this run is {size})"
    for p in report["problems"]:
        ours, amg = _find(p, "morvane"), _find(p, "pyamg")
        if ours is None or amg is None:
            add(f"{p['name']}: ahead of PyAMG", None, "morvane or PyAMG was not run")
            continue
        ours_done = ours["cpu_seconds"] is not None and ours["converged"]
        amg_done = amg["cpu_seconds"] is not None and amg["converged"]
        if not ours_done:
            ahead, ratio = False, None
            detail = f"morvane did not finish: {ours['note'] or 'not converged'}"
        elif not amg_done:
            ahead, ratio = True, 0.0
            why = amg["note"] or f"stopped at residual {amg['residual']:.1e}"
            detail = f"morvane {ours['cpu_seconds']:.3f} s CPU; PyAMG did not reach the tolerance ({why})"
        else:
            ratio = ours["cpu_seconds"] / amg["cpu_seconds"]
            ahead = ratio < 1
            detail = (
                f"CPU {ours['cpu_seconds']:.3f} s against {amg['cpu_seconds']:.3f} s, ratio {ratio:.2f}; "
                f"wall {ours['total_seconds']:.3f} s against {amg['total_seconds']:.3f} s"
            )
        if p["kind"] in ("grid2d", "grid3d"):
            add(f"{p['name']}: total at most half of PyAMG's", ratio is not None and ratio <= 0.5, detail + at)
        add(f"{p['name']}: ahead of PyAMG", ahead, detail)
    for p in report["problems"]:
        ours = _find(p, "morvane")
        if p["kind"] == "contrast" and ours is not None and ours["iterations"] is not None:
            add(
                f"{p['name']}: at most 100 iterations",
                ours["converged"] and ours["iterations"] <= 100,
                f"{ours['iterations']} iterations",
            )
        for entry in p["apply"]:
            if entry["solver"] == LABELS["morvane"]:
                add(
                    f"{p['name']}: one factor application at most 2 SpMV",
                    entry["per_spmv"] <= 2,
                    f"{entry['per_spmv']:.2f} SpMV ({entry['seconds'] * 1e3:.2f} ms against "
                    f"{entry['spmv_seconds'] * 1e3:.2f} ms)",
                )
    for s in report["scaling"]:
        add(
            f"{s['problem']}: doubling the size at most 2.2x factor time",
            s["doubling_ratio"] <= 2.2,
            f"{s['factor_seconds']:.3f} s at {s['n']} -> {s['factor_seconds_doubled']:.3f} s at {s['n_doubled']}: "
            f"{s['time_ratio']:.2f}x for {s['size_ratio']:.2f}x the size, {s['doubling_ratio']:.2f}x per doubling",
        )
    return targets


def machine() -> dict[str, Any]:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as fh:
            cpu = next((line.split(":", 1)[1].strip() for line in fh if line.startswith("model name")), cpu)
    except OSError:
        pass
    memory = None
    try:
        with open("/proc/meminfo") as fh:
            memory = next((round(int(line.split()[1]) / 2**20, 1) for line in fh if line.startswith("MemTotal")), None)
    except OSError:
        pass
    versions = {}
    for package in ("morvane", "numpy", "scipy", "pyamg", "scikit-sparse"):
        try:
            versions[package] = metadata.version(package)
        except metadata.PackageNotFoundError:
            pass
    # The machine may be shared: the load it had is part of what the times mean.
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "memory_gib": memory,
        "system": platform.platform(),
        "python": platform.python_version(),
        "packages": versions,
        "load_average_at_start": os.getloadavg()[0] if hasattr(os, "getloadavg") else None,
    }


def print_report(out: Output, report: dict[str, Any]) -> None:
    rows = []
    for p in report["problems"]:
        for r in p["runs"]:
            if r["total_seconds"] is None:
                rows.append([p["name"], f"{p['n']:,}", r["solver"], "-", "-", "-", "-", "-", r["note"], "-"])
                continue
            iters = "direct" if r["iterations"] is None else str(r["iterations"])
            residual = f"{r['residual']:.1e}" + ("" if r["converged"] else " (no)")
            peak = "-" if r["peak_mib"] is None else f"{r['peak_mib']:.0f}"
            rows.append(
                [
                    p["name"],
                    f"{p['n']:,}",
                    r["solver"],
                    seconds_cell(r["setup_seconds"]),
                    seconds_cell(r["solve_seconds"]),
                    seconds_cell(r["total_seconds"]),
                    seconds_cell(r["cpu_seconds"]),
                    iters,
                    residual,
                    peak,
                ]
            )
    out.table(
        f"morvane bench, size {report['size']}: seconds to ||b - Ax|| <= {RTOL:g} ||b|| (wall clock; "
        "CPU is setup and solve)",
        ["problem", "n", "solver", "setup", "solve", "total", "CPU", "iters", "residual", "peak MiB"],
        rows,
        [False, True, False, True, True, True, True, True, True, True],
    )
    apply_rows = [
        [p["name"], a["solver"], f"{a['seconds'] * 1e3:.2f}", f"{a['spmv_seconds'] * 1e3:.2f}", f"{a['per_spmv']:.2f}"]
        for p in report["problems"]
        for a in p["apply"]
    ]
    if apply_rows:
        out.table(
            "one application of the factor against one SpMV with A (fastest of 7 each)",
            ["problem", "solver", "apply ms", "SpMV ms", "ratio"],
            apply_rows,
            [False, False, True, True, True],
        )
    if report["scaling"]:
        out.table(
            "factorization CPU time when the problem size doubles (best of 3)",
            ["problem", "n", "seconds", "about 2n", "seconds", "ratio", "per exact doubling"],
            [
                [
                    s["problem"],
                    f"{s['n']:,}",
                    seconds_cell(s["factor_seconds"]),
                    f"{s['n_doubled']:,}",
                    seconds_cell(s["factor_seconds_doubled"]),
                    f"{s['time_ratio']:.2f}",
                    f"{s['doubling_ratio']:.2f}",
                ]
                for s in report["scaling"]
            ],
            [False, True, True, True, True, True, True],
        )
    if report["targets"]:
        status = {True: "met", False: "MISSED", None: "not measured"}
        out.table(
            "targets",
            ["target", "status", "measured"],
            [[t["target"], status[t["met"]], t["detail"]] for t in report["targets"]],
        )
    for peer, reason in report["skipped"].items():
        print(f"skipped {LABELS[peer]}: {reason}")


def plot_report(path: str, report: dict[str, Any]) -> bool:
    fig = figure()
    if fig is None:
        skipped("the plot", "matplotlib")
        return False
    fig.set_size_inches(11, 5)
    names = [p["name"] for p in report["problems"]]
    solvers = list(dict.fromkeys(r["solver"] for p in report["problems"] for r in p["runs"]))
    width = 0.8 / max(len(solvers), 1)
    time_ax, iter_ax = fig.subplots(1, 2)
    for k, solver in enumerate(solvers):
        totals, iterations = [], []
        for p in report["problems"]:
            run = next((r for r in p["runs"] if r["solver"] == solver and r["total_seconds"] is not None), None)
            ok = run is not None and run["converged"]
            totals.append(run["cpu_seconds"] if run is not None and ok else np.nan)
            iterations.append(run["iterations"] if run is not None and ok and run["iterations"] is not None else np.nan)
        positions = np.arange(len(names)) + (k - (len(solvers) - 1) / 2) * width
        time_ax.bar(positions, totals, width, label=solver)
        iter_ax.bar(positions, iterations, width, label=solver)
    for ax, label in ((time_ax, "CPU seconds, setup + solve"), (iter_ax, "CG iterations")):
        ax.set_yscale("log")
        ax.set_xticks(np.arange(len(names)), names, rotation=20, ha="right")
        ax.set_ylabel(label)
        ax.grid(True, axis="y", which="major", alpha=0.3)
    time_ax.legend(fontsize="small")
    fig.suptitle(
        f"morvane bench, size {report['size']}, rtol {RTOL:g} "
        "(no bar: no converged result; CHOLMOD, a direct solver, has no iterations)"
    )
    fig.savefig(path, dpi=120)
    return True


def run(
    size: str, peers: Sequence[str], kinds: Sequence[str], seed: int = 0, timeout: float = DEFAULT_TIMEOUT
) -> dict[str, Any]:
    machine_info = machine()
    chosen, missing = available(peers)
    if "mesh" in kinds and optional("pyamg.gallery") is None:
        kinds = [k for k in kinds if k != "mesh"]
        _log("skipping the mesh problem: its mesh comes from PyAMG's gallery, and pyamg is not installed")
    count = SIZES[size]
    with _children_single_threaded():
        reports = [run_problem(kind, count, chosen, seed, timeout) for kind in kinds]
    scales = [scaling(kind, count, seed) for kind in kinds if kind in SCALED] if "morvane" in chosen else []
    report = {
        "size": size,
        "rtol": RTOL,
        "maxiter": MAXITER,
        "timeout_seconds": timeout,
        "seed": seed,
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
        except (OSError, ValueError) as e:
            raise CliError(f"cannot read benchmark report {args.load!r}: {e}") from None
        report["targets"] = evaluate_targets(report)
    else:
        _log(f"morvane bench at size {args.size} ({SIZES[args.size]:,} unknowns per problem)")
        report = run(args.size, args.peers, args.problems, args.seed, args.timeout)
    print_report(out, report)
    if args.json is not None:
        with open(args.json, "w") as fh:
            json.dump(report, fh, indent=2)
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
        type=float,
        default=DEFAULT_TIMEOUT,
        metavar="SECONDS",
        help=f"time limit of one solver on one problem (default {DEFAULT_TIMEOUT:g})",
    )
    p.add_argument("--seed", type=_non_negative_int, default=0, help="seed of the generated problems (default 0)")
    p.add_argument("--plot", metavar="FILE.png", help="write a bar chart of times and iterations")
    p.add_argument("--json", metavar="FILE", help="write the full report as JSON")
    p.add_argument(
        "--load",
        metavar="FILE",
        help="show a report saved with --json instead of running, with the targets evaluated again",
    )
    p.set_defaults(run=run_bench)
