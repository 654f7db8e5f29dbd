"""Bad command lines: every one ends in one line that names the argument, with exit status 2
for a usage error and 1 for a run that failed, never a traceback and never an abort.

The tool runs in this process (`morvane._cli.main`), in a folder of files of every wrong kind.
"""

import gzip
import json
import os
import stat
from importlib import metadata
from pathlib import Path

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp

import morvane
import morvane._bench.command
import morvane._cli

# A 6-vertex ring Laplacian with excess 1 at vertex 0.
RING = sp.csr_array(
    sp.diags_array([-np.ones(5), -np.ones(5)], offsets=[-1, 1]).tolil()
    + sp.csr_array(([-1.0, -1.0], ([0, 5], [5, 0])), shape=(6, 6))
    + sp.diags_array(np.r_[3.0, 2 * np.ones(5)])
)
HEADER = "%%MatrixMarket matrix coordinate real general\n"

# Files of every kind a user might name, by the name the command lines use.
TEXT_FILES = {
    "empty.mtx": "",
    "edges.txt": "0 1\n1 2\n2 0\n" * 1000,
    "header.mtx": "%%MatrixMarket tensor coordinate real general\n2 2 1\n1 1 1.0\n",
    "no_symmetry.mtx": "%%MatrixMarket matrix coordinate real\n2 2 1\n1 1 1.0\n",
    "truncated.mtx": HEADER + "6 6 9\n1 1 3.0\n2 2 2.0\n",
    "declared.mtx": HEADER + "1000000 1000000 5000000000\n1 1 1.0\n",
    "declared_array.mtx": "%%MatrixMarket matrix array real general\n100000 100000\n1.0\n",
    "bad_value.mtx": HEADER + "2 2 2\n1 1 1.0\n2 2 abc\n",
    "outside.mtx": HEADER + "2 2 2\n1 1 1.0\n3 3 1.0\n",
    "nan.mtx": HEADER + "2 2 2\n1 1 1.0\n2 2 nan\n",
    "inf.mtx": HEADER + "2 2 2\n1 1 inf\n2 2 1.0\n",
    "complex.mtx": "%%MatrixMarket matrix coordinate complex general\n2 2 2\n1 1 1.0 0.0\n2 2 1.0 1.0\n",
    "integer_overflow.mtx": "%%MatrixMarket matrix coordinate integer general\n2 2 2\n1 1 99999999999999999999999\n"
    "2 2 1\n",
    "rectangular.mtx": HEADER + "3 4 1\n1 1 1.0\n",
    "not_sddm.mtx": HEADER + "2 2 4\n1 1 1.0\n1 2 1.0\n2 1 1.0\n2 2 1.0\n",
    "short_rhs.mtx": "%%MatrixMarket matrix array real general\n3 1\n1.0\n2.0\n3.0\n",
    "b.txt": "1\n2\n3\n4\n5\n6\n",
    "not_a_report.json": "[1, 2, 3]",
    "other.json": '{"size": "tiny", "problems": 3}',
}


