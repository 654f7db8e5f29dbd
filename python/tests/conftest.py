"""Shared helpers: exception assertions with the argument note, bit patterns, small matrices, a
ctypes client of the array borrow registry that the extension shares with other extensions, and
the command-line tool's files: a small Laplacian in Matrix Market form and a benchmark report.
Test modules import them with `from conftest import ...`."""

import ctypes
import signal
import sys

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp

import _morvane

HAS_NOTES = sys.version_info >= (3, 11)

# A shell without job control starts background commands with SIGINT ignored, and an ignored
# signal stays ignored across exec: a suite run from such a job (CI started with `&`) would hand
# that to every child, and the tests that interrupt a child would wait for nothing. With a
# handler here, children start with the default disposition, as from a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def assert_error(excinfo, exc_type, text, note=None):
    """The exception has exactly this type and text, and the argument note where the
    interpreter supports notes (none at all otherwise)."""
    assert type(excinfo.value) is exc_type
    assert str(excinfo.value) == text
    notes = getattr(excinfo.value, "__notes__", None)
    if note is not None and HAS_NOTES:
        assert notes == [note]
    else:
        assert notes is None


def bits(a):
    """The bit patterns of a float64 array: equal bits, not merely equal values."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def grid_laplacian(s, grounded=True):
    """s x s grid Laplacian. grounded: the 5-point Dirichlet matrix, diagonal 4 everywhere, its
    boundary rows in excess (one grounded block); otherwise the singular graph Laplacian."""
    t = sp.diags_array([-np.ones(s - 1), 2 * np.ones(s), -np.ones(s - 1)], offsets=[-1, 0, 1])
    A = sp.csr_array(sp.kron(sp.eye_array(s), t) + sp.kron(t, sp.eye_array(s)))
    if not grounded:
        A = sp.csr_array(A - sp.diags_array(np.asarray(A.sum(axis=1)).ravel()))
    return A


@pytest.fixture
def no_engine(monkeypatch):
    """The engine refuses to work: a test that an argument is refused before any work is done."""
    from morvane import _engine

    def engine_called(*args, **kwargs):
        raise AssertionError("the engine was asked to work")

    for name in ("solve", "factorize"):
        monkeypatch.setattr(_engine, name, engine_called)


class _RegistryApi(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint32),
        ("state", ctypes.c_void_p),
        # PYFUNCTYPE keeps the GIL held for the call, as the interface requires.
        ("acquire", ctypes.PYFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.py_object,
                                      ctypes.c_int)),
        ("release", ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int64)),
    ]


CONFLICT = -1
NOT_WRITEABLE = -2


class Registry:
    """The shared borrow registry, driven as another extension would drive it."""

    def __init__(self):
        # The registry is published on the module's first array borrow.
        f = _morvane.factorize_raw(np.zeros(1, np.uint32), np.zeros(0, np.uint32),
                                   np.zeros(0), 0)
        f.solve(np.zeros(0))
        capsule = sys.modules["_ndarray_borrows"]._API
        get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
        get_pointer.restype = ctypes.c_void_p
        get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        address = get_pointer(capsule, b"_ndarray_borrows._API")
        self.api = _RegistryApi.from_address(address)

    def acquire(self, array, writable):
        return self.api.acquire(self.api.state, array, 1 if writable else 0)

    def release(self, token):
        self.api.release(self.api.state, token)


@pytest.fixture(scope="session")
def registry():
    return Registry()


def laplacian_csr(n_vertices, edges, extra_diagonal=None):
    """CSR arrays (uint32, uint32, float64) of the graph Laplacian of weighted edges
    (i, j, w), plus an optional extra diagonal, with sorted columns."""
    dense = np.zeros((n_vertices, n_vertices))
    for i, j, w in edges:
        dense[i, j] -= w
        dense[j, i] -= w
        dense[i, i] += w
        dense[j, j] += w
    if extra_diagonal is not None:
        dense += np.diag(extra_diagonal)
    return dense_to_csr(dense)


def dense_to_csr(dense):
    row_ptrs = [0]
    cols = []
    values = []
    for i in range(dense.shape[0]):
        for j in range(dense.shape[1]):
            if dense[i, j] != 0.0:
                cols.append(j)
                values.append(dense[i, j])
        row_ptrs.append(len(cols))
    return (np.array(row_ptrs, dtype=np.uint32), np.array(cols, dtype=np.uint32),
            np.array(values, dtype=np.float64))


class CsrLike:
    """The four attributes factorize reads, and nothing else."""

    def __init__(self, indptr, indices, data, shape):
        self.indptr = indptr
        self.indices = indices
        self.data = data
        self.shape = shape


# A 6-vertex ring Laplacian with excess 1 at vertex 0: one grounded block, six edges.
RING = sp.csr_array(
    sp.diags_array([-np.ones(5), -np.ones(5)], offsets=[-1, 1]).tolil()
    + sp.csr_array(([-1.0, -1.0], ([0, 5], [5, 0])), shape=(6, 6))
    + sp.diags_array(np.r_[3.0, 2 * np.ones(5)])
)


@pytest.fixture
def ring_file(tmp_path):
    """RING in a Matrix Market file (symmetric: the lower triangle stored), in a fresh folder."""
    path = tmp_path / "ring.mtx"
    scipy.io.mmwrite(path, RING, symmetry="symmetric")
    return path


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


def repeated_members(compress, *parts):
    """Compressed data of `parts`, each a (bytes, count) pair compressed once by `compress`
    (gzip.compress, bz2.compress) and repeated `count` times as streams of their own, which the
    decompressors read one after the other: gigabytes in a few megabytes, made in milliseconds."""
    return b"".join(compress(data) * count for data, count in parts)
