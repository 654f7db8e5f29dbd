"""morvane.petsc under mpiexec on 1, 2, 4 and 8 ranks (4 and 8 oversubscribed on a small
machine): PETSc's conjugate gradient converges with every mode, the gathered mode takes exactly
the iterations of morvane's own solver in one process, the decomposed and distributed modes
within 1.3 times those and with the threaded partitioned factor's application bit for bit, and
repeated runs give the same bits."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

RUNS = Path(__file__).with_name("petsc_runs.py")
# About 10**4 unknowns each: every kind of problem, quick even on four ranks (where block
# Jacobi takes some 3,900 iterations on the high-contrast grid).
PROBLEMS = ("grid2d:10000", "grid3d:8000", "contrast:10000", "regular:10000")
RANKS = (1, 2, 4, 8)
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


# Block Jacobi on eight ranks: some 5,000 iterations on the high-contrast grid, too slow for
# oversubscribed ranks; the other modes' iterations barely move with the ranks.
MODES = {8: "gathered,decomposed,distributed"}


@pytest.fixture(scope="module", params=RANKS, ids=lambda r: f"{r}rank")
def runs(request):
    modes = MODES.get(request.param)
    return mpiexec(request.param, "solves", ",".join(PROBLEMS), *(["--modes", modes] if modes else []))


@pytest.mark.parametrize("problem", PROBLEMS)
def test_every_mode_converges_and_repeats_bit_for_bit(runs, problem):
    entry = runs["problems"][problem]
    for mode, (first, second) in entry["modes"].items():
        assert first["reason"] > 0, (mode, first)
        assert first["residual"] <= 1e-8, (mode, first)
        assert second == first, mode
    if runs["ranks"] == 1:
        # One rank's diagonal block is the whole matrix: block and gathered are the same
        # preconditioner.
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


@pytest.mark.parametrize("problem", PROBLEMS)
def test_decomposed_mode_is_the_partitioned_factor_of_the_ranks_rows(runs, problem):
    entry = runs["problems"][problem]
    # The interface's Schur complement is factored approximately, as the parts' interiors are:
    # the iterations stay near the single factor's (the partitioned factor's stayed within 1.18
    # times on METIS's parts of 10**6 unknowns).
    single = entry["modes"]["gathered"][0]["iterations"]
    assert entry["modes"]["decomposed"][0]["iterations"] <= 1.3 * single
    application = entry["decomposed_application"]
    if runs["ranks"] == 1:
        assert application["interface"] == 0 and application["bytes"] == 0
    else:
        assert application["interface"] > 0
    if not entry["singular"]:
        # On a singular matrix the threaded factor also removes the mean, which the decomposed
        # one leaves to the null space attached to the operator. Two parts per rank, on two
        # threads, are the threaded factor of two ranges per rank.
        assert application["hash"] == application["partitioned_hash"]
        halves = entry["decomposed_application_2"]
        assert halves["hash"] == halves["partitioned_hash"]


@pytest.mark.parametrize("problem", PROBLEMS)
def test_distributed_mode_is_the_partitioned_factor_of_its_levels(runs, problem):
    entry = runs["problems"][problem]
    ranks = runs["ranks"]
    single = entry["modes"]["gathered"][0]["iterations"]
    assert entry["modes"]["distributed"][0]["iterations"] <= 1.3 * single
    for name, parts in (("distributed_application", ranks), ("distributed_application_2", 2 * ranks)):
        application = entry[name]
        stats = application["statistics"]
        # A level for every pairing of the parts (the first part has no interface rows): at
        # most log2 of their number, at least two from four parts on.
        assert (parts < 4 or len(stats["interface_rows"]) >= 2) and len(stats["interface_rows"]) <= parts.bit_length()
        assert len(stats["factor_bytes"]) == ranks
        if parts == ranks > 1:
            # Rank 0 eliminates its part's interior only: the part has no interface rows, and
            # a pair's rows go to the rank of its later part.
            assert stats["held_rows"][0] == 0, name
        assert (application["bytes"] == 0) == (ranks == 1), name
        if not entry["singular"]:
            assert application["hash"] == application["partitioned_hash"], name


# A 4 x 4 grid on 4 ranks: rank 0 has no interface rows, the others no interior rows. The
# disconnected matrix has a grounded grid and a singular graph, whose null space PETSc is given.
SMALL = ("grid2d:16", "disconnected:2000")


@pytest.mark.parametrize("ranks", RANKS)
def test_decomposed_mode_on_ranks_without_interior_or_interface_and_disconnected(ranks):
    runs = mpiexec(ranks, "solves", ",".join(SMALL), "--modes", "decomposed,gathered,distributed", timeout=120)
    for name in SMALL:
        entry = runs["problems"][name]
        for mode in ("decomposed", "distributed"):
            first, second = entry["modes"][mode]
            assert first["reason"] > 0 and first["residual"] <= 1e-8, (name, mode, first)
            assert second == first, (name, mode)
    application = runs["problems"]["grid2d:16"]["decomposed_application"]
    assert application["hash"] == application["partitioned_hash"]
    assert application["interface"] == {1: 0, 2: 4, 4: 12, 8: 13}[ranks]
    # Two parts per rank: on 4 ranks, parts of two rows, some with no interior at all.
    halves = runs["problems"]["grid2d:16"]["decomposed_application_2"]
    assert halves["hash"] == halves["partitioned_hash"]
    for name in ("distributed_application", "distributed_application_2"):
        application = runs["problems"]["grid2d:16"][name]
        assert application["hash"] == application["partitioned_hash"], name

POSITIVE = "off-diagonal ({}, {}) is positive; morvane requires SDDM/Laplacian input (off-diagonals must be <= 0)"
ASYMMETRIC = "matrix is not symmetric at (7, 8) and (8, 7)"
SQUARE = (
    "mode 'block' factors every rank's diagonal block, which must be square: this rank owns {} rows but {} "
    "columns of P; give rows and columns the same layout"
)
LAYOUT = "mode '{}' needs the columns of P laid out as its rows: this rank owns rows {} to {} but columns {} to {}"


@pytest.mark.parametrize(
    ("ranks", "spoil", "expected"),
    [
        # One rank: every mode checks the whole 4 x 4 grid.
        (1, "positive", [{mode: POSITIVE.format(14, 15) for mode in ("block", "gathered", "decomposed", "distributed")}]),
        # Two ranks of 8 rows: block mode fails on rank 1, whose block numbers its rows from 0;
        # gathered mode on rank 0, which factors the whole matrix; decomposed mode on rank 1,
        # which checks its own rows.
        (
            2,
            "positive",
            [
                {"block": "on rank 1: the diagonal block of rows 8 to 15: " + POSITIVE.format(6, 7),
                 "gathered": POSITIVE.format(14, 15),
                 "decomposed": "on rank 1: " + POSITIVE.format(14, 15),
                 "distributed": "on rank 1: " + POSITIVE.format(14, 15)},
                {"block": "the diagonal block of rows 8 to 15: " + POSITIVE.format(6, 7),
                 "gathered": "on rank 0: " + POSITIVE.format(14, 15),
                 "decomposed": POSITIVE.format(14, 15),
                 "distributed": POSITIVE.format(14, 15)},
            ],
        ),
        # An entry between the two ranks' rows without its mirror: block mode drops it; the
        # decomposed mode's ranks compare the entries between them, and both find it.
        (
            2,
            "asymmetric",
            [
                {"block": None, "gathered": ASYMMETRIC, "decomposed": ASYMMETRIC, "distributed": ASYMMETRIC},
                {"block": None, "gathered": "on rank 0: " + ASYMMETRIC, "decomposed": ASYMMETRIC,
                 "distributed": ASYMMETRIC},
            ],
        ),
        # Columns split unlike the rows: the gathered mode does not mind, the others need a
        # rank's columns to be its rows.
        (
            2,
            "layout",
            [
                {"block": SQUARE.format(8, 12), "gathered": None, "decomposed": LAYOUT.format("decomposed", 0, 7, 0, 11),
                 "distributed": LAYOUT.format("distributed", 0, 7, 0, 11)},
                {"block": SQUARE.format(8, 4), "gathered": None, "decomposed": LAYOUT.format("decomposed", 8, 15, 12, 15),
                 "distributed": LAYOUT.format("distributed", 8, 15, 12, 15)},
            ],
        ),
    ],
)
def test_a_failure_on_one_rank_is_raised_on_every_rank(ranks, spoil, expected):
    # No rank may be left waiting in a collective call (the run would not end within its
    # timeout), and every rank raises.
    seen = mpiexec(ranks, "errors", spoil, timeout=120)
    assert [{mode: (kind, text) for mode, kind, text in per_rank} for per_rank in seen] == [
        {mode: (None, None) if text is None else ("ValueError", text) for mode, text in per_rank.items()}
        for per_rank in expected
    ]


EXAMPLE = Path(__file__).parents[2] / "docs" / "examples" / "petsc_poisson.py"


@pytest.mark.parametrize(
    "options",
    [
        [],
        ["-ksp_type", "cg", "-pc_type", "python", "-pc_python_type", "morvane.petsc.MorvanePC",
         "-morvane_mode", "decomposed", "-ksp_rtol", "1e-8"],
    ],
    ids=["as written", "from the command line"],
)
def test_the_gallery_example_runs_on_two_ranks(options):
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1", OMP_NUM_THREADS="1")
    command = ["mpiexec", "-n", "2", "--oversubscribe", sys.executable, str(EXAMPLE), *options]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    match = re.fullmatch(
        r"(\d+) rank\(s\): (\d+) iterations, preconditioner (\w+), relative residual (\S+)\n", done.stdout
    )
    assert match, done.stdout
    ranks, iterations, kind, residual = match.groups()
    assert (ranks, kind) == ("2", "python")
    # The iterations of one process on this grid (45 at a million unknowns, fewer here).
    assert int(iterations) < 60 and float(residual) <= 1e-8