@pytest.fixture
def files(tmp_path, monkeypatch):
    """A folder holding the files of TEXT_FILES and the binary ones below, as the working folder."""
    for name, text in TEXT_FILES.items():
        (tmp_path / name).write_text(text)
    rng = np.random.default_rng(0)
    # A megabyte of noise: the size at which handing scipy an open file used to abort.
    (tmp_path / "binary.mtx").write_bytes(rng.bytes(2**20))
    np.save(tmp_path / "vector.npy", rng.standard_normal(2**17))
    scipy.io.mmwrite(tmp_path / "ring.mtx", RING, symmetry="symmetric")
    (tmp_path / "plain.mtx.gz").write_bytes((tmp_path / "ring.mtx").read_bytes())
    (tmp_path / "cut.mtx.gz").write_bytes(gzip.compress((tmp_path / "ring.mtx").read_bytes())[:40])
    np.save(tmp_path / "b.npy", np.arange(1.0, 7.0))
    np.save(tmp_path / "short.npy", np.ones(3))
    np.save(tmp_path / "cube.npy", np.ones((6, 2, 2)))
    np.save(tmp_path / "none.npy", np.ones((6, 0)))
    np.save(tmp_path / "complex.npy", np.ones(6, dtype=complex))
    np.save(tmp_path / "nan.npy", np.array([1.0, np.nan, 1.0, 1.0, 1.0, 1.0]))
    np.save(tmp_path / "objects.npy", np.array([1, "a"], dtype=object), allow_pickle=True)
    (tmp_path / "noise.npy").write_bytes(rng.bytes(1000))
    (tmp_path / "empty.npy").write_bytes(b"")
    (tmp_path / "cut.npy").write_bytes((tmp_path / "b.npy").read_bytes()[:-8])
    np.savez(tmp_path / "archive.npz", b=np.ones(6))
    os.rename(tmp_path / "archive.npz", tmp_path / "archive.npy")
    (tmp_path / "folder").mkdir()
    monkeypatch.chdir(tmp_path)
    return tmp_path


def run(argv, capsys):
    """(exit status, stdout, stderr) of the tool run in this process."""
    try:
        status = morvane._cli.main(argv)
    except SystemExit as e:  # argparse's usage errors, --help and --version
        status = e.code
    out, err = capsys.readouterr()
    return status, out, err


def assert_one_line_error(status, err, expected_status, message):
    """Status 1: exactly one line, "morvane: error: ..."; status 2: argparse's usage lines, then
    one line naming the argument."""
    assert status == expected_status, err
    assert "Traceback" not in err
    lines = err.splitlines()
    if expected_status == 1:
        assert len(lines) == 1, err
        assert lines[0].startswith("morvane: error: " + message), err
    else:
        assert lines[0].startswith("usage: morvane"), err
        assert lines[-1].startswith(message), err


MATRIX_FILES = [
    (["empty.mtx"], "cannot read Matrix Market file 'empty.mtx': Line 1: Not a Matrix Market file. Missing banner."),
    (["binary.mtx"], "cannot read Matrix Market file 'binary.mtx': Line 1: Not a Matrix Market file. Missing banner."),
    (["vector.npy"], "cannot read Matrix Market file 'vector.npy': Line 1: Not a Matrix Market file. Missing banner."),
    (["edges.txt"], "cannot read Matrix Market file 'edges.txt': Line 1: Not a Matrix Market file. Missing banner."),
    (["header.mtx"], "cannot read Matrix Market file 'header.mtx': Line 1: Invalid MatrixMarket header element: tensor"),
    (["no_symmetry.mtx"], "cannot read Matrix Market file 'no_symmetry.mtx': Line 1: Invalid MatrixMarket header"),
    (["truncated.mtx"], "cannot read Matrix Market file 'truncated.mtx': Truncated file. Expected another 7 lines."),
    (
        ["declared.mtx"],
        "cannot read Matrix Market file 'declared.mtx': its header declares 1,000,000 x 1,000,000 with "
        "5,000,000,000 entries, more than a file of 81 bytes can hold",
    ),
    (
        ["declared_array.mtx"],
        "cannot read Matrix Market file 'declared_array.mtx': its header declares 100,000 x 100,000 with "
        "10,000,000,000 entries, more than a file of 59 bytes can hold",
    ),
    (["bad_value.mtx"], "cannot read Matrix Market file 'bad_value.mtx': Line 4: Invalid floating-point value."),
    (["outside.mtx"], "cannot read Matrix Market file 'outside.mtx': Line 4: Row index out of bounds"),
    (["nan.mtx"], "cannot use Matrix Market file 'nan.mtx': A has a non-finite entry at (1, 1)"),
    (["inf.mtx"], "cannot use Matrix Market file 'inf.mtx': A has a non-finite entry at (0, 0)"),
    (["complex.mtx"], "cannot use Matrix Market file 'complex.mtx': its values are complex, expected real numbers"),
    (
        ["integer_overflow.mtx"],
        "cannot read Matrix Market file 'integer_overflow.mtx': Line 3: Integer out of range.",
    ),
    (
        ["rectangular.mtx"],
        "cannot use Matrix Market file 'rectangular.mtx': the matrix is 3 x 4, expected a square matrix",
    ),
    (
        ["not_sddm.mtx"],
        "off-diagonal (0, 1) is positive; morvane requires SDDM/Laplacian input (off-diagonals must be <= 0)",
    ),
    (["plain.mtx.gz"], "cannot read Matrix Market file 'plain.mtx.gz': Not a gzipped file (b'%%')"),
    (
        ["cut.mtx.gz"],
        "cannot read Matrix Market file 'cut.mtx.gz': Compressed file ended before the end-of-stream marker "
        "was reached",
    ),
    (["folder"], "cannot read Matrix Market file 'folder': Is a directory"),
    (["absent.mtx"], "cannot read Matrix Market file 'absent.mtx': No such file or directory"),
]

