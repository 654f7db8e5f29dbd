"""A benchmark report beyond its runs, and its output: the machine it ran on, the project's
performance goals evaluated against it, its tables and its plot.

A report is the plain dict that `--json` saves and `--load` reads back.
"""

from __future__ import annotations

import os
import platform
from importlib import metadata
from typing import Any

import numpy as np

from .._display import Output, figure, seconds_cell
from .._io import save_figure
from .peers import LABELS, RTOL


def _find(problem: dict[str, Any], solver: str) -> dict[str, Any] | None:
    return next((r for r in problem["runs"] if r["solver"] == LABELS[solver]), None)


# The project's performance goals, each judged on wall time of setup and solve together.
# On the grids and the mesh, morvane's total time to the tolerance at most this share of PyAMG's
# smoothed aggregation, by problem kind: the factor is meant to be the faster preconditioner
# where multigrid is the usual choice.
_AGAINST_PYAMG = {"grid2d": 0.45, "grid3d": 0.5, "mesh": 0.7}
# With several right-hand sides the factor is made once and its application shared by all
# columns, so the bound against PyAMG (one setup, one solve per column) is tighter.
_AGAINST_PYAMG_MANY_RHS = 0.3
# Graphs where Jacobi-preconditioned CG is the peer to match (expanders: well conditioned, so
# Jacobi finishes quickly): the automatic choice may take at most this many times its time.
_JACOBI_KINDS = ("regular", "powerlaw")
_AGAINST_JACOBI = 1.5
# Elsewhere the automatic choice's Jacobi warm-up may cost at most this share over going
# straight to the factor.
_AUTO_OVER_FACTOR = 1.1
# Weights over twelve orders of magnitude: the factor's iterations must not grow with them.
_CONTRAST_ITERATIONS = 100
# The factorization's time when the problem size doubles, at most: near-linear work.
_DOUBLING = 2.2


def _done(run: dict[str, Any] | None) -> bool:
    return run is not None and run["total_seconds"] is not None and run["converged"]


def _compare(ours: dict[str, Any] | None, peer: dict[str, Any] | None, name: str) -> tuple[float | None, str]:
    """(our wall time over the peer's, detail); None when either did not finish. A peer that
    did not reach the tolerance counts as ratio 0 (we are ahead)."""
    if not _done(ours):
        return None, f"morvane did not finish: {(ours or {}).get('note') or 'not run or not converged'}"
    if peer is None:
        return None, f"{name} was not run"
    if not _done(peer):
        why = peer["note"] or f"stopped at residual {peer['residual']:.1e}"
        return 0.0, f"morvane {ours['total_seconds']:.3f} s; {name} did not reach the tolerance ({why})"
    ratio = ours["total_seconds"] / peer["total_seconds"]
    return ratio, f"wall {ours['total_seconds']:.3f} s against {peer['total_seconds']:.3f} s, ratio {ratio:.2f}"


