"""morvane.solve on the engine: the same bits for any thread count and for columns alone or
together, the automatic choice, starting points, progress, Ctrl-C, and no leaks."""

import os
import pickle
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
import scipy.sparse as sp

import morvane
import morvane._solve
from morvane import problems

from test_pkg_solve import grid_laplacian, path_laplacian
from test_reliability import growth
from conftest import bits


def disconnected():
    """A grounded grid, a singular path, an isolated vertex and a grounded pair: blocks of
    every kind, factored in parallel under several threads."""
    pair = sp.csr_array(np.array([[2.0, -1.0], [-1.0, 1.0]]))
    return sp.csr_array(sp.block_diag([grid_laplacian(12), path_laplacian(40), sp.csr_array([[0.0]]), pair]))


PROBLEMS = {
    "grid": lambda: problems.make("grid2d", 3000).A,
    "expander": lambda: problems.make("regular", 3000).A,
    "disconnected": disconnected,
}


@pytest.fixture(scope="module", params=list(PROBLEMS))
def system(request):
    A = PROBLEMS[request.param]()
    return A, np.random.default_rng(5).standard_normal((A.shape[0], 3))


def same_result(first, second):
    assert np.array_equal(bits(first.x), bits(second.x))
    assert np.array_equal(first.iterations, second.iterations)
    assert np.array_equal(first.warmup_iterations, second.warmup_iterations)
    assert first.methods == second.methods
    for h1, h2 in zip(first.residual_history, second.residual_history, strict=True):
        assert np.array_equal(bits(h1), bits(h2))


class TestSameBits:
    @pytest.mark.parametrize("method", ["factor", "jacobi", "auto"])
    def test_any_thread_count_gives_the_same_bits(self, system, method):
        A, b = system
        one = morvane.solve(A, b, method=method, threads=1)
        assert one.converged.all()
        for threads in (2, 3, 8):
            same_result(one, morvane.solve(A, b, method=method, threads=threads))

    @pytest.mark.parametrize("method", ["factor", "jacobi", "auto"])
    def test_columns_in_lockstep_equal_columns_alone(self, system, method):
        # A converged column leaves the block; the others go on exactly as they would alone.
        A, b = system
        b = b.copy()
        b[:, 1] *= 1e-3  # same direction as a fresh column, different scale: its own scalars
        together = morvane.solve(A, b, method=method, threads=2)
        for j in range(b.shape[1]):
            alone = morvane.solve(A, b[:, j], method=method, threads=1)
            assert np.array_equal(bits(together.x[:, j]), bits(alone.x))
            assert together.iterations[j] == alone.iterations[0]
            assert together.methods[j] == alone.methods[0]
            assert np.array_equal(bits(together.residual_history[j]), bits(alone.residual_history[0]))

    def test_factor_matches_the_factor_the_preconditioner_makes(self):
        A = disconnected()
        result = morvane.solve(A, np.ones(A.shape[0]), method="factor", threads=2)
        alone = morvane.Preconditioner(A, threads=1).factor
        assert pickle.dumps(result.factor) == pickle.dumps(alone)


class TestAutomaticChoice:
    def test_expander_finishes_with_jacobi_and_makes_no_factor(self):
        A = problems.make("regular", 3000).A
        b = np.random.default_rng(1).standard_normal((A.shape[0], 2))
        result = morvane.solve(A, b)
        assert result.converged.all()
        assert result.methods == ("jacobi", "jacobi") and result.method == "jacobi"
        assert result.factor is None and result.factor_time == 0.0
        assert (result.warmup_iterations == 0).all()  # counted only where the factor took over

    def test_grid_goes_on_with_the_factor_from_the_warm_up_iterate(self):
        A = problems.make("grid2d", 40000).A
        b = np.random.default_rng(2).standard_normal(A.shape[0])
        result = morvane.solve(A, b)
        assert result.converged.all() and result.method == "factor"
        assert result.factor is not None
        assert 0 < result.warmup_iterations[0] < result.iterations[0]
        # The warm-up must not cost more than it saves: the factor's own iterations from the
        # warm-up's iterate are no more than from zero.
        cold = morvane.solve(A, b, method="factor")
        assert result.iterations[0] - result.warmup_iterations[0] <= cold.iterations[0]

    def test_mixed_when_columns_choose_differently(self):
        # A column already solved to within a few Jacobi iterations stays with Jacobi.
        A = grid_laplacian(200)
        rng = np.random.default_rng(3)
        x = rng.standard_normal(A.shape[0])
        b = np.column_stack([A @ x, rng.standard_normal(A.shape[0])])
        x0 = np.column_stack([x + 1e-9 * rng.standard_normal(A.shape[0]), np.zeros(A.shape[0])])
        result = morvane.solve(A, b, x0=x0)
        assert result.converged.all()
        assert result.methods == ("jacobi", "factor") and result.method == "mixed"


