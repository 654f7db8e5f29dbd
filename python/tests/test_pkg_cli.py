"""The morvane command, run as a user runs it: a subprocess of this interpreter, or the installed
command itself. Bad command lines and files are in test_pkg_cli_inputs.py."""

import gzip
import json
import multiprocessing
import os
import signal
import subprocess
import sys
import time
from importlib import metadata
from pathlib import Path

import numpy as np
import pytest
import scipy.io

import morvane.__main__
import morvane
import morvane._bench.harness
from conftest import RING, repeated_members
from morvane._io import HEADER_LIMIT

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
# The installed command, beside this interpreter.
COMMAND = str(Path(sys.executable).with_name("morvane"))


def run(*args, env=None):
    return subprocess.run([sys.executable, "-m", "morvane", *args], capture_output=True, text=True, env=env, timeout=600)


def without(tmp_path, *modules):
    """An environment in which importing any of `modules` fails, as when it is not installed."""
    blocker = tmp_path / "blocked"
    for name in modules:
        (blocker / name).mkdir(parents=True)
        (blocker / name / "__init__.py").write_text(f"raise ImportError('{name} is blocked for this test')\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(blocker), *filter(None, [env.get("PYTHONPATH")])])
    return env


class TestSolve:
    def test_generated_problem_prints_the_summary(self):
        result = run("solve", "--generate", "grid2d:400")
        assert result.returncode == 0, result.stderr
        for label in ("grid2d:400", "unknowns", "factor time", "iterations", "relative residual", "apply / SpMV"):
            assert label in result.stdout

    def test_json_summary(self):
        result = run("solve", "--generate", "regular:300", "--seed", "4", "--json")
        assert result.returncode == 0, result.stderr
        summary = json.loads(result.stdout)
        assert summary["problem"] == "regular:300"
        assert summary["unknowns"] == 300
        # Four random Hamiltonian cycles: 1200 edges less the few that coincide.
        assert 1150 <= summary["edges"] <= 1200
        assert summary["singular_components"] == 1
        assert summary["ground_vertex"] is False
        # An expander: auto finishes with Jacobi, and no factor is made.
        assert summary["method"] == "jacobi" and summary["elimination_steps"] is None
        assert summary["blocks"] == 1 and summary["working_dimension"] == 300
        assert summary["converged"] is True
        assert summary["relative_residuals"][0] <= 1e-7
        assert summary["seed"] == 4 and summary["split"] is None

    @pytest.mark.parametrize("rhs_kind", ["npy", "mtx", "none"])
    def test_matrix_market_file(self, tmp_path, ring_file, rhs_kind):
        b = np.arange(1.0, 7.0)
        args = ["solve", str(ring_file), "--json", "--split", "2"]
        if rhs_kind == "npy":
            np.save(tmp_path / "b.npy", b)
            args += ["--rhs", str(tmp_path / "b.npy")]
        elif rhs_kind == "mtx":
            scipy.io.mmwrite(tmp_path / "b.mtx", b.reshape(-1, 1))
            args += ["--rhs", str(tmp_path / "b.mtx")]
        result = run(*args)
        assert result.returncode == 0, result.stderr
        summary = json.loads(result.stdout)
        assert summary["unknowns"] == 6 and summary["edges"] == 6
        assert summary["working_dimension"] == 7 and summary["ground_vertex"] is True
        assert summary["split"] == 2
        assert summary["relative_residuals"][0] <= 1e-7

    def test_parts(self):
        result = run("solve", "--generate", "grid2d:4k", "--method", "factor", "--parts", "4", "--json")
        assert result.returncode == 0, result.stderr
        summary = json.loads(result.stdout)
        assert summary["parts"] == 4 and 0 < summary["interface_rows"] < 400
        assert summary["converged"] is True
        # The default lets the matrix choose: 4,000 rows are too few for two parts.
        for extra in ([], ["--parts", "auto"]):
            chosen = json.loads(run("solve", "--generate", "grid2d:4k", "--method", "factor", "--json", *extra).stdout)
            assert chosen["parts"] == 1 and chosen["interface_rows"] is None

    @pytest.mark.parametrize(("extra", "precision"), [([], "single"), (["--precision", "double"], "double")])
    def test_precision(self, extra, precision):
        result = run("solve", "--generate", "grid2d:4k", "--method", "factor", "--json", *extra)
        assert result.returncode == 0, result.stderr
        summary = json.loads(result.stdout)
        assert summary["precision"] == precision and summary["converged"] is True
        shown = run("solve", "--generate", "grid2d:4k", "--method", "factor", "--parts", "4")
        assert shown.returncode == 0, shown.stderr
        assert "interface rows" in shown.stdout

    def test_several_right_hand_sides(self, tmp_path, ring_file):
        np.save(tmp_path / "B.npy", np.arange(18.0).reshape(6, 3))
        result = run("solve", str(ring_file), "--rhs", str(tmp_path / "B.npy"), "--json")
        assert result.returncode == 0, result.stderr
        summary = json.loads(result.stdout)
        assert summary["right_hand_sides"] == 3 and len(summary["iterations"]) == 3

    def test_plot_writes_a_png(self, tmp_path):
        pytest.importorskip("matplotlib")
        png = tmp_path / "curve.png"
        result = run("solve", "--generate", "grid2d:400", "--plot", str(png))
        assert result.returncode == 0, result.stderr
        assert png.read_bytes()[:8] == PNG_MAGIC

    def test_without_optional_libraries_it_solves_and_says_what_it_skipped(self, tmp_path):
        png = tmp_path / "curve.png"
        result = run(
            "solve", "--generate", "grid2d:400", "--plot", str(png), env=without(tmp_path, "rich", "matplotlib")
        )
        assert result.returncode == 0, result.stderr
        assert "relative residual" in result.stdout
        assert not png.exists()
        assert result.stderr.splitlines() == [
            "morvane: rich is not installed, so the progress display and table formatting was skipped "
            "(pip install 'morvane[cli]')",
            "morvane: matplotlib is not installed, so the plot was skipped (pip install 'morvane[cli]')",
        ]

    @pytest.mark.parametrize(
        ("suffix", "columns", "options", "status"),
        [
            (".npy", 1, {}, 0),
            (".txt", 1, {}, 0),
            (".mtx", 1, {}, 0),
            (".npy", 3, {}, 0),
            (".txt", 3, {}, 0),
            (".mtx", 3, {}, 0),
            # Stopped short of --rtol: the run fails, and what it reached is still written.
            (".npy", 1, {"method": "jacobi", "maxiter": 1}, 1),
        ],
    )
    def test_output_writes_the_solution(self, tmp_path, ring_file, suffix, columns, options, status):
        B = np.random.default_rng(3).standard_normal((6, columns)) * 1e-3
        np.save(tmp_path / "B.npy", B[:, 0] if columns == 1 else B)
        out = tmp_path / f"x{suffix}"
        flags = [token for key, value in options.items() for token in (f"--{key}", str(value))]
        result = run("solve", str(ring_file), "--rhs", str(tmp_path / "B.npy"), "--output", str(out), *flags)
        assert result.returncode == status, result.stderr
        assert f"solution written to {out}" in result.stdout
        # The solve the command ran, here: the same bits for the same matrix, b and seed.
        expected = morvane.solve(RING, B[:, 0] if columns == 1 else B, config=morvane.Config(seed=0), **options).x
        if suffix == ".npy":
            written = np.load(out)
            assert written.dtype == np.float64 and written.shape == expected.shape
            assert np.array_equal(written.view(np.uint64), expected.view(np.uint64))
        else:
            written = np.loadtxt(out, ndmin=2) if suffix == ".txt" else scipy.io.mmread(out)
            assert written.shape == (6, columns)
            # Every digit needed: the values read back are the doubles written.
            assert np.array_equal(written, expected.reshape(6, columns))


def test_the_console_script_enters_through_the_main_module():
    (entry,) = [e for e in metadata.entry_points(group="console_scripts") if e.name == "morvane"]
    assert entry.load() is morvane.__main__.main
    assert os.access(COMMAND, os.X_OK)


# Ctrl-C at these many seconds after the command has begun to import its dependencies (from its
# first extension module, NumPy's, mapped into the process): while it imports NumPy, SciPy and
# the package (about half a second), and after. Not earlier: while the interpreter starts
# itself (its site packages' .pth files included) SIGINT kills it outright, or interrupts that
# with a traceback of its own, before any code of the command can run, and how long that takes
# on a loaded machine no fixed delay can tell.
STARTUP_DELAYS = [0.0, 0.1, 0.2, 0.35, 0.5]


def wait_for_first_extension(process, timeout=60.0):
    """Return once `process` has mapped a shared object from site-packages (or has ended)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with open(f"/proc/{process.pid}/maps") as maps:
                if "site-packages/" in maps.read():
                    return
        except OSError:
            return
        time.sleep(0.001)
    raise AssertionError("the command loaded no extension module within a minute")


@pytest.mark.parametrize("delay", STARTUP_DELAYS)
@pytest.mark.parametrize("how", ["command", "python -m"])
def test_ctrl_c_from_the_start_exits_130_with_one_line(delay, how):
    # Without --generate the command solves a million unknowns: seconds of work if Ctrl-C is missed.
    start = [COMMAND] if how == "command" else [sys.executable, "-m", "morvane"]
    with subprocess.Popen(
        [*start, "solve"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True
    ) as command:
        wait_for_first_extension(command)
        time.sleep(delay)
        command.send_signal(signal.SIGINT)
        _, stderr = command.communicate(timeout=120)
    assert (command.returncode, stderr) == (130, "morvane: interrupted\n")


# The command's module is imported by a loader whose code meets Ctrl-C where Python only reports
# an exception and goes on (a weak reference's callback, as the import machinery's own locks
# have), or where an extension turns it into an ImportError of its own (as NumPy does when the
# interrupt lands in its import of datetime).
SWALLOWED_INTERRUPT = """
import importlib.abc, importlib.util, signal, sys, weakref
import morvane.__main__

def ignored():
    class Lock:
        pass
    lock = Lock()
    ref = weakref.ref(lock, lambda _: signal.raise_signal(signal.SIGINT))
    del lock

def turned_into_an_import_error():
    try:
        signal.raise_signal(signal.SIGINT)
    except KeyboardInterrupt as e:
        raise ImportError('PyCapsule_Import could not import module "datetime"') from e

class Loader(importlib.abc.Loader):
    def create_module(self, module_spec):
        return None

    def exec_module(self, module):
        globals()[sys.argv[1]]()
        module.main = lambda: print("the command ran") or 0

class Finder(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        return importlib.util.spec_from_loader(name, Loader()) if name == "morvane._cli" else None

sys.meta_path.insert(0, Finder())
sys.exit(morvane.__main__.main())
"""


@pytest.mark.parametrize("how", ["ignored", "turned_into_an_import_error"])
def test_ctrl_c_that_the_imports_lose_still_ends_the_command(how):
    done = subprocess.run([sys.executable, "-c", SWALLOWED_INTERRUPT, how], capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (130, "", "morvane: interrupted\n")


def test_a_compressed_comment_flood_is_refused_in_bounded_memory(tmp_path):
    # 1.5 MB of gzip that expands to a gigabyte of comment lines before the size line: scipy's
    # header reader alone would hold all of it (2.1 GB and 37 s for such a file).
    line = b"%" + b"c" * 62 + b"\n"
    megabyte = line * (2**20 // len(line))
    flood = tmp_path / "flood.mtx.gz"
    flood.write_bytes(
        repeated_members(
            gzip.compress,
            (b"%%MatrixMarket matrix coordinate real general\n", 1),
            (megabyte, 1024),
            (b"2 2 2\n1 1 1\n2 2 1\n", 1),
        )
    )
    assert flood.stat().st_size < 4 * 2**20

    def peak(*args):
        """Exit status, stderr and peak resident memory (KiB) of the command, from a process that
        runs only it."""
        report = subprocess.run(
            [
                sys.executable,
                "-c",
                "import json, resource, subprocess, sys\n"
                "r = subprocess.run(sys.argv[1:], capture_output=True, text=True, timeout=120)\n"
                "print(json.dumps([r.returncode, r.stderr, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss]))",
                COMMAND,
                "solve",
                *args,
            ],
            capture_output=True,
            text=True,
            timeout=180,
        )
        return json.loads(report.stdout)

    status, stderr, flood_kib = peak(str(flood))
    assert (status, stderr) == (
        1,
        f"morvane: error: cannot read Matrix Market file {str(flood)!r}: its header runs past {HEADER_LIMIT:,} "
        "bytes before the size line ends (the most this tool reads)\n",
    )
    # Against the same command stopped by a usage error once everything is imported: the header
    # read here takes a limit's worth at most.
    _, _, baseline_kib = peak("--generate", "grid2d:0")
    assert flood_kib < baseline_kib + 4 * HEADER_LIMIT // 1024


class TestBench:
    def test_tiny_run_writes_json_and_plot(self, tmp_path):
        out = tmp_path / "bench.json"
        png = tmp_path / "bench.png"
        args = [
            "bench",
            "--size",
            "tiny",
            "--peers",
            "morvane,morvane-split,jacobi",
            "--problems",
            "grid2d,regular",
            "--json",
            str(out),
        ]
        has_mpl = True
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            has_mpl = False
        if has_mpl:
            args += ["--plot", str(png)]
        result = run(*args)
        assert result.returncode == 0, result.stderr
        assert "seconds to ||b - Ax|| <= 1e-08 ||b||" in result.stdout
        # The development targets are in the JSON report, not in what the user reads.
        assert "target" not in result.stdout
        report = json.loads(out.read_text())
        assert report["size"] == "tiny"
        assert [p["name"] for p in report["problems"]] == ["grid2d:2025", "regular:2000"]
        for problem in report["problems"]:
            assert [r["solver"] for r in problem["runs"]] == ["morvane", "morvane split=2", "Jacobi + CG"]
            for r in problem["runs"]:
                assert r["converged"], r
                assert r["residual"] <= 1e-7
                assert r["total_seconds"] == pytest.approx(r["setup_seconds"] + r["solve_seconds"])
            # Applications are timed where a factor was made: always with split=2 (method="factor"),
            # and for morvane's default only where auto chose the factor.
            assert [a["solver"] for a in problem["apply"]][-1:] == ["morvane split=2"]
        assert [s["problem"] for s in report["scaling"]] == ["grid2d", "regular"]
        if has_mpl:
            assert png.read_bytes()[:8] == PNG_MAGIC

        shown = run("bench", "--load", str(out))
        assert shown.returncode == 0, shown.stderr
        assert shown.stdout == result.stdout.replace(f"JSON written to {out}\n", "").replace(
            f"plot written to {png}\n", ""
        )

    def test_parts(self, tmp_path):
        out = tmp_path / "bench.json"
        result = run(
            "bench", "--size", "tiny", "--peers", "morvane-factor", "--problems", "grid2d", "--parts", "3",
            "--json", str(out),
        )
        assert result.returncode == 0, result.stderr
        assert "1 thread for morvane, 1 right-hand side, 3 parts" in result.stdout
        report = json.loads(out.read_text())
        assert report["parts"] == 3
        (problem,) = report["problems"]
        (r,) = problem["runs"]
        assert r["converged"] and r["note"] == "", r
        (apply,) = problem["apply"]
        assert apply["per_spmv"] > 0 and "traffic_bound" not in apply
        # The tiny 2-D grid in three stripes: two grid rows of interface, factored whole.
        assert len(apply["interface_rows"]) == 1 and apply["interface_rows"][0] > 0
        assert apply["factor_bytes"] > 0
        assert "interface rows by level" in result.stdout

    def test_a_run_past_the_time_limit_is_stopped_and_reported(self, tmp_path):
        out = tmp_path / "bench.json"
        result = run(
            "bench",
            "--size",
            "tiny",
            "--peers",
            "jacobi",
            "--problems",
            "grid2d",
            "--timeout",
            "0.000001",
            "--json",
            str(out),
        )
        assert result.returncode == 0, result.stderr
        (problem,) = json.loads(out.read_text())["problems"]
        (stopped,) = problem["runs"]
        assert stopped["note"] == "stopped at the 1e-06 s time limit"
        assert stopped["total_seconds"] is None and stopped["converged"] is False

    def test_when_no_chosen_solver_is_installed_it_says_so(self, tmp_path):
        result = run("bench", "--size", "tiny", "--peers", "cholmod", env=without(tmp_path, "sksparse"))
        assert result.returncode == 1
        assert result.stderr.splitlines()[-1] == (
            "morvane: error: none of the chosen solvers can run (CHOLMOD: scikit-sparse is not installed)"
        )

    @pytest.mark.parametrize(
        ("mpi_python", "reason"),
        [
            (
                None,
                "petsc4py is not installed here and MORVANE_MPI_PYTHON is not set (scripts/mpi_env.sh makes "
                "its environment)",
            ),
            ("/nonexistent/python", "MORVANE_MPI_PYTHON=/nonexistent/python is not an executable file"),
        ],
    )
    def test_the_petsc_peers_say_when_the_mpi_environment_is_missing(self, tmp_path, mpi_python, reason):
        env = without(tmp_path, "petsc4py")
        env.pop("MORVANE_MPI_PYTHON", None)
        if mpi_python is not None:
            env["MORVANE_MPI_PYTHON"] = mpi_python
        result = run("bench", "--size", "tiny", "--peers", "hypre,gamg", env=env)
        assert result.returncode == 1
        assert result.stderr.splitlines()[-1] == (
            f"morvane: error: none of the chosen solvers can run (hypre BoomerAMG + CG: {reason}; "
            f"PETSc GAMG + CG: {reason})"
        )

    def test_ctrl_c_stops_the_children_and_exits_130_without_a_traceback(self):
        # Ctrl-C reaches the whole process group, the benchmark's child processes included.
        command = [sys.executable, "-m", "morvane", "bench", "--size", "tiny", "--peers", "jacobi,morvane"]
        with subprocess.Popen(
            command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True
        ) as bench:
            assert bench.stderr.readline().startswith("morvane bench at size tiny")
            time.sleep(0.5)
            # Repeated in case one lands while a child is being started, when it is ignored.
            while bench.poll() is None:
                os.killpg(bench.pid, signal.SIGINT)
                try:
                    bench.wait(timeout=1)
                except subprocess.TimeoutExpired:
                    pass
            stderr = bench.stderr.read()
        assert bench.returncode == 130, stderr
        assert "Traceback" not in stderr
        assert stderr.splitlines()[-1] == "morvane: interrupted"

    def test_children_start_with_ctrl_c_ignored_and_the_parent_keeps_its_handler(self):
        # The parent stops its children itself; a child that took Ctrl-C while it imports would
        # print a traceback of its own.
        handler = signal.getsignal(signal.SIGINT)
        child = multiprocessing.get_context("spawn").Process(target=signal.raise_signal, args=(signal.SIGINT,))
        with morvane._bench.harness._interrupts_ignored():
            child.start()
        child.join(60)
        assert child.exitcode == 0
        assert signal.getsignal(signal.SIGINT) is handler