RHS_FILES = [
    (
        ["--rhs", "short.npy"],
        "--rhs file 'short.npy' holds an array of shape (3,), expected 6 values or 6 rows (one per unknown of the "
        "matrix)",
    ),
    (
        ["--rhs", "short_rhs.mtx"],
        "--rhs file 'short_rhs.mtx' holds an array of shape (3, 1), expected 6 values or 6 rows",
    ),
    (["--rhs", "none.npy"], "--rhs file 'none.npy' holds an array of shape (6, 0): no right-hand side to solve"),
    (["--rhs", "cube.npy"], "--rhs file 'cube.npy' holds an array of shape (6, 2, 2), expected 6 values or 6 rows"),
    (
        ["--rhs", "complex.npy"],
        "cannot use --rhs file 'complex.npy': b must have a real floating-point or integer dtype, got complex128",
    ),
    (["--rhs", "nan.npy"], "cannot use --rhs file 'nan.npy': b has a non-finite entry at 1"),
    (
        ["--rhs", "objects.npy"],
        "cannot read --rhs file 'objects.npy': Array can't be memory-mapped: Python objects in dtype.",
    ),
    (["--rhs", "noise.npy"], "cannot read --rhs file 'noise.npy': not a NumPy .npy file"),
    (["--rhs", "archive.npy"], "cannot read --rhs file 'archive.npy': not a NumPy .npy file"),
    (["--rhs", "empty.npy"], "cannot read --rhs file 'empty.npy': not a NumPy .npy file"),
    (["--rhs", "cut.npy"], "cannot read --rhs file 'cut.npy': mmap length is greater than file size"),
    (["--rhs", "binary.mtx"], "cannot read --rhs file 'binary.mtx': Line 1: Not a Matrix Market file."),
    (["--rhs", "b.txt"], "--rhs must name a .npy or .mtx file, got 'b.txt'"),
    (["--rhs", "absent.npy"], "cannot read --rhs file 'absent.npy': No such file or directory"),
]


@pytest.mark.parametrize(("args", "message"), MATRIX_FILES + [(["ring.mtx", *a], m) for a, m in RHS_FILES])
def test_bad_files_fail_the_run_with_one_line(files, capsys, args, message):
    status, out, err = run(["solve", *args, "--json"], capsys)
    assert_one_line_error(status, err, 1, message)
    assert out == ""


