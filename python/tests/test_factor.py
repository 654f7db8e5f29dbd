"""The Python Factor: attributes, and the checks of solve, matvec, rmatvec and solve_into
in their order."""

import gc
import sys

import numpy as np
import pytest

from _morvane import Backend, Config, factorize_raw

from conftest import assert_error, laplacian_csr

APPROXIMATE = Config(backend=Backend.Approximate())


def make(n, edges, extra=None, config=None):
    return factorize_raw(*laplacian_csr(n, edges, extra), n, config)


@pytest.fixture(scope="module")
def laplacian():
    """Path 0 - 1 - 2: a singular Laplacian, no ground vertex (n = N = 3)."""
    return make(3, [(0, 1, 1.0), (1, 2, 2.0)])


@pytest.fixture(scope="module")
def grounded():
    """The same path with diagonal excess on vertex 0: n = N + 1 = 4."""
    return make(3, [(0, 1, 1.0), (1, 2, 2.0)], [0.5, 0.0, 0.0])


@pytest.fixture(scope="module")
def empty():
    return factorize_raw(np.zeros(1, np.uint32), np.zeros(0, np.uint32), np.zeros(0), 0)


@pytest.mark.parametrize(("name", "n", "shape", "n_steps"), [
    ("laplacian", 3, (3, 3), 2),
    ("grounded", 4, (3, 3), 3),
    ("empty", 0, (0, 0), 0),
])
def test_attributes(request, name, n, shape, n_steps):
    factor = request.getfixturevalue(name)
    assert factor.n == n
    assert factor.shape == shape
    assert factor.n_steps == n_steps
    assert factor.dtype is np.float64
    assert factor.fallbacks == []
    assert factor.fallbacks is not factor.fallbacks
    for attribute in ["n", "n_steps", "fallbacks", "shape", "dtype", "new_name"]:
        with pytest.raises(AttributeError):
            setattr(factor, attribute, 1)


@pytest.mark.parametrize(("n", "edges", "extra", "blocks"), [
    (5, [(0, 1, 1.0), (1, 2, 1.0), (3, 4, 1.0)], None, 2),    # identity block order
    (3, [(0, 2, 1.0)], None, 2),                              # permutation [0, 2, 1]
    (4, [(0, 1, 1.0), (2, 3, 1.0)], [1.0, 0, 0, 0], 2),       # grounded block and a Laplacian
    (4, [], [1.0, 2.0, 3.0, 4.0], 1),                         # diagonal: all on the ground
    (3, [], None, 3),                                         # isolated vertices
])
def test_step_count_is_n_minus_blocks(n, edges, extra, blocks):
    for config in (None, APPROXIMATE):
        factor = make(n, edges, extra, config)
        assert factor.n_steps == factor.n - blocks


