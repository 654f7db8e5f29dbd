"""The package under the system's limits, each case in a child process with a timeout: an
address space too small for the threads asked for, and a system that refuses the thread that
runs the work. The work finishes with the result it has without the limit, bit for bit, or
raises a clear error; it never hangs and never ends the process."""

import subprocess
import sys
import textwrap

import pytest

# The child prepares its case, then limits its address space to what it uses plus `room` MiB
# (RLIMIT_AS, as `ulimit -v` does), runs the case and prints the outcome on its last line.
CHILD = textwrap.dedent(
    """
    import resource, sys
    import numpy as np, scipy.sparse as sp
    import scipy.sparse.csgraph, scipy.sparse.linalg
    import morvane
    from morvane import problems

    def address_space():
        with open("/proc/self/status") as fh:
            for line in fh:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    case, room = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(0)
    if case == "solve":
        # 2,000 singular components: the blocks are factored in parallel.
        path = sp.csr_array(sp.diags([-np.ones(4), [1.0, 2, 2, 2, 1], -np.ones(4)], [-1, 0, 1]))
        A = sp.block_diag([path] * 2000, format="csr")
        b = rng.standard_normal(A.shape[0])
        run = lambda threads: morvane.solve(A, b, method="factor", threads=threads).x
    elif case == "refused":
        # No thread has run yet in this process, so no freed stack is kept for reuse: the
        # supervising engine's thread needs a new one. The package loads solve on first use:
        # loaded here, so that the limit falls on the thread and not on that import.
        A = problems.make("grid2d", 400).A
        b = np.ones(A.shape[0])
        solve = morvane.solve
        run = lambda threads: solve(A, b, method="factor", threads=threads).x
    else:
        A = problems.make("grid2d", 10_000).A
        parts = 4 if case == "partitioned apply" else 1
        factor = morvane.Preconditioner(A, parts=parts).factor
        B = rng.standard_normal((A.shape[0], 64))
        run = lambda threads: factor.apply(B, threads=threads)
    expected = run(1) if case != "refused" else None
    limit = address_space() + room * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        got = run(1024)
    except (MemoryError, RuntimeError) as e:
        print(type(e).__name__, e)
    else:
        print("same bits" if got.tobytes() == expected.tobytes() else "different")
    """
)

REFUSED = (
    "RuntimeError could not start the thread that runs the work: the system refuses new threads "
    "(a limit on processes, threads or address space is reached, as set by ulimit -u or -v or a "
    "container's pids limit)"
)


def run_child(case, room):
    done = subprocess.run([sys.executable, "-c", CHILD, case, str(room)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()[-1]


# 1,024 threads asked for in 512 MiB: about fifty fit. The pools run on those that started, so
# the result is the one of a single thread. MemoryError is the documented way out where the
# work itself would not fit beside the threads (not here, but on a machine whose threads take
# more of the address space).
@pytest.mark.parametrize("case", ["apply", "partitioned apply", "solve"])
def test_threads_beyond_the_address_space_run_on_those_that_started(case):
    assert run_child(case, 512) in ("same bits", "MemoryError")


def test_a_refused_worker_thread_is_a_runtime_error():
    # 2 MiB of room: less than a thread's stack.
    assert run_child("refused", 2) == REFUSED