OPTIONS = [
    # (command line, the last line of the usage error)
    (["--rtol", "0"], "morvane solve: error: argument --rtol: expected a number of at least 2.22e-16, got '0'"),
    (["--rtol", "1e-17"], "morvane solve: error: argument --rtol: expected a number of at least 2.22e-16, got '1e-17'"),
    (["--rtol", "-1"], "morvane solve: error: argument --rtol: expected a number of at least 2.22e-16, got '-1'"),
    (["--rtol", "nan"], "morvane solve: error: argument --rtol: expected a number of at least 2.22e-16, got 'nan'"),
    (["--rtol", "inf"], "morvane solve: error: argument --rtol: expected a number of at least 2.22e-16, got 'inf'"),
    (["--rtol", "tight"], "morvane solve: error: argument --rtol: expected a number of at least 2.22e-16, got 'tight'"),
    (["--maxiter", "0"], "morvane solve: error: argument --maxiter: expected an integer of at least 1, got '0'"),
    (["--maxiter", "2.5"], "morvane solve: error: argument --maxiter: expected an integer of at least 1, got '2.5'"),
    (
        ["--seed", "-1"],
        "morvane solve: error: argument --seed: expected an integer from 0 to 18446744073709551615, got '-1'",
    ),
    (
        ["--seed", "99999999999999999999999"],
        "morvane solve: error: argument --seed: expected an integer from 0 to 18446744073709551615, "
        "got '99999999999999999999999'",
    ),
    (
        ["--seed", "9" * 5000],
        "morvane solve: error: argument --seed: expected an integer from 0 to 18446744073709551615, "
        f"got '{'9' * 37}...'",
    ),
    (["--split", "1"], "morvane solve: error: argument --split: expected an integer from 2 to 4294967295, got '1'"),
    (["--split", "0"], "morvane solve: error: argument --split: expected an integer from 2 to 4294967295, got '0'"),
    (
        ["--split", "4294967296"],
        "morvane solve: error: argument --split: expected an integer from 2 to 4294967295, got '4294967296'",
    ),
    (["--plot", "missing/p.png"], "morvane solve: error: argument --plot: the folder of 'missing/p.png' does not exist"),
    (["--plot", "folder"], "morvane solve: error: argument --plot: 'folder' is a folder, expected a file name"),
    (["--plot", ""], "morvane solve: error: argument --plot: expected a file name, got ''"),
    (["--unknown"], "morvane: error: unrecognized arguments: --unknown"),
]

BENCH_OPTIONS = [
    (
        ["--timeout", "0"],
        "morvane bench: error: argument --timeout: expected a number greater than 0 and at most 1e+06, got '0'",
    ),
    (
        ["--timeout", "-1"],
        "morvane bench: error: argument --timeout: expected a number greater than 0 and at most 1e+06, got '-1'",
    ),
    (
        ["--timeout", "1e300"],
        "morvane bench: error: argument --timeout: expected a number greater than 0 and at most 1e+06, got '1e300'",
    ),
    (
        ["--timeout", "nan"],
        "morvane bench: error: argument --timeout: expected a number greater than 0 and at most 1e+06, got 'nan'",
    ),
    (
        ["--seed", "18446744073709551616"],
        "morvane bench: error: argument --seed: expected an integer from 0 to 18446744073709551615, "
        "got '18446744073709551616'",
    ),
    (["--rhs", "0"], "morvane bench: error: argument --rhs: expected an integer of at least 1, got '0'"),
    (["--size", "huge"], "morvane bench: error: argument --size: invalid choice: 'huge'"),
    (["--problems", "torus"], "morvane bench: error: argument --problems: expected names from grid2d, grid3d"),
    (["--json", "missing/r.json"], "morvane bench: error: argument --json: the folder of 'missing/r.json' does not"),
    (["--json", "folder"], "morvane bench: error: argument --json: 'folder' is a folder, expected a file name"),
    (["--plot", "missing/p.png"], "morvane bench: error: argument --plot: the folder of 'missing/p.png' does not"),
]


@pytest.mark.parametrize(("args", "message"), [(["solve", "ring.mtx", *a], m) for a, m in OPTIONS])
def test_options_out_of_range_are_usage_errors(files, capsys, args, message):
    status, out, err = run(args, capsys)
    assert_one_line_error(status, err, 2, message)
    assert out == ""