class TestStartingPoint:
    def test_a_solution_as_x0_needs_no_iteration(self):
        A = grid_laplacian(30)
        b = np.random.default_rng(4).standard_normal((900, 2))
        exact = morvane.solve(A, b, rtol=1e-12, method="factor").x
        for method in ("factor", "jacobi", "auto"):
            result = morvane.solve(A, b, x0=exact, method=method)
            assert (result.iterations == 0).all() and result.converged.all()
            assert np.array_equal(result.x, exact)

    def test_a_close_start_takes_fewer_iterations_and_x0_is_not_modified(self):
        A = grid_laplacian(30)
        b = np.random.default_rng(5).standard_normal(900)
        exact = morvane.solve(A, b, rtol=1e-12, method="factor").x
        start = exact + 1e-5 * np.random.default_rng(6).standard_normal(900)
        kept = start.copy()
        cold = morvane.solve(A, b, method="jacobi")
        warm = morvane.solve(A, b, method="jacobi", x0=start)
        assert warm.converged.all() and warm.iterations[0] < cold.iterations[0]
        assert np.array_equal(start, kept)

    def test_integer_x0_is_accepted(self):
        A = grid_laplacian(4)
        result = morvane.solve(A, np.ones(16), x0=np.ones(16, dtype=np.int32))
        assert result.converged.all()



class TestErrors:

    @pytest.mark.parametrize(("threads", "error"), [(0, ValueError), ("1", TypeError), (1.0, TypeError)])
    def test_preconditioner_checks_threads(self, threads, error):
        with pytest.raises(error, match="^threads must be"):
            morvane.Preconditioner(grid_laplacian(2), threads=threads)

    @pytest.mark.parametrize("hook", ["progress", "callback"])
    @pytest.mark.parametrize("method", ["factor", "jacobi"])
    def test_an_exception_in_a_hook_stops_the_solve_and_propagates(self, hook, method):
        class Stop(Exception):
            pass

        def raising(*args):
            time.sleep(0.3)  # long enough for a progress report to fall due
            raise Stop

        A = grid_laplacian(60)
        with pytest.raises(Stop):
            morvane.solve(A, np.ones(3600), method=method, rtol=1e-14, **{hook: raising},
                          **({} if hook == "callback" else {"callback": lambda x: time.sleep(0.05)}))
        # The engine is left in order: the next solve works.
        assert morvane.solve(A, np.ones(3600), method=method).converged.all()


class TestProgress:
    def test_reports_of_both_phases(self):
        # A callback that sleeps makes the iterations slow enough for reports to fall due.
        reports = []
        A = grid_laplacian(40)
        result = morvane.solve(A, np.ones(1600), method="factor", progress=reports.append,
                               callback=lambda x: time.sleep(0.03))
        assert result.converged.all() and len(reports) >= 2
        for report in reports:
            assert set(report) == {"factor_steps", "factor_total", "iterations", "residual"}
            assert 0 <= report["factor_steps"] <= report["factor_total"]
        assert reports[-1]["factor_steps"] == reports[-1]["factor_total"] > 0
        iterations = [r["iterations"] for r in reports]
        assert iterations == sorted(iterations) and 0 < iterations[-1] <= result.iterations[0]
        assert 0 < reports[-1]["residual"] < 1

    def test_callback_sees_the_iterate_shaped_like_b(self):
        A = grid_laplacian(10)
        b = np.ones((100, 2))
        shapes = []
        result = morvane.solve(A, b, method="jacobi", callback=lambda x: shapes.append(x.shape))
        assert shapes == [(100, 2)] * int(result.iterations.max())


# The child solves a problem long enough to interrupt and prints each progress report; the
# parent sends SIGINT after the first report of the phase it wants to stop.
CHILD = textwrap.dedent(
    """
    import sys, time, numpy as np, scipy.sparse as sp, morvane
    from morvane import problems
    kind, size, method, rtol = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    parts = int(sys.argv[5])
    A = problems.make(kind, size).A
    if parts > 1:
        # Numbered at random, so that ranges of rows cut too many and METIS partitions it.
        order = np.random.default_rng(0).permutation(A.shape[0])
        A = sp.csr_array(A[order][:, order])
    b = np.ones(A.shape[0])
    def report(p):
        print(p["factor_steps"], p["factor_total"], p["iterations"], flush=True)
    try:
        morvane.solve(A, b, method=method, rtol=rtol, progress=report, maxiter=10**6, parts=parts)
        print("finished", flush=True)
    except KeyboardInterrupt:
        stopped = time.perf_counter()
        print("interrupted", flush=True)
        # The process goes on working normally.
        small = problems.make("grid2d", 2000)
        print("again", morvane.solve(small.A, small.b).converged.all(), flush=True)
    """
)