def evaluate_targets(report: dict[str, Any]) -> list[dict[str, Any]]:
    """The project's performance goals, each met, missed (by how much) or not measured.

    Times are wall times of setup and solve together: with threads, CPU time no longer says how
    long a user waits. A solver that gave no result within the time limit, or stopped short of
    the tolerance, has not finished, whatever its time. `morvane` is the default automatic
    choice; the goals on thread counts compare two reports and are judged in bench/RESULTS.md.
    """
    targets: list[dict[str, Any]] = []

    def add(name: str, met: bool | None, detail: str) -> None:
        targets.append({"target": name, "met": None if met is None else bool(met), "detail": detail})

    size = report["size"]
    at = "" if size == "large" else f" (the goal is set at large size; this run is {size})"
    rhs = report.get("right_hand_sides", 1)
    for p in report["problems"]:
        ours = _find(p, "morvane")
        if p["kind"] in _AGAINST_PYAMG:
            bound = _AGAINST_PYAMG_MANY_RHS if rhs > 1 else _AGAINST_PYAMG[p["kind"]]
            ratio, detail = _compare(ours, _find(p, "pyamg"), "PyAMG")
            add(f"{p['name']}: total at most {bound} of PyAMG's", None if ratio is None else ratio <= bound, detail + at)
        elif rhs > 1:
            ratio, detail = _compare(ours, _find(p, "pyamg"), "PyAMG")
            add(f"{p['name']}: ahead of PyAMG", None if ratio is None else ratio < 1, detail + at)
        if p["kind"] in _JACOBI_KINDS:
            ratio, detail = _compare(ours, _find(p, "jacobi"), "Jacobi + CG")
            add(
                f"{p['name']}: at most {_AGAINST_JACOBI} times Jacobi + CG",
                None if ratio is None else ratio <= _AGAINST_JACOBI,
                detail + at,
            )
        else:
            ratio, detail = _compare(ours, _find(p, "morvane-factor"), "method='factor'")
            add(
                f"{p['name']}: auto at most {_AUTO_OVER_FACTOR} times method='factor'",
                None if ratio is None else ratio <= _AUTO_OVER_FACTOR,
                detail + at,
            )
        if p["kind"] == "contrast" and ours is not None and ours["iterations"] is not None:
            add(
                f"{p['name']}: at most {_CONTRAST_ITERATIONS} iterations",
                ours["converged"] and ours["iterations"] <= _CONTRAST_ITERATIONS,
                f"{ours['iterations']} iterations",
            )
    for s in report["scaling"]:
        add(
            f"{s['problem']}: doubling the size at most {_DOUBLING}x factor time",
            s["doubling_ratio"] <= _DOUBLING,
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


def print_report(out: Output, report: dict[str, Any], targets: bool = False) -> None:
    """The report's tables; the performance goals only when asked for: they are the project's
    own yardstick (bench/RESULTS.md), not something a user's run can miss."""
    # Beside every total, hypre's total on the same problem in the same run: on a shared machine
    # only ratios within one run compare (bench/RESULTS.md).
    against_hypre = any(_find(p, "hypre") is not None for p in report["problems"])
    rows = []
    for p in report["problems"]:
        hypre = _find(p, "hypre")
        for r in p["runs"]:
            if r["total_seconds"] is None:
                rows.append([p["name"], f"{p['n']:,}", r["solver"], "-", "-", "-", "-", "-", r["note"], "-"])
                if against_hypre:
                    rows[-1].append("-")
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
            if against_hypre:
                over = "-"
                if hypre is not None and _done(r) and _done(hypre):
                    over = f"{r['total_seconds'] / hypre['total_seconds']:.2f}"
                rows[-1].append(over)
    threads, rhs, parts = report.get("threads", 1), report.get("right_hand_sides", 1), report.get("parts", 1)
    setting = f"{threads} thread{'s' if threads != 1 else ''} for morvane, {rhs} right-hand side{'s' if rhs != 1 else ''}"
    if parts == "auto":
        setting += ", parts chosen by the matrix"
    elif parts != 1:
        setting += f", {parts} parts"
    out.table(
        f"morvane bench, size {report['size']} ({setting}): seconds to ||b - Ax|| <= {RTOL:g} ||b|| (wall clock; "
        "CPU is setup and solve"
        + ("; / hypre: total over hypre BoomerAMG's on the problem in this run)" if against_hypre else ")"),
        ["problem", "n", "solver", "setup", "solve", "total", "CPU", "iters", "residual", "peak MiB"]
        + (["/ hypre"] if against_hypre else []),
        rows,
        [False, True, False, True, True, True, True, True, True, True] + ([True] if against_hypre else []),
    )
    apply_rows = [
        [
            p["name"],
            a["solver"],
            f"{a['seconds'] * 1e3:.2f}",
            f"{a['spmv_seconds'] * 1e3:.2f}",
            f"{a['per_spmv']:.2f}",
            f"{a['traffic_bound']:.2f}" if "traffic_bound" in a else "-",
        ]
        for p in report["problems"]
        for a in p["apply"]
    ]
    if apply_rows:
        out.table(
            "one application of the factor against one SpMV with A (fastest of 7 each); the bound is the "
            "bytes an application must move over the bytes an SpMV moves",
            ["problem", "solver", "apply ms", "SpMV ms", "ratio", "bound"],
            apply_rows,
            [False, False, True, True, True, True],
        )
    partitioned = [
        [p["name"], a["solver"], " > ".join(f"{m:,}" for m in a["interface_rows"]), f"{a['factor_bytes'] / 2**20:.1f}"]
        for p in report["problems"]
        for a in p["apply"]
        if "interface_rows" in a and "factor_bytes" in a
    ]
    if partitioned:
        out.table(
            "the partitioned factor: its interface rows, level by level, and its size",
            ["problem", "solver", "interface rows by level", "factor MiB"],
            partitioned,
            [False, False, False, True],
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
    if targets and report["targets"]:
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
    save_figure(fig, path, "--plot")
    return True