@pytest.mark.parametrize(("args", "message"), [(["bench", *a], m) for a, m in BENCH_OPTIONS])
def test_bench_options_out_of_range_are_usage_errors(files, capsys, args, message):
    status, out, err = run(args, capsys)
    assert_one_line_error(status, err, 2, message)


def test_plot_format_is_checked_before_the_run(files, capsys):
    pytest.importorskip("matplotlib")
    status, _, err = run(["solve", "ring.mtx", "--plot", "p.xyz"], capsys)
    assert_one_line_error(
        status, err, 2, "morvane solve: error: argument --plot: expected a file name ending in one of "
    )
    assert ".png" in err and ".pdf" in err and err.rstrip().endswith("got 'p.xyz'")


def test_without_matplotlib_the_plot_folder_is_still_checked(files, capsys, monkeypatch):
    # Any name will do for a plot that is skipped, but a name in a missing folder is a mistake.
    monkeypatch.setattr(morvane._cli, "image_formats", lambda: None)
    status, _, err = run(["solve", "ring.mtx", "--plot", "missing/p.xyz"], capsys)
    assert_one_line_error(status, err, 2, "morvane solve: error: argument --plot: the folder of 'missing/p.xyz'")
    monkeypatch.setattr(morvane._cli, "figure", lambda: None)
    status, _, err = run(["solve", "ring.mtx", "--plot", "p.xyz", "--json"], capsys)
    assert status == 0, err
    assert not (files / "p.xyz").exists()


@pytest.mark.skipif(os.geteuid() == 0, reason="running as root: file permissions do not apply")
def test_unreadable_files_and_unwritable_folders(files, capsys):
    (files / "ring.mtx").chmod(0)
    status, _, err = run(["solve", "ring.mtx"], capsys)
    assert_one_line_error(status, err, 1, "cannot read Matrix Market file 'ring.mtx': Permission denied")
    (files / "folder").chmod(stat.S_IRUSR | stat.S_IXUSR)
    status, _, err = run(["solve", "--generate", "grid2d:9", "--plot", "folder/p.png"], capsys)
    assert_one_line_error(
        status, err, 2, "morvane solve: error: argument --plot: 'folder/p.png' cannot be written: permission denied"
    )


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["solve", "ring.mtx", "--generate", "grid2d:9"], "give either a MATRIX file or --generate, not both"),
        (["solve", "--generate", "grid2d:0"], "problem size must be at least 1, got 'grid2d:0'"),
        (
            ["solve", "--generate", "grid2d:99999999999M"],
            "generating grid2d:99999999999M needs about 88817.8 PiB of memory, more than the ",
        ),
        (
            ["solve", "--generate", "grid2d:400", "--split", "4294967295"],
            "factoring this 400 x 400 matrix with split=4294967295 needs about ",
        ),
        (
            ["bench", "--load", "binary.mtx"],
            "cannot read benchmark report 'binary.mtx': 'utf-8' codec can't decode byte",
        ),
        (["bench", "--load", "absent.json"], "cannot read benchmark report 'absent.json': [Errno 2] No such file"),
        (
            ["bench", "--load", "not_a_report.json"],
            "cannot show 'not_a_report.json': it is not a report of morvane bench --json (the report is not an object)",
        ),
        (
            ["bench", "--load", "other.json"],
            "cannot show 'other.json': it is not a report of morvane bench --json (problems is not a list)",
        ),
    ],
)
def test_runs_that_cannot_go_on_fail_with_one_line(files, capsys, args, message):
    status, _, err = run(args, capsys)
    assert_one_line_error(status, err, 1, message)


def test_matrix_market_files_read_by_path_compressed_or_not_with_integer_values(files, capsys):
    (files / "ring.mtx.gz").write_bytes(gzip.compress((files / "ring.mtx").read_bytes()))
    (files / "integer.mtx").write_text(
        "%%MatrixMarket matrix coordinate integer symmetric\n2 2 3\n1 1 2\n2 1 -1\n2 2 2\n"
    )
    for name, unknowns in [("ring.mtx.gz", 6), ("integer.mtx", 2)]:
        status, out, err = run(["solve", name, "--json"], capsys)
        assert status == 0, err
        assert json.loads(out)["unknowns"] == unknowns