DENSE_CHILD = textwrap.dedent(
    """
    import numpy as np, morvane
    from morvane import problems
    A = problems.make("grid2d", 4900).A
    dense = morvane.Backend.ExactBelow(10**9, morvane.ExactFailure.FallBackToApproximate)
    print("ready", flush=True)
    try:
        morvane.solve(A, np.ones(A.shape[0]), config=morvane.Config(backend=dense), method="factor")
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    """
)


class TestCtrlC:
    @pytest.mark.parametrize(
        ("kind", "size", "method", "rtol", "parts", "phase"),
        [
            ("grid3d", 1_000_000, "factor", 1e-8, 1, "factorization"),
            ("grid2d", 250_000, "jacobi", 1e-15, 1, "iterations"),
            # METIS runs for seconds on it, holding the interpreter lock where it runs.
            ("grid3d", 600_000, "factor", 1e-8, 4, "partition"),
        ],
    )
    def test_sigint_stops_the_work_promptly_and_the_process_goes_on(self, kind, size, method, rtol, parts, phase):
        command = [sys.executable, "-c", CHILD, kind, str(size), method, str(rtol), str(parts)]
        with subprocess.Popen(command, stdout=subprocess.PIPE, text=True) as child:
            reports = 0
            while True:
                line = child.stdout.readline()
                assert line and line != "finished\n", f"the {phase} ended before it was interrupted"
                steps, total, iterations = map(int, line.split())
                reports += 1
                if (
                    (phase == "factorization" and 0 < steps < total)
                    or (phase == "iterations" and iterations > 0)
                    # Reports keep coming while the partition runs: the fourth is a second in.
                    or (phase == "partition" and reports == 4 and total == 0)
                ):
                    break
            sent = time.perf_counter()
            child.send_signal(signal.SIGINT)
            rest = []
            for line in child.stdout:
                if line == "interrupted\n":
                    latency = time.perf_counter() - sent
                rest.append(line)
            child.wait(60)
        assert "interrupted\n" in rest and rest[-1] == "again True\n", rest
        assert child.returncode == 0
        # Without cancellation the factorization of this grid goes on for seconds; with it the
        # work stops at the next check, well inside this bound even on a loaded machine.
        assert latency < 2.0

    def test_sigint_stops_a_dense_factorization_promptly(self):
        # A grounded grid of 4,900 unknowns, one block under a backend whose max_dim exceeds it:
        # dense Cholesky of order 4,900 runs for tens of seconds, and reports no progress until
        # it ends, so the signal is sent a second into it.
        command = [sys.executable, "-c", DENSE_CHILD]
        with subprocess.Popen(command, stdout=subprocess.PIPE, text=True) as child:
            assert child.stdout.readline() == "ready\n"
            time.sleep(1.0)
            sent = time.perf_counter()
            child.send_signal(signal.SIGINT)
            line = child.stdout.readline()
            latency = time.perf_counter() - sent
            child.wait(60)
        assert line == "interrupted\n"
        assert child.returncode == 0
        # The dense loops poll the cancellation between rows: microseconds apart. The bound
        # allows for a loaded machine.
        assert latency < 2.0

    def test_cli_exits_130_with_one_line(self):
        command = [sys.executable, "-m", "morvane", "solve", "--generate", "grid3d:2000000", "--method", "factor"]
        with subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              env={**os.environ, "COLUMNS": "100"}) as tool:
            time.sleep(4)  # into the factorization: generating the grid takes about a second
            tool.send_signal(signal.SIGINT)
            stderr = tool.stderr.read()
            tool.wait(60)
        assert tool.returncode == 130, stderr
        assert "Traceback" not in stderr
        assert stderr.splitlines()[-1] == "morvane: interrupted"


class TestNoLeaks:
    A = grid_laplacian(6)
    B = np.random.default_rng(0).standard_normal((36, 2))
    CALLS = {
        "factor": lambda: morvane.solve(TestNoLeaks.A, TestNoLeaks.B, method="factor", threads=2),
        "auto": lambda: morvane.solve(TestNoLeaks.A, TestNoLeaks.B[:, 0], threads=1),
        "callback": lambda: morvane.solve(TestNoLeaks.A, TestNoLeaks.B, method="jacobi", callback=lambda x: None),
        "engine error": lambda: pytest.raises(ValueError, morvane.solve, sp.csr_array(np.ones((2, 2))), np.ones(2)),
        "hook error": lambda: pytest.raises(ZeroDivisionError, morvane.solve, TestNoLeaks.A, TestNoLeaks.B,
                                            callback=lambda x: 1 / 0),
        "preconditioner": lambda: morvane.Preconditioner(TestNoLeaks.A, threads=2).matmat(TestNoLeaks.B),
    }

    @pytest.mark.parametrize("name", list(CALLS))
    def test_repeated_solves_do_not_leak(self, name):
        traced, resident, before, after = growth(self.CALLS[name], 2000, [self.A, self.B])
        assert after == before
        assert traced < 64 * 1024
        assert resident < 512 * 1024
