"""Each run of one solver on one problem, in a fresh child process of the benchmark command.

The child regenerates the problem from its seed: every solver starts from the same state, its
peak memory is its own, and a run that exceeds the time limit (CHOLMOD on an expander graph,
whose factor is nearly dense) is stopped without ending the benchmark. Also here: the
factorization's CPU time as the problem size doubles.
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import gc
import importlib
import multiprocessing
import os
import signal
import sys
import threading
import time
from collections.abc import Iterator, Sequence
from dataclasses import asdict, dataclass, field
from multiprocessing.connection import Connection
from types import TracebackType
from typing import Any

import numpy as np

from .. import problems
from .._args import CliError
from .._factorization import factorize
from .._timing import best_time
from .peers import LABELS, REQUIRES, RUNNERS, Tuning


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


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def spmv_bytes(A: Any) -> int:
    """Bytes one product A x moves: the CSR arrays once, x read and the product written."""
    return int(A.indptr.nbytes + A.indices.nbytes + A.data.nbytes + 16 * A.shape[0])


def _child(kind: str, size: int, seed: int, rhs: int, tuning: Tuning, peer: str, conn: Connection) -> None:
    """One solver on one problem with `rhs` right-hand sides, in a child process: reports the
    problem, then the run."""
    problem = problems.make(kind, size, seed)
    A = problem.A
    B = problems.right_hand_sides(problem, rhs, seed)
    # The peer's package is loaded before the clocks start.
    if peer in REQUIRES:
        importlib.import_module(REQUIRES[peer][0])
    conn.send({"name": problem.name, "description": problem.description, "n": A.shape[0], "stored_entries": int(A.nnz)})
    run = Run(LABELS[peer])
    apply = None
    try:
        with PeakMemory() as memory:
            cpu = time.process_time()
            result = RUNNERS[peer](A, B, tuning)
            cpu = time.process_time() - cpu
        X, factor = result.X, result.factor
        residual = float(np.max(np.linalg.norm(B - A @ X, axis=0) / np.linalg.norm(B, axis=0)))
        run = Run(
            LABELS[peer],
            result.setup_seconds,
            result.solve_seconds,
            result.iterations,
            residual,
            result.converged,
            cpu if result.cpu_seconds is None else result.cpu_seconds,
            memory.mib if result.peak_mib is None else result.peak_mib,
        )
        if factor is not None:
            b = problem.b
            apply = {
                "solver": LABELS[peer],
                "seconds": best_time(lambda: factor.apply(b)),
                "spmv_seconds": best_time(lambda: A @ b),
            }
            # A partitioned factor (--parts) has no bound of its own: its parts and interface
            # are laid out apart.
            traffic = factor.traffic_bytes(1)
            if traffic is not None:
                apply["traffic_bound"] = traffic / spmv_bytes(A)
            if factor.parts > 1:
                # What the partitioned factor holds: its interface rows level by level (what
                # mode "distributed" of morvane.petsc spreads over ranks) and its bytes.
                apply["interface_rows"] = list(factor.interface_rows_by_level)
                apply["factor_bytes"] = factor.nbytes
    except Exception as e:  # a peer's failure (memory, a singular factor) is its result
        run.note = f"{type(e).__name__}: {e}"
    conn.send((asdict(run), apply))


def _run_in_child(
    kind: str, size: int, seed: int, rhs: int, tuning: Tuning, peer: str, timeout: float
) -> tuple[dict[str, Any] | None, Run, dict[str, Any] | None]:
    """(problem description, run, factor application timing) from one child process."""
    ctx = multiprocessing.get_context("spawn")
    receive, send = ctx.Pipe(duplex=False)
    child = ctx.Process(target=_child, args=(kind, size, seed, rhs, tuning, peer, send), daemon=True)
    with _interrupts_ignored():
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


@contextlib.contextmanager
def _interrupts_ignored() -> Iterator[None]:
    """Processes started here ignore Ctrl-C, which the terminal sends to the child as well: the
    parent stops its child itself, and an interrupted child would print its own traceback. An
    interpreter that starts with SIGINT ignored keeps ignoring it."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


# The threaded BLAS behind numpy (and CHOLMOD) is limited to one thread in every child. The
# conjugate gradient's dot products and norms are too short to gain from threads, and on a busy
# machine each threaded call can wait milliseconds for its helper threads, a thousand times the
# work itself (bench/RESULTS.md, section "One BLAS thread"). One thread also makes every
# solver's time a single core's, as morvane's and scipy's SpMV always are.
_ONE_THREAD = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


@contextlib.contextmanager
def children_single_threaded() -> Iterator[None]:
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


def run_problem(
    kind: str, size: int, peers: Sequence[str], seed: int, timeout: float, rhs: int = 1, tuning: Tuning = Tuning()
) -> ProblemReport:
    info: dict[str, Any] | None = None
    runs: list[Run] = []
    applies: list[dict[str, Any]] = []
    for peer in peers:
        child_info, run, apply = _run_in_child(kind, size, seed, rhs, tuning, peer, timeout)
        info = info or child_info
        runs.append(run)
        if apply is not None:
            applies.append({**apply, "per_spmv": apply["seconds"] / apply["spmv_seconds"]})
        total = run.total_seconds
        log(
            f"  {info['name'] if info else kind:<18} {run.solver:<16} "
            + (f"total {total:8.3f} s" if total is not None else f"no result: {run.note}")
        )
    if info is None:
        notes = "; ".join(f"{run.solver}: {run.note}" for run in runs)
        raise CliError(f"no child process could generate the {kind} problem ({notes})")
    return ProblemReport(kind, info["name"], info["description"], info["n"], info["stored_entries"], runs, applies)


def scaling(kind: str, size: int, seed: int) -> dict[str, Any]:
    """Factorization CPU time at size and twice the size, each the best of three."""
    times, ns = [], []
    for s in (size, 2 * size):
        A = problems.make(kind, s, seed).A
        times.append(best_time(lambda: factorize(A, threads=1), repeats=3, clock=time.process_time))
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
