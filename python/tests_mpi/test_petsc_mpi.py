"""morvane.petsc under mpiexec on 1, 2 and 4 ranks (4 oversubscribed on a small machine): PETSc's
conjugate gradient converges with either mode, the gathered mode takes exactly the iterations
of morvane's own solver in one process, and repeated runs give the same bits."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

RUNS = Path(__file__).with_name("petsc_runs.py")
# About 10**4 unknowns each: every kind of problem, quick even on four ranks (where block
# Jacobi takes some 3,900 iterations on the high-contrast grid).
PROBLEMS = ("grid2d:10000", "grid3d:8000", "contrast:10000", "regular:10000")
RANKS = (1, 2, 4)
TIMEOUT = 600


def mpiexec(ranks, *args, timeout=TIMEOUT):
    env = dict(os.environ)
    # OpenMPI refuses to start as root without these; harmless otherwise.
    env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1", OMP_NUM_THREADS="1",
               OPENBLAS_NUM_THREADS="1")
    command = ["mpiexec", "-n", str(ranks), "--oversubscribe", sys.executable, str(RUNS), *args]
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module", params=RANKS, ids=lambda r: f"{r}rank")
def runs(request):
    return mpiexec(request.param, "solves", ",".join(PROBLEMS))


@pytest.mark.parametrize("problem", PROBLEMS)
def test_both_modes_converge_and_repeat_bit_for_bit(runs, problem):
    entry = runs["problems"][problem]
    for mode, (first, second) in entry["modes"].items():
        assert first["reason"] > 0, (mode, first)
        assert first["residual"] <= 1e-8, (mode, first)
        assert second == first, mode
    if runs["ranks"] == 1:
        # One rank's diagonal block is the whole matrix: both modes are the same preconditioner.
        assert entry["modes"]["block"][0] == entry["modes"]["gathered"][0]


@pytest.mark.parametrize("problem", PROBLEMS)
def test_gathered_mode_takes_the_iterations_of_one_process(runs, problem):
    # The gathered factor is morvane.solve's, bit for bit; only the two conjugate gradients'
    # rounding differs (PETSc's dot products also depend on the number of ranks). Where the
    # true residual at convergence lies within that rounding of the tolerance the two may
    # part: on contrast:40000 the engine's true residual at iteration 29 missed 1e-8 and it
    # went on to 32, PETSc's met it (8.1e-9) at 29. On these problems neither is that close.
    entry = runs["problems"][problem]
    assert entry["modes"]["gathered"][0]["iterations"] == entry["morvane_solve"]["iterations"]
    assert entry["modes"]["gathered"][0]["restarts"] == 0


POSITIVE = "off-diagonal ({}, {}) is positive; morvane requires SDDM/Laplacian input (off-diagonals must be <= 0)"


@pytest.mark.parametrize(
    ("ranks", "expected"),
    [
        # One rank: both modes factor the whole 4 x 4 grid.
        (1, [{"block": POSITIVE.format(14, 15), "gathered": POSITIVE.format(14, 15)}]),
        # Two ranks of 8 rows: block mode fails on rank 1, whose block numbers its rows from 0;
        # gathered mode on rank 0, which factors the whole matrix.
        (
            2,
            [
                {"block": "on rank 1: the diagonal block of rows 8 to 15: " + POSITIVE.format(6, 7),
                 "gathered": POSITIVE.format(14, 15)},
                {"block": "the diagonal block of rows 8 to 15: " + POSITIVE.format(6, 7),
                 "gathered": "on rank 0: " + POSITIVE.format(14, 15)},
            ],
        ),
    ],
)
def test_a_failure_on_one_rank_is_raised_on_every_rank(ranks, expected):
    # The positive entry joins the grid's last two rows. No rank may be left waiting in a
    # collective call (the run would not end within its timeout), and every rank raises.
    seen = mpiexec(ranks, "errors", timeout=120)
    assert [{mode: (kind, text) for mode, kind, text in per_rank} for per_rank in seen] == [
        {mode: ("ValueError", text) for mode, text in per_rank.items()} for per_rank in expected
    ]
