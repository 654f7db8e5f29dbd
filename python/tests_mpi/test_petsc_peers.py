"""hypre's BoomerAMG and PETSc's GAMG as peers of `morvane bench`, in the environment that has
petsc4py: held to the benchmark's stopping rule, measured in their own process, and stopped with
the run when it passes the time limit."""

import json
import os
import resource
import subprocess
import sys
import time

import pytest


def bench(tmp_path, *args, size="tiny", timeout=300, data_limit=None):
    out = tmp_path / "bench.json"
    env = {k: v for k, v in os.environ.items() if k != "MORVANE_MPI_PYTHON"}
    done = subprocess.run(
        [sys.executable, "-m", "morvane", "bench", "--size", size, "--json", str(out), *args],
        capture_output=True, text=True, timeout=timeout, env=env,
        preexec_fn=None if data_limit is None else lambda: resource.setrlimit(resource.RLIMIT_DATA, (data_limit,) * 2),
    )
    assert done.returncode == 0, done.stderr
    return json.loads(out.read_text())


def test_both_peers_meet_the_stopping_rule_and_report_their_own_process(tmp_path):
    # A grounded grid and a singular Laplacian (the peers attach its null space).
    report = bench(tmp_path, "--peers", "hypre,gamg", "--problems", "grid2d,regular")
    assert report["skipped"] == {}
    for problem in report["problems"]:
        assert [r["solver"] for r in problem["runs"]] == ["hypre BoomerAMG + CG", "PETSc GAMG + CG"]
        for run in problem["runs"]:
            assert run["converged"] and run["residual"] <= 1e-8, run
            # Multigrid takes a handful of iterations on these problems, not hundreds.
            assert 1 <= run["iterations"] <= 20, run
            # CPU and memory come from the PETSc process, which the harness does not see.
            assert run["cpu_seconds"] > 0 and run["peak_mib"] > 0, run


def petsc_processes():
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as fh:
                if b"morvane-petsc-" in fh.read():
                    found.append(int(pid))
        except OSError:
            continue
    return found


def test_a_run_past_the_time_limit_takes_its_petsc_process_with_it(tmp_path):
    # GAMG stalls on the high-contrast grid: at 40,000 unknowns it would iterate for minutes to
    # the 5,000-iteration limit, long after the benchmark's child that started it was killed.
    before = set(petsc_processes())
    report = bench(tmp_path, "--peers", "gamg", "--problems", "contrast", "--timeout", "2", size="small")
    (problem,) = report["problems"]
    (run,) = problem["runs"]
    assert run["note"] == "stopped at the 2 s time limit"
    deadline = time.monotonic() + 5
    while set(petsc_processes()) - before and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not set(petsc_processes()) - before


def test_a_peer_that_runs_out_of_memory_fails_alone_and_says_so(tmp_path):
    # BoomerAMG's hierarchy of the random 8-regular graph grows far faster than the graph (it
    # took all 24 GiB of the machine at 250,000 vertices); under the benchmark's own limit of
    # 400 MB it fails at 40,000, and hypre aborts through MPI without a message of its own.
    report = bench(tmp_path, "--peers", "hypre", "--problems", "regular", size="small", data_limit=400_000_000)
    (problem,) = report["problems"]
    (run,) = problem["runs"]
    # How the process ends and which line says so varies between runs (hypre's abort, or PETSc's
    # own out-of-memory error when its allocation fails first); the note always says that it
    # failed, under which limit, and one line of why.
    note = run["note"]
    assert note.startswith("RuntimeError: the PETSc process "), note
    assert ", its data limited to 0.4 GiB: " in note, note
    assert note.split(", its data limited to 0.4 GiB: ", 1)[1].strip(), note