def test_dtype_lookup_errors_propagate(laplacian, monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    with pytest.raises(ImportError):
        laplacian.dtype


METHODS = ["solve", "matvec", "rmatvec"]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(("b", "exc_type", "text", "noted"), [
    (np.ones(3, np.float32), TypeError, "'ndarray' object is not an instance of 'ndarray'", True),
    (np.ones((3, 1)), TypeError, "'ndarray' object is not an instance of 'ndarray'", True),
    (np.ones(3).astype(">f8"), TypeError, "'ndarray' object is not an instance of 'ndarray'",
     True),
    ([1.0, 2.0, 3.0], TypeError, "'list' object is not an instance of 'ndarray'", True),
    (None, TypeError, "'None' is not an instance of 'ndarray'", True),
    (np.ones(6)[::2], ValueError, "b must be contiguous", False),
    (np.ones(4), ValueError, "rhs length 4 exceeds original matrix dimension 3", False),
])
def test_solve_errors(laplacian, method, b, exc_type, text, noted):
    name = "b" if method == "solve" else "x"
    with pytest.raises(exc_type) as excinfo:
        getattr(laplacian, method)(b)
    assert_error(excinfo, exc_type, text, f"while processing '{name}'" if noted else None)


@pytest.mark.parametrize("name", ["laplacian", "grounded"])
def test_solve_results(request, name):
    factor = request.getfixturevalue(name)
    b = np.array([1.0, -3.0, 2.0])
    first = factor.solve(b)
    assert first.dtype == np.float64 and first.shape == (3,)
    assert first.flags.writeable and first.flags.c_contiguous
    assert first.base is not None  # the buffer belongs to the base object
    for method in METHODS:
        again = getattr(factor, method)(b)
        assert again is not first
        assert np.array_equal(again.view(np.uint64), first.view(np.uint64))
    first[:] = 0.0  # a fresh array each time: writing one leaves the others alone
    assert not np.array_equal(factor.solve(b), first)
    assert np.array_equal(b, [1.0, -3.0, 2.0])


@pytest.mark.parametrize("name", ["laplacian", "grounded"])
def test_short_rhs_is_padded_with_zeros(request, name):
    factor = request.getfixturevalue(name)
    assert np.array_equal(factor.solve(np.array([1.0, 2.0])),
                          factor.solve(np.array([1.0, 2.0, 0.0])))
    assert np.array_equal(factor.solve(np.zeros(0)), np.zeros(3))
    assert np.array_equal(factor.solve(np.ones(6)[::2][:0]), np.zeros(3))


def test_empty_factor(empty):
    assert factor_solve_is_empty(empty)
    with pytest.raises(ValueError) as excinfo:
        empty.solve(np.ones(1))
    assert_error(excinfo, ValueError, "rhs length 1 exceeds original matrix dimension 0")
    out = np.full(2, 5.0)
    empty.solve_into(np.zeros(0), out)
    assert np.array_equal(out, [5.0, 5.0])


def factor_solve_is_empty(factor):
    result = factor.solve(np.zeros(0))
    return result.shape == (0,) and result.dtype == np.float64


def test_result_outlives_factor():
    factor = make(3, [(0, 1, 1.0), (1, 2, 2.0)], [0.5, 0.0, 0.0])
    references = sys.getrefcount(factor)
    result = factor.solve(np.array([1.0, 2.0, 3.0]))
    assert sys.getrefcount(factor) == references  # the array keeps no link to the factor
    expected = result.copy()
    del factor
    gc.collect()
    assert np.array_equal(result, expected)


# ---- solve_into ------------------------------------------------------------------------

def read_only(array):
    array.setflags(write=False)
    return array


SHARED = np.arange(8.0)

SOLVE_INTO_ERRORS = [
    # conversions: b, then out
    (lambda: ([1.0], np.zeros(3)), TypeError, "'list' object is not an instance of 'ndarray'",
     "b"),
    (lambda: (np.ones(3), np.zeros(3, np.float32)), TypeError,
     "'ndarray' object is not an instance of 'ndarray'", "out"),
    (lambda: (np.ones(3), None), TypeError, "'None' is not an instance of 'ndarray'", "out"),
    (lambda: (np.ones(3), np.zeros((3, 1))), TypeError,
     "'ndarray' object is not an instance of 'ndarray'", "out"),
    # then b's contiguity, out's contiguity, out's length, the overlap, writeability
    (lambda: (np.ones(6)[::2], np.zeros(6)[::2]), ValueError, "b must be contiguous", None),
    (lambda: (np.ones(3), np.zeros(6)[::2]), ValueError, "out must be contiguous", None),
    (lambda: (np.ones(3), np.zeros(4)[::2]), ValueError, "out must be contiguous", None),
    (lambda: (np.ones(3), np.zeros(2)), ValueError,
     "out length 2 is smaller than original matrix dimension 3", None),
    (lambda: (SHARED[:1], SHARED[1:3]), ValueError,
     "out length 2 is smaller than original matrix dimension 3", None),
    (lambda: (SHARED[0:3], SHARED[0:3]), ValueError, "b and out must not overlap", None),
    (lambda: (SHARED[2:5], SHARED[0:3]), ValueError, "b and out must not overlap", None),
    (lambda: (SHARED[0:3], read_only(np.arange(8.0))[2:8]), ValueError,
     "out must be writeable", None),
    (lambda: (np.ones(3), read_only(np.zeros(3))), ValueError, "out must be writeable", None),
    # the core's own check of the right-hand side
    (lambda: (np.ones(4), np.zeros(5)), ValueError,
     "rhs length 4 exceeds original matrix dimension 3", None),
]


@pytest.mark.parametrize("name", ["laplacian", "grounded"])
@pytest.mark.parametrize(("make_args", "exc_type", "text", "noted"), SOLVE_INTO_ERRORS)
def test_solve_into_errors(request, name, make_args, exc_type, text, noted):
    factor = request.getfixturevalue(name)
    b, out = make_args()
    before = out.copy() if isinstance(out, np.ndarray) else None
    with pytest.raises(exc_type) as excinfo:
        factor.solve_into(b, out)
    assert_error(excinfo, exc_type, text, f"while processing '{noted}'" if noted else None)
    if before is not None:
        assert np.array_equal(out, before)  # unchanged on failure


@pytest.mark.parametrize("name", ["laplacian", "grounded"])
@pytest.mark.parametrize("length", [3, 4, 6])
def test_solve_into_writes_only_the_first_n_entries(request, name, length):
    factor = request.getfixturevalue(name)
    b = np.array([1.0, -3.0, 2.0])
    out = np.full(length, 42.0)
    assert factor.solve_into(b, out) is None
    assert np.array_equal(out[:3].view(np.uint64), factor.solve(b).view(np.uint64))
    assert np.array_equal(out[3:], np.full(length - 3, 42.0))


def test_solve_into_disjoint_views_of_one_buffer(laplacian):
    buffer = np.array([1.0, -3.0, 2.0, 7.0, 7.0, 7.0])
    laplacian.solve_into(buffer[:3], buffer[3:])
    assert np.array_equal(buffer[3:], laplacian.solve(np.array([1.0, -3.0, 2.0])))