def test_warnings_are_one_line_of_the_tool(files, capsys):
    # A block that ingestion accepts but whose grounded dense matrix is singular: vertex 1's
    # pivot is exactly 0, and the block falls back to approximate elimination. (Under --method
    # auto, Jacobi alone solves so small a system and no factor is built.)
    block = np.array([[1.0, -1.0, 0.0], [-1.0, 1.0, -1e-17], [0.0, -1e-17, 1e-17]])
    scipy.io.mmwrite(files / "fallback.mtx", sp.coo_array(block), precision=17)
    _, _, err = run(["solve", "fallback.mtx", "--method", "factor", "--json"], capsys)
    assert err.splitlines()[0] == (
        "morvane: warning: 1 block(s) routed to exact Cholesky fell back to approximate elimination: "
        "vertex 1: pivot is zero or negative"
    )


def test_ctrl_c_exits_130_with_one_line(files, capsys, monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(morvane._cli, "solve", interrupted)
    status, _, err = run(["solve", "ring.mtx"], capsys)
    assert (status, err) == (130, "morvane: interrupted\n")


def test_a_fault_of_the_tool_is_one_line_that_asks_for_a_report(files, capsys, monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("broken on purpose")

    monkeypatch.setattr(morvane._cli, "solve", broken)
    status, _, err = run(["solve", "ring.mtx"], capsys)
    assert (status, err) == (
        1,
        "morvane: internal error: RuntimeError: broken on purpose (please report this with the command line)\n",
    )


def test_version(capsys):
    status, out, _ = run(["--version"], capsys)
    assert status == 0
    assert out == f"morvane {metadata.version('morvane')}\n"
    assert morvane.__version__ == metadata.version("morvane")


def test_outputs_that_cannot_be_written_at_the_end_fail_the_run(files, capsys, monkeypatch):
    # The folder was there when the option was read, and is gone when the report is written.
    (files / "report.json").write_text(json.dumps({"size": "tiny", "problems": [], "scaling": [], "skipped": {}}))
    (files / "out").mkdir()
    print_report = morvane._bench.command.print_report

    def print_then_remove_the_folder(*args, **kwargs):
        print_report(*args, **kwargs)
        (files / "out").rmdir()

    monkeypatch.setattr(morvane._bench.command, "print_report", print_then_remove_the_folder)
    status, _, err = run(["bench", "--load", "report.json", "--json", "out/r.json"], capsys)
    assert_one_line_error(status, err, 1, "cannot write --json file 'out/r.json': No such file or directory")


def a_report():
    """A report as `morvane bench --json` writes it, cut to one problem: a solver that finished,
    one stopped at the time limit, the factor's application and the size doubling."""
    finished = {
        "solver": "morvane", "setup_seconds": 0.01, "solve_seconds": 0.02, "iterations": 12, "residual": 5e-9,
        "converged": True, "cpu_seconds": 0.03, "peak_mib": 4.0, "note": "", "total_seconds": 0.03,
    }
    stopped = {
        **{key: None for key in finished}, "solver": "PyAMG SA + CG", "converged": False,
        "note": "stopped at the 1 s time limit",
    }
    return {
        "size": "tiny",
        "skipped": {"cholmod": "scikit-sparse is not installed"},
        "problems": [
            {
                "kind": "grid2d", "name": "grid2d:2025", "description": "grounded 2-D grid, 45 x 45", "n": 2025,
                "stored_entries": 9945, "runs": [finished, stopped],
                "apply": [{"solver": "morvane", "seconds": 1e-4, "spmv_seconds": 5e-5, "per_spmv": 2.0}],
            }
        ],
        "scaling": [
            {
                "problem": "grid2d", "n": 2025, "n_doubled": 4096, "factor_seconds": 0.001,
                "factor_seconds_doubled": 0.002, "time_ratio": 2.0, "size_ratio": 2.02, "doubling_ratio": 1.98,
            }
        ],
    }


def changed(path, value):
    """a_report() with the field at `path` (keys and indices) set to `value`, or removed for DELETE."""
    report = a_report()
    *parents, last = path
    item = report
    for key in parents:
        item = item[key]
    if value is DELETE:
        del item[last]
    else:
        item[last] = value
    return report


DELETE = object()


@pytest.mark.parametrize(
    ("report", "problem"),
    [
        (changed(["problems"], DELETE), "problems is missing"),
        (changed(["skipped", "petsc"], "absent"), "skipped names an unknown solver 'petsc'"),
        (changed(["skipped", "cholmod"], 3), "skipped.cholmod is not a string"),
        (changed(["problems", 0], "grid2d"), "problems[0] is not an object"),
        (changed(["problems", 0, "n"], "2025"), "problems[0].n is not an integer"),
        (changed(["problems", 0, "n"], True), "problems[0].n is not an integer"),
        (changed(["problems", 0, "runs", 0, "solver"], DELETE), "problems[0].runs[0].solver is missing"),
        (changed(["problems", 0, "runs", 0, "iterations"], 1.5), "problems[0].runs[0].iterations is not an integer or null"),
        (changed(["problems", 0, "runs", 0, "converged"], "yes"), "problems[0].runs[0].converged is not true or false"),
        (
            changed(["problems", 0, "runs", 0, "residual"], None),
            "problems[0].runs[0] has some of setup_seconds, solve_seconds, total_seconds, cpu_seconds, residual and "
            "not all",
        ),
        (changed(["problems", 0, "runs", 0, "cpu_seconds"], 0.0), "problems[0].runs[0].cpu_seconds is not positive"),
        (changed(["problems", 0, "apply", 0, "per_spmv"], None), "problems[0].apply[0].per_spmv is not a number"),
        (changed(["problems", 0, "apply", 0, "traffic_bound"], "low"), "problems[0].apply[0].traffic_bound is not a number"),
        (changed(["scaling", 0, "doubling_ratio"], DELETE), "scaling[0].doubling_ratio is missing"),
    ],
)
def test_load_refuses_what_is_not_a_report_before_showing_anything(files, capsys, report, problem):
    (files / "report.json").write_text(json.dumps(report))
    status, out, err = run(["bench", "--load", "report.json"], capsys)
    assert status == 1
    assert err == f"morvane: error: cannot show 'report.json': it is not a report of morvane bench --json ({problem})\n"
    assert out == ""


BENCH_REPORTS = sorted((Path(__file__).resolve().parents[2] / "bench").glob("*.json"))


@pytest.mark.parametrize("path", BENCH_REPORTS, ids=[p.name for p in BENCH_REPORTS])
def test_load_accepts_the_reports_of_the_repository(capsys, path):
    status, out, err = run(["bench", "--load", str(path), "--targets"], capsys)
    assert status == 0, err
    assert "targets" in out


def test_load_shows_a_report_and_its_targets_only_when_asked(files, capsys):
    (files / "report.json").write_text(json.dumps(a_report()))
    status, out, err = run(["bench", "--load", "report.json"], capsys)
    assert status == 0, err
    assert "grid2d:2025" in out and "stopped at the 1 s time limit" in out
    assert "skipped CHOLMOD: scikit-sparse is not installed" in out
    assert "targets" not in out and "MISSED" not in out
    status, with_targets, err = run(["bench", "--load", "report.json", "--targets"], capsys)
    assert status == 0, err
    assert with_targets.startswith(out.rsplit("skipped CHOLMOD", 1)[0])
    assert "targets" in with_targets and "grid2d:2025: total at most 0.45 of PyAMG" in with_targets
