"""Bad command lines: every one ends in one line that names the argument, with exit status 2
for a usage error and 1 for a run that failed, never a traceback and never an abort.

The tool runs in this process (`morvane._cli.main`), in a folder of files of every wrong kind.
Where the reason at the end of a message is another library's (scipy's reader, NumPy's loader,
Python's decompressors), only our part of it is asserted: `Starts` marks those rows.
"""

import bz2
import errno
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
from conftest import a_report, repeated_members
from morvane._io import ENTRY_LIMIT, HEADER_LIMIT

HEADER = "%%MatrixMarket matrix coordinate real general\n"
ENOENT = os.strerror(errno.ENOENT)
# A megabyte of comment lines, which compresses to a few kilobytes.
COMMENTS = (b"%" + b"c" * 62 + b"\n") * 2**14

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
def files(tmp_path, ring_file, monkeypatch):
    """A folder holding ring.mtx, the files of TEXT_FILES and the binary ones below, as the
    working folder."""
    for name, text in TEXT_FILES.items():
        (tmp_path / name).write_text(text)
    rng = np.random.default_rng(0)
    # A megabyte of noise: the size at which handing scipy an open file used to abort.
    (tmp_path / "binary.mtx").write_bytes(rng.bytes(2**20))
    np.save(tmp_path / "vector.npy", rng.standard_normal(2**17))
    ring = ring_file.read_bytes()
    (tmp_path / "plain.mtx.gz").write_bytes(ring)
    (tmp_path / "cut.mtx.gz").write_bytes(gzip.compress(ring)[:40])
    # Comments past the header's limit before the size line, gzipped and bzipped: scipy's
    # header reader would hold all of them in memory.
    flood = ((HEADER.encode(), 1), (COMMENTS, HEADER_LIMIT // len(COMMENTS) + 1), (b"6 6 6\n", 1))
    (tmp_path / "flood.mtx.gz").write_bytes(repeated_members(gzip.compress, *flood))
    (tmp_path / "flood.mtx.bz2").write_bytes(repeated_members(bz2.compress, *flood))
    # A short header and more after it than its entries can take: the ring's 12 (the lower
    # triangle), a right-hand side's 6.
    body = (COMMENTS, (HEADER_LIMIT + 12 * ENTRY_LIMIT) // len(COMMENTS) + 1)
    (tmp_path / "swollen.mtx.gz").write_bytes(repeated_members(gzip.compress, (ring, 1), body))
    swollen_rhs = (b"%%MatrixMarket matrix array real general\n6 1\n" + b"1\n" * 6, 1)
    (tmp_path / "swollen_rhs.mtx.gz").write_bytes(repeated_members(gzip.compress, swollen_rhs, body))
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


class Starts(str):
    """A message of ours whose end is another library's words (or the machine's): only its start
    is asserted."""


def assert_one_line_error(status, err, expected_status, message):
    """Status 1: exactly one line, "morvane: error: " and the message; status 2: argparse's usage
    lines, then one line with the message."""
    assert status == expected_status, err
    assert "Traceback" not in err
    lines = err.splitlines()
    if expected_status == 1:
        assert len(lines) == 1, err
        line, expected = lines[0], "morvane: error: " + message
    else:
        assert lines[0].startswith("usage: morvane"), err
        line, expected = lines[-1], message
    if isinstance(message, Starts):
        assert line.startswith(expected), err
    else:
        assert line == expected, err


def cannot_read(name, reason, what="Matrix Market file"):
    return f"cannot read {what} {name!r}: {reason}"


NOT_MATRIX_MARKET = "not a Matrix Market file (no %%MatrixMarket banner)"
FLOOD = f"its header runs past {HEADER_LIMIT:,} bytes before the size line ends (the most this tool reads)"


def swollen(entries):
    limit = HEADER_LIMIT + ENTRY_LIMIT * entries
    return (
        f"it decompresses to more than {limit:,} bytes, more than {entries:,} entries can take (at most "
        f"{HEADER_LIMIT:,} bytes of header and {ENTRY_LIMIT} per entry)"
    )


MATRIX_FILES = [
    (["empty.mtx"], cannot_read("empty.mtx", NOT_MATRIX_MARKET)),
    (["binary.mtx"], cannot_read("binary.mtx", NOT_MATRIX_MARKET)),
    (["vector.npy"], cannot_read("vector.npy", NOT_MATRIX_MARKET)),
    (["edges.txt"], cannot_read("edges.txt", NOT_MATRIX_MARKET)),
    (["header.mtx"], Starts(cannot_read("header.mtx", ""))),
    (["no_symmetry.mtx"], Starts(cannot_read("no_symmetry.mtx", ""))),
    (["truncated.mtx"], Starts(cannot_read("truncated.mtx", ""))),
    (
        ["declared.mtx"],
        cannot_read(
            "declared.mtx",
            "its header declares 1,000,000 x 1,000,000 with 5,000,000,000 entries, more than a file of 81 bytes "
            "can hold",
        ),
    ),
    (
        ["declared_array.mtx"],
        cannot_read(
            "declared_array.mtx",
            "its header declares 100,000 x 100,000 with 10,000,000,000 entries, more than a file of 59 bytes can "
            "hold",
        ),
    ),
    (["bad_value.mtx"], Starts(cannot_read("bad_value.mtx", ""))),
    (["outside.mtx"], Starts(cannot_read("outside.mtx", ""))),
    (["nan.mtx"], "cannot use Matrix Market file 'nan.mtx': A has a non-finite entry at (1, 1)"),
    (["inf.mtx"], "cannot use Matrix Market file 'inf.mtx': A has a non-finite entry at (0, 0)"),
    (["complex.mtx"], "cannot use Matrix Market file 'complex.mtx': its values are complex, expected real numbers"),
    (["integer_overflow.mtx"], Starts(cannot_read("integer_overflow.mtx", ""))),
    (
        ["rectangular.mtx"],
        "cannot use Matrix Market file 'rectangular.mtx': the matrix is 3 x 4, expected a square matrix",
    ),
    (
        ["not_sddm.mtx"],
        "off-diagonal (0, 1) is positive; morvane requires SDDM/Laplacian input (off-diagonals must be <= 0)",
    ),
    (["plain.mtx.gz"], Starts(cannot_read("plain.mtx.gz", ""))),
    (["cut.mtx.gz"], Starts(cannot_read("cut.mtx.gz", ""))),
    (["flood.mtx.gz"], cannot_read("flood.mtx.gz", FLOOD)),
    (["flood.mtx.bz2"], cannot_read("flood.mtx.bz2", FLOOD)),
    (["swollen.mtx.gz"], cannot_read("swollen.mtx.gz", swollen(12))),
    (["folder"], cannot_read("folder", os.strerror(errno.EISDIR))),
    (["absent.mtx"], cannot_read("absent.mtx", ENOENT)),
    # scipy's reader on its own would add ".mtx" to a name that does not exist, and read ring.mtx.
    (["ring"], cannot_read("ring", ENOENT)),
]

RHS_FILES = [
    (
        ["--rhs", "short.npy"],
        "--rhs file 'short.npy' holds an array of shape (3,), expected 6 values or 6 rows (one per unknown of the "
        "matrix)",
    ),
    (
        ["--rhs", "short_rhs.mtx"],
        "--rhs file 'short_rhs.mtx' holds an array of shape (3, 1), expected 6 values or 6 rows (one per unknown "
        "of the matrix)",
    ),
    (["--rhs", "none.npy"], "--rhs file 'none.npy' holds an array of shape (6, 0): no right-hand side to solve"),
    (
        ["--rhs", "cube.npy"],
        "--rhs file 'cube.npy' holds an array of shape (6, 2, 2), expected 6 values or 6 rows (one per unknown of "
        "the matrix)",
    ),
    (
        ["--rhs", "complex.npy"],
        "cannot use --rhs file 'complex.npy': b must have a real floating-point or integer dtype, got complex128",
    ),
    (["--rhs", "nan.npy"], "cannot use --rhs file 'nan.npy': b has a non-finite entry at 1"),
    (["--rhs", "objects.npy"], Starts(cannot_read("objects.npy", "", "--rhs file"))),
    (["--rhs", "noise.npy"], cannot_read("noise.npy", "not a NumPy .npy file", "--rhs file")),
    (["--rhs", "archive.npy"], cannot_read("archive.npy", "not a NumPy .npy file", "--rhs file")),
    (["--rhs", "empty.npy"], cannot_read("empty.npy", "not a NumPy .npy file", "--rhs file")),
    (["--rhs", "cut.npy"], Starts(cannot_read("cut.npy", "", "--rhs file"))),
    (["--rhs", "binary.mtx"], cannot_read("binary.mtx", NOT_MATRIX_MARKET, "--rhs file")),
    (["--rhs", "flood.mtx.gz"], cannot_read("flood.mtx.gz", FLOOD, "--rhs file")),
    (["--rhs", "swollen_rhs.mtx.gz"], cannot_read("swollen_rhs.mtx.gz", swollen(6), "--rhs file")),
    (["--rhs", "absent.npy"], cannot_read("absent.npy", ENOENT, "--rhs file")),
]

OTHER_FAILURES = [
    (
        ["solve", "--generate", "grid2d:99999999999M"],
        Starts("generating grid2d:99999999999M needs about 88817.8 PiB of memory, more than the "),
    ),
    (
        ["solve", "--generate", "grid2d:400", "--split", "4294967295"],
        Starts("factoring this 400 x 400 matrix with split=4294967295 needs about "),
    ),
    (["bench", "--load", "binary.mtx"], Starts(cannot_read("binary.mtx", "", "benchmark report"))),
    (["bench", "--load", "absent.json"], cannot_read("absent.json", ENOENT, "benchmark report")),
    (
        ["bench", "--load", "not_a_report.json"],
        "cannot show 'not_a_report.json': it is not a report of morvane bench --json (the report is not an object)",
    ),
    (
        ["bench", "--load", "other.json"],
        "cannot show 'other.json': it is not a report of morvane bench --json (problems is not a list)",
    ),
]


@pytest.mark.parametrize(
    ("args", "message"),
    [(["solve", *a, "--json"], m) for a, m in MATRIX_FILES]
    + [(["solve", "ring.mtx", *a, "--json"], m) for a, m in RHS_FILES]
    + OTHER_FAILURES,
)
def test_runs_that_fail_end_in_one_line_with_status_1(files, capsys, args, message):
    status, out, err = run(args, capsys)
    assert_one_line_error(status, err, 1, message)
    assert out == ""


def _has_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def solve_usage(text):
    return "morvane solve: error: " + text


USAGE_ERRORS = [
    # (command line, the last line of the usage error)
    (["solve", "ring.mtx", "--rtol", "0"], solve_usage("argument --rtol: expected a number of at least 2.22e-16, got '0'")),
    (["solve", "ring.mtx", "--rtol", "1e-17"], solve_usage("argument --rtol: expected a number of at least 2.22e-16, got '1e-17'")),
    (["solve", "ring.mtx", "--rtol", "-1"], solve_usage("argument --rtol: expected a number of at least 2.22e-16, got '-1'")),
    (["solve", "ring.mtx", "--rtol", "nan"], solve_usage("argument --rtol: expected a number of at least 2.22e-16, got 'nan'")),
    (["solve", "ring.mtx", "--rtol", "inf"], solve_usage("argument --rtol: expected a number of at least 2.22e-16, got 'inf'")),
    (["solve", "ring.mtx", "--rtol", "tight"], solve_usage("argument --rtol: expected a number of at least 2.22e-16, got 'tight'")),
    (["solve", "ring.mtx", "--maxiter", "0"], solve_usage("argument --maxiter: expected an integer of at least 1, got '0'")),
    (["solve", "ring.mtx", "--maxiter", "2.5"], solve_usage("argument --maxiter: expected an integer of at least 1, got '2.5'")),
    (
        ["solve", "ring.mtx", "--seed", "-1"],
        solve_usage("argument --seed: expected an integer from 0 to 18446744073709551615, got '-1'"),
    ),
    (
        ["solve", "ring.mtx", "--seed", "99999999999999999999999"],
        solve_usage("argument --seed: expected an integer from 0 to 18446744073709551615, got '99999999999999999999999'"),
    ),
    (
        ["solve", "ring.mtx", "--seed", "9" * 5000],
        solve_usage(f"argument --seed: expected an integer from 0 to 18446744073709551615, got '{'9' * 37}...'"),
    ),
    (["solve", "ring.mtx", "--split", "1"], solve_usage("argument --split: expected an integer from 2 to 4294967295, got '1'")),
    (["solve", "ring.mtx", "--split", "0"], solve_usage("argument --split: expected an integer from 2 to 4294967295, got '0'")),
    (
        ["solve", "ring.mtx", "--split", "4294967296"],
        solve_usage("argument --split: expected an integer from 2 to 4294967295, got '4294967296'"),
    ),
    (["solve", "ring.mtx", "--plot", "missing/p.png"], solve_usage("argument --plot: the folder of 'missing/p.png' does not exist")),
    (["solve", "ring.mtx", "--plot", "folder"], solve_usage("argument --plot: 'folder' is a folder, expected a file name")),
    (["solve", "ring.mtx", "--plot", ""], solve_usage("argument --plot: expected a file name, got ''")),
    pytest.param(
        ["solve", "ring.mtx", "--plot", "p.xyz"],
        Starts(solve_usage("argument --plot: expected a file name ending in one of .")),
        marks=pytest.mark.skipif(not _has_matplotlib(), reason="without matplotlib any plot name is taken"),
    ),
    (
        ["solve", "ring.mtx", "--rhs", "b.txt"],
        solve_usage("argument --rhs: expected a file name ending in one of .npy, .mtx, .mtx.gz, .mtx.bz2, got 'b.txt'"),
    ),
    (
        ["solve", "ring.mtx", "--output", "x.csv"],
        solve_usage("argument --output: expected a file name ending in one of .npy, .txt, .mtx, got 'x.csv'"),
    ),
    (
        ["solve", "ring.mtx", "--output", "x.mtx.gz"],
        solve_usage("argument --output: expected a file name ending in one of .npy, .txt, .mtx, got 'x.mtx.gz'"),
    ),
    (["solve", "ring.mtx", "--output", "missing/x.npy"], solve_usage("argument --output: the folder of 'missing/x.npy' does not exist")),
    (["solve", "ring.mtx", "--output", "folder"], solve_usage("argument --output: 'folder' is a folder, expected a file name")),
    (["solve", "ring.mtx", "--output", "./ring.mtx"], solve_usage("--output './ring.mtx' is the MATRIX file, which it would overwrite")),
    (
        ["solve", "ring.mtx", "--rhs", "b.npy", "--output", "b.npy"],
        solve_usage("--output 'b.npy' is the --rhs file, which it would overwrite"),
    ),
    (["solve", "ring.mtx", "--generate", "grid2d:9"], solve_usage("give either a MATRIX file or --generate, not both")),
    (["solve", "--generate", "grid2d:0"], solve_usage("argument --generate: problem size must be at least 1, got 'grid2d:0'")),
    (
        ["solve", "--generate", "grid2d:abc"],
        solve_usage("argument --generate: expected KIND:SIZE such as grid2d:1M or regular:50000, got 'grid2d:abc'"),
    ),
    (
        ["solve", "--generate", "grid2d"],
        solve_usage("argument --generate: expected KIND:SIZE such as grid2d:1M or regular:50000, got 'grid2d'"),
    ),
    (
        ["solve", "--generate", "foo:10k"],
        solve_usage(
            "argument --generate: unknown problem kind 'foo'; expected one of grid2d, grid3d, regular, powerlaw, "
            "contrast, mesh"
        ),
    ),
    # Known only once the matrix is: checked before the factorization starts.
    (["solve", "--generate", "grid2d:9", "--parts", "10"], solve_usage("--parts must be at most the number of rows (9), got 10")),
    (
        ["solve", "--generate", "grid2d:9", "--parts", "many"],
        solve_usage("argument --parts: expected 'auto' or an integer of at least 1, got 'many'"),
    ),
    (
        ["bench", "--parts", "0"],
        "morvane bench: error: argument --parts: expected 'auto' or an integer of at least 1, got '0'",
    ),
    (["solve", "ring.mtx", "--unknown"], "morvane: error: unrecognized arguments: --unknown"),
    (
        ["bench", "--timeout", "0"],
        "morvane bench: error: argument --timeout: expected a number greater than 0 and at most 1e+06, got '0'",
    ),
    (
        ["bench", "--timeout", "-1"],
        "morvane bench: error: argument --timeout: expected a number greater than 0 and at most 1e+06, got '-1'",
    ),
    (
        ["bench", "--timeout", "1e300"],
        "morvane bench: error: argument --timeout: expected a number greater than 0 and at most 1e+06, got '1e300'",
    ),
    (
        ["bench", "--timeout", "nan"],
        "morvane bench: error: argument --timeout: expected a number greater than 0 and at most 1e+06, got 'nan'",
    ),
    (
        ["bench", "--seed", "18446744073709551616"],
        "morvane bench: error: argument --seed: expected an integer from 0 to 18446744073709551615, "
        "got '18446744073709551616'",
    ),
    (["bench", "--rhs", "0"], "morvane bench: error: argument --rhs: expected an integer of at least 1, got '0'"),
    (["bench", "--size", "huge"], Starts("morvane bench: error: argument --size: invalid choice: 'huge'")),
    (
        ["solve", "--generate", "grid2d:9", "--precision", "half"],
        Starts("morvane solve: error: argument --precision: invalid choice: 'half'"),
    ),
    (
        ["bench", "--problems", "torus"],
        "morvane bench: error: argument --problems: expected names from grid2d, grid3d, regular, powerlaw, contrast, "
        "mesh, got 'torus'",
    ),
    (
        ["bench", "--peers", "morvane,petsc"],
        "morvane bench: error: argument --peers: expected names from morvane, morvane-factor, morvane-single, morvane-split, "
        "pyamg, cholmod, jacobi, hypre, gamg, got 'morvane,petsc'",
    ),
    (["bench", "--json", "missing/r.json"], "morvane bench: error: argument --json: the folder of 'missing/r.json' does not exist"),
    (["bench", "--json", "folder"], "morvane bench: error: argument --json: 'folder' is a folder, expected a file name"),
    (["bench", "--plot", "missing/p.png"], "morvane bench: error: argument --plot: the folder of 'missing/p.png' does not exist"),
]


@pytest.mark.parametrize(("args", "message"), USAGE_ERRORS)
def test_usage_errors_end_in_one_line_with_status_2_before_any_output(files, capsys, args, message):
    before = sorted(p.name for p in files.iterdir())
    status, out, err = run(args, capsys)
    assert_one_line_error(status, err, 2, message)
    assert out == ""
    assert sorted(p.name for p in files.iterdir()) == before


def test_without_matplotlib_the_plot_folder_is_still_checked(files, capsys, monkeypatch):
    # Any name will do for a plot that is skipped, but a name in a missing folder is a mistake.
    monkeypatch.setattr(morvane._cli, "image_formats", lambda: None)
    status, _, err = run(["solve", "ring.mtx", "--plot", "missing/p.xyz"], capsys)
    assert_one_line_error(
        status, err, 2, "morvane solve: error: argument --plot: the folder of 'missing/p.xyz' does not exist"
    )
    monkeypatch.setattr(morvane._cli, "figure", lambda: None)
    status, _, err = run(["solve", "ring.mtx", "--plot", "p.xyz", "--json"], capsys)
    assert status == 0, err
    assert not (files / "p.xyz").exists()


@pytest.mark.skipif(os.geteuid() == 0, reason="running as root: file permissions do not apply")
def test_unreadable_files_and_unwritable_folders(files, capsys):
    (files / "ring.mtx").chmod(0)
    status, _, err = run(["solve", "ring.mtx"], capsys)
    assert_one_line_error(status, err, 1, cannot_read("ring.mtx", os.strerror(errno.EACCES)))
    (files / "folder").chmod(stat.S_IRUSR | stat.S_IXUSR)
    for option, name in (("--plot", "folder/p.png"), ("--output", "folder/x.npy")):
        status, _, err = run(["solve", "--generate", "grid2d:9", option, name], capsys)
        assert_one_line_error(
            status, err, 2, f"morvane solve: error: argument {option}: {name!r} cannot be written: permission denied"
        )


def test_matrix_market_files_read_by_path_compressed_or_not_with_integer_values(files, capsys):
    ring = (files / "ring.mtx").read_bytes()
    (files / "ring.mtx.gz").write_bytes(gzip.compress(ring))
    (files / "ring.mtx.bz2").write_bytes(bz2.compress(ring))
    (files / "integer.mtx").write_text(
        "%%MatrixMarket matrix coordinate integer symmetric\n2 2 3\n1 1 2\n2 1 -1\n2 2 2\n"
    )
    for name, unknowns in [("ring.mtx.gz", 6), ("ring.mtx.bz2", 6), ("integer.mtx", 2)]:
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


def _remove_the_folder_after(module, name, folder):
    """`module.name` wrapped so that `folder` is gone when it returns."""
    inner = getattr(module, name)

    def wrapped(*args, **kwargs):
        result = inner(*args, **kwargs)
        folder.rmdir()
        return result

    return wrapped


@pytest.mark.parametrize(
    ("args", "module", "step", "message"),
    [
        (
            ["bench", "--load", "report.json", "--json", "out/r.json"],
            morvane._bench.command,
            "print_report",
            "cannot write --json file 'out/r.json': ",
        ),
        (["solve", "ring.mtx", "--output", "out/x.npy"], morvane._cli, "solve", "cannot write --output file 'out/x.npy': "),
    ],
)
def test_outputs_that_cannot_be_written_at_the_end_fail_the_run(files, capsys, monkeypatch, args, module, step, message):
    # The folder was there when the option was read, and is gone when the output is written.
    (files / "report.json").write_text(json.dumps({"size": "tiny", "problems": [], "scaling": [], "skipped": {}}))
    (files / "out").mkdir()
    monkeypatch.setattr(module, step, _remove_the_folder_after(module, step, files / "out"))
    status, _, err = run(args, capsys)
    assert_one_line_error(status, err, 1, message + ENOENT)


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
        (
            changed(["problems", 0, "apply", 0, "interface_rows"], [300, 2.5]),
            "problems[0].apply[0].interface_rows is not a list of integers",
        ),
        (changed(["problems", 0, "apply", 0, "factor_bytes"], "big"), "problems[0].apply[0].factor_bytes is not an integer"),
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


class Tables:
    """An Output that keeps the tables it is given: their headers and cells, before any layout."""

    def __init__(self):
        self.tables = {}

    def table(self, title, header, rows, numeric=None):
        self.tables[title.split(":")[0]] = (list(header), [list(r) for r in rows])


def with_hypre(total, converged=True):
    """a_report() with a hypre run of `total` seconds beside morvane's 0.03 s and PyAMG's stop."""
    report = a_report()
    runs = report["problems"][0]["runs"]
    hypre = {**runs[0], "solver": "hypre BoomerAMG + CG", "iterations": 5, "converged": converged}
    if total is None:
        hypre = {**runs[1], "solver": "hypre BoomerAMG + CG"}
    else:
        hypre.update(setup_seconds=total / 2, solve_seconds=total / 2, total_seconds=total)
    runs.append(hypre)
    return report


@pytest.mark.parametrize(
    ("report", "column"),
    [
        # morvane's 0.03 s over hypre's 0.06 s; PyAMG was stopped.
        (with_hypre(0.06), ["0.50", "-", "1.00"]),
        # hypre did not reach the tolerance, or was stopped: there is nothing to divide by.
        (with_hypre(0.06, converged=False), ["-", "-", "-"]),
        (with_hypre(None), ["-", "-", "-"]),
        # Without a hypre run (no MPI environment) the column is not shown.
        (a_report(), None),
    ],
)
def test_totals_are_shown_over_hypres_of_the_same_run(report, column):
    from morvane._bench.report import print_report

    out = Tables()
    print_report(out, report)
    (title,) = [t for t in out.tables if t.startswith("morvane bench")]
    header, rows = out.tables[title]
    if column is None:
        assert "/ hypre" not in header
        assert all(len(row) == len(header) for row in rows)
        return
    assert header[-1] == "/ hypre"
    assert [row[-1] for row in rows] == column
