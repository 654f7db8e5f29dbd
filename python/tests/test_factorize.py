"""factorize and factorize_raw: every conversion and check, in its order, and the errors of
validation and ingestion as they reach Python."""

import collections

import numpy as np
import pytest

from _morvane import Backend, Config, factorize, factorize_raw

from conftest import CsrLike, assert_error, laplacian_csr

# Path 0 - 1 - 2 with an extra diagonal on vertex 0: one grounded block.
ROW_PTRS, COLS, VALUES = laplacian_csr(3, [(0, 1, 1.0), (1, 2, 2.0)], [0.5, 0.0, 0.0])


def matrix(indptr=ROW_PTRS, indices=COLS, data=VALUES, shape=(3, 3)):
    return CsrLike(indptr, indices, data, shape)


def solution_bits(factor, n=3):
    return factor.solve(np.arange(1.0, n + 1)).view(np.uint64)


# ---- factorize -------------------------------------------------------------------------

class Recording:
    """Records the attributes read, in order."""

    def __init__(self, shape=(3, 3)):
        self.log = []
        self._values = {"indptr": ROW_PTRS, "indices": COLS, "data": VALUES, "shape": shape}

    def __getattr__(self, name):
        self.log.append(name)
        return self._values[name]


def test_reads_the_four_attributes_in_order():
    m = Recording()
    factorize(m)
    assert m.log == ["indptr", "indices", "data", "shape"]


def test_config_is_checked_before_the_matrix_is_looked_at():
    m = Recording()
    with pytest.raises(TypeError) as excinfo:
        factorize(m, config=5)
    assert_error(excinfo, TypeError, "'int' object is not an instance of 'Config'",
                 "while processing 'config'")
    assert m.log == []


def test_square_check_comes_before_array_conversion():
    m = Recording(shape=(3, 4))
    m._values["indptr"] = "not an array"
    with pytest.raises(ValueError) as excinfo:
        factorize(m)
    assert_error(excinfo, ValueError, "matrix must be square")


class Missing:
    indptr = ROW_PTRS
    indices = COLS


def test_missing_attribute_passes_unchanged():
    with pytest.raises(AttributeError) as excinfo:
        factorize(Missing())
    assert "'data'" in str(excinfo.value)
    assert getattr(excinfo.value, "__notes__", None) is None


Shape = collections.namedtuple("Shape", "rows cols")


@pytest.mark.parametrize(("m", "exc_type", "text"), [
    # shape
    (matrix(shape=[3, 3]), TypeError, "'list' object is not an instance of 'tuple'"),
    (matrix(shape=None), TypeError, "'None' is not an instance of 'tuple'"),
    (matrix(shape=(3, 3, 1)), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (matrix(shape=(3,)), ValueError, "expected tuple of length 2, but got tuple of length 1"),
    (matrix(shape=(-1, 3)), OverflowError, "can't convert negative int to unsigned"),
    (matrix(shape=(3, 2**64)), OverflowError, "int too big to convert"),
    (matrix(shape=(3.0, 3)), TypeError, "'float' object cannot be interpreted as an integer"),
    (matrix(shape=(3, 4)), ValueError, "matrix must be square"),
    (matrix(shape=(2**32, 2**32)), ValueError, "matrix dimension exceeds u32::MAX"),
    # dimensions of the arrays, in the order indptr, indices, data
    (matrix(indptr=np.zeros((2, 2), np.int64)), ValueError, "indptr must be a 1-D array"),
    (matrix(indptr=np.int64(0)), ValueError, "indptr must be a 1-D array"),
    (matrix(indices=[[0, 1]]), ValueError, "indices must be a 1-D array"),
    (matrix(data=np.float64(1.0)), ValueError, "data must be a 1-D array"),
    (matrix(indptr=np.zeros((2, 2)), indices=np.zeros((2, 2))), ValueError,
     "indptr must be a 1-D array"),
    # element kinds
    (matrix(indptr=ROW_PTRS.astype(np.float64)), ValueError, "indptr must have an integer dtype"),
    (matrix(indptr=ROW_PTRS.astype(bool)), ValueError, "indptr must have an integer dtype"),
    (matrix(indices=COLS.astype(str)), ValueError, "indices must have an integer dtype"),
    (matrix(indices=COLS.astype(object)), ValueError, "indices must have an integer dtype"),
    (matrix(data=VALUES.astype(bool)), ValueError,
     "data must have an integer or floating-point dtype"),
    (matrix(data=VALUES.astype(complex)), ValueError,
     "data must have an integer or floating-point dtype"),
    (matrix(data=VALUES.astype(str)), ValueError,
     "data must have an integer or floating-point dtype"),
    # index ranges: the minimum first, then the maximum
    (matrix(indptr=np.array([0, -1, 5, 7], np.int64)), ValueError, "indptr must be non-negative"),
    (matrix(indptr=np.array([0, 2**32, 5, 7], np.int64)), ValueError, "indptr exceeds u32::MAX"),
    (matrix(indptr=np.array([-1, 2**32, 5, 7], np.int64)), ValueError,
     "indptr must be non-negative"),
    (matrix(indptr=np.array([0, 2, 5, 2**63], np.uint64)), ValueError, "indptr exceeds u32::MAX"),
    (matrix(indptr=np.array([0, 2, 5, 2**64 - 1], np.uint64)), ValueError,
     "indptr exceeds u32::MAX"),
    (matrix(indptr=np.array([0, 2, 5, -7], np.int8)), ValueError, "indptr must be non-negative"),
    (matrix(indices=np.array([0, 1, 0, 1, 2, 1, -2], np.int32)), ValueError,
     "indices must be non-negative"),
    (matrix(indices=np.array([0, 1, 0, 1, 2, 1, 2**32], np.int64)), ValueError,
     "indices exceeds u32::MAX"),
    (matrix(indices=np.array([0, 1, 0, 1, 2, 1, 2**63], np.uint64)), ValueError,
     "indices exceeds u32::MAX"),
    # in range for this check, then refused by the CSR validation
    (matrix(indptr=np.array([0, 2, 5, 2**32 - 1], np.int64)), ValueError,
     "invalid CSR matrix: row_ptrs[n] must equal nnz (4294967295 != 7)"),
    # an empty index array skips the range check; a list without elements is float64
    (matrix(indices=np.array([], np.int64), data=[]), ValueError,
     "invalid CSR matrix: row_ptrs[n] must equal nnz (7 != 0)"),
    (matrix(indices=[], data=[]), ValueError, "indices must have an integer dtype"),
    (matrix(indptr=[1, 2, 5, 7]), ValueError, "invalid CSR matrix: row_ptrs[0] must be 0 (got 1)"),
    (matrix(indptr=[0, 2, 5]), ValueError,
     "invalid CSR matrix: row_ptrs length != n + 1 (expected 4, got 3)"),
])
def test_factorize_errors(m, exc_type, text):
    with pytest.raises(exc_type) as excinfo:
        factorize(m)
    assert_error(excinfo, exc_type, text)


def test_numpy_conversion_errors_pass_unchanged():
    ragged = [[0, 1], [2]]
    with pytest.raises(ValueError) as excinfo:
        factorize(matrix(indptr=ragged))
    assert "inhomogeneous" in str(excinfo.value)


@pytest.mark.parametrize("m", [
    matrix(indptr=ROW_PTRS.tolist(), indices=COLS.tolist(), data=VALUES.tolist()),
    matrix(indptr=ROW_PTRS.astype(np.int64), indices=COLS.astype(np.uint8),
           data=VALUES.astype(np.float32)),
    matrix(indptr=ROW_PTRS.astype(np.uint64), indices=COLS.astype(np.int16),
           data=(VALUES * 2).astype(np.int64) / 2),
    matrix(data=np.ascontiguousarray(np.repeat(VALUES, 2)[::2])),
    matrix(shape=Shape(3, 3)),
    matrix(shape=(np.uint32(3), np.int64(3))),
])
def test_accepted_inputs_give_the_same_factor(m):
    assert np.array_equal(solution_bits(factorize(m)), solution_bits(factorize(matrix())))


def test_config_none_and_default_config_give_the_same_factor():
    m = matrix()
    reference = solution_bits(factorize(m))
    assert np.array_equal(solution_bits(factorize(m, Config())), reference)
    assert np.array_equal(solution_bits(factorize(m, config=None)), reference)


def test_factorize_leaves_the_callers_arrays_alone():
    indptr, indices, data = ROW_PTRS.astype(np.int64), COLS.copy(), VALUES.copy()
    before = [a.copy() for a in (indptr, indices, data)]
    factorize(matrix(indptr, indices, data))
    for a, b in zip((indptr, indices, data), before):
        assert a.dtype == b.dtype and np.array_equal(a, b)


# ---- factorize_raw ---------------------------------------------------------------------

U32 = np.uint32


@pytest.mark.parametrize(("args", "kwargs", "exc_type", "text", "name"), [
    (([0], COLS, VALUES, 3), {}, TypeError, "'list' object is not an instance of 'ndarray'",
     "row_ptrs"),
    ((None, COLS, VALUES, 3), {}, TypeError, "'None' is not an instance of 'ndarray'", "row_ptrs"),
    ((ROW_PTRS.astype(np.int32), COLS, VALUES, 3), {}, TypeError,
     "'ndarray' object is not an instance of 'ndarray'", "row_ptrs"),
    ((ROW_PTRS.astype(np.int64), COLS, VALUES, 3), {}, TypeError,
     "'ndarray' object is not an instance of 'ndarray'", "row_ptrs"),
    ((ROW_PTRS.reshape(1, 4), COLS, VALUES, 3), {}, TypeError,
     "'ndarray' object is not an instance of 'ndarray'", "row_ptrs"),
    ((ROW_PTRS.astype(">u4"), COLS, VALUES, 3), {}, TypeError,
     "'ndarray' object is not an instance of 'ndarray'", "row_ptrs"),
    ((ROW_PTRS, COLS.astype(np.uint64), VALUES, 3), {}, TypeError,
     "'ndarray' object is not an instance of 'ndarray'", "col_indices"),
    ((ROW_PTRS, COLS, VALUES.astype(np.float32), 3), {}, TypeError,
     "'ndarray' object is not an instance of 'ndarray'", "values"),
    ((ROW_PTRS, COLS, VALUES.tolist(), 3), {}, TypeError,
     "'list' object is not an instance of 'ndarray'", "values"),
    ((ROW_PTRS, COLS, VALUES, -1), {}, OverflowError,
     "out of range integral type conversion attempted", "n"),
    ((ROW_PTRS, COLS, VALUES, 2**32), {}, OverflowError,
     "out of range integral type conversion attempted", "n"),
    ((ROW_PTRS, COLS, VALUES, 2**64), {}, OverflowError,
     "Python int too large to convert to C long", "n"),
    ((ROW_PTRS, COLS, VALUES, 3.0), {}, TypeError,
     "'float' object cannot be interpreted as an integer", "n"),
    ((ROW_PTRS, COLS, VALUES, 3), {"config": Backend.Approximate()}, TypeError,
     "'Backend.Approximate' object is not an instance of 'Config'", "config"),
    # conversions in parameter order: the first failure is raised
    (([0], [0], [0.0], -1), {"config": 5}, TypeError,
     "'list' object is not an instance of 'ndarray'", "row_ptrs"),
    ((ROW_PTRS, COLS, [0.0], -1), {"config": 5}, TypeError,
     "'list' object is not an instance of 'ndarray'", "values"),
    ((ROW_PTRS, COLS, VALUES, -1), {"config": 5}, OverflowError,
     "out of range integral type conversion attempted", "n"),
    # conversions come before the contiguity checks
    ((np.repeat(ROW_PTRS, 2)[::2], COLS, VALUES, 3), {"config": 5}, TypeError,
     "'int' object is not an instance of 'Config'", "config"),
])
def test_factorize_raw_conversion_errors(args, kwargs, exc_type, text, name):
    with pytest.raises(exc_type) as excinfo:
        factorize_raw(*args, **kwargs)
    assert_error(excinfo, exc_type, text, f"while processing '{name}'")


def misaligned(array):
    raw = np.zeros(array.nbytes + 1, np.uint8)
    view = raw[1:].view(array.dtype)
    view[:] = array
    return view


@pytest.mark.parametrize(("args", "text"), [
    ((np.repeat(ROW_PTRS, 2)[::2], COLS, VALUES, 3), "row_ptrs must be contiguous"),
    ((ROW_PTRS, np.repeat(COLS, 2)[::2], VALUES, 3), "col_indices must be contiguous"),
    ((ROW_PTRS, COLS, np.repeat(VALUES, 2)[::2], 3), "values must be contiguous"),
    ((ROW_PTRS, COLS, VALUES[::-1], 3), "values must be contiguous"),
    ((ROW_PTRS, COLS, misaligned(VALUES), 3), "values must be contiguous"),
    ((misaligned(ROW_PTRS), COLS, np.repeat(VALUES, 2)[::2], 3), "row_ptrs must be contiguous"),
    # validation follows: the structural errors of the CSR view
    ((np.array([1, 2, 5, 7], U32), COLS, VALUES, 3),
     "invalid CSR matrix: row_ptrs[0] must be 0 (got 1)"),
    ((np.array([], U32), np.array([], U32), np.array([]), 0),
     "invalid CSR matrix: row_ptrs length != n + 1 (expected 1, got 0)"),
    ((ROW_PTRS, COLS, VALUES[:-1], 3),
     "invalid CSR matrix: col_indices and values have different lengths (7 != 6)"),
    ((np.array([0, 3, 2, 3], U32), np.array([0, 1, 2], U32), np.array([1.0, 0, 0]), 3),
     "invalid CSR matrix: row_ptrs is not non-decreasing at row 1: 3 > 2"),
    ((np.array([0, 1], U32), np.array([1], U32), np.array([1.0]), 1),
     "invalid CSR matrix: column index out of bounds at position 0: 1 >= 1"),
])
def test_factorize_raw_check_errors(args, text):
    with pytest.raises(ValueError) as excinfo:
        factorize_raw(*args)
    assert_error(excinfo, ValueError, text)


class Subclass(np.ndarray):
    pass


def test_factorize_raw_accepts_subclasses_and_empty_strided_arrays():
    reference = solution_bits(factorize_raw(ROW_PTRS, COLS, VALUES, 3))
    assert np.array_equal(
        solution_bits(factorize_raw(ROW_PTRS.view(Subclass), COLS, VALUES.view(Subclass), 3)),
        reference)
    empty = factorize_raw(np.zeros(1, U32), np.zeros(4, U32)[::2][:0], np.zeros(4)[::2][:0], 0)
    assert empty.n == 0


def test_factorize_raw_reads_in_place_and_keeps_nothing(registry):
    row_ptrs, cols, values = ROW_PTRS.copy(), COLS.copy(), VALUES.copy()
    row_ptrs.setflags(write=False)  # a read-only array is enough
    f = factorize_raw(row_ptrs, cols, values, 3)
    assert np.array_equal(cols, COLS) and np.array_equal(values, VALUES)
    # no borrow outlives the call: the caller may write again
    for array in (cols, values):
        token = registry.acquire(array, True)
        assert token >= 1
        registry.release(token)
    values[:] = 0.0
    assert f.n == 4


def test_factorize_and_factorize_raw_agree():
    assert np.array_equal(solution_bits(factorize_raw(ROW_PTRS, COLS, VALUES, 3)),
                          solution_bits(factorize(matrix())))


# ---- Validation and ingestion errors ---------------------------------------------------

@pytest.mark.parametrize(("dense", "text"), [
    ([[1.0, 1.0], [1.0, 1.0]],
     "off-diagonal (0, 1) is positive; morvane requires SDDM/Laplacian input (off-diagonals "
     "must be <= 0)"),
    ([[1.0, -1.0], [-0.5, 1.0]], "matrix is not symmetric at (0, 1) and (1, 0)"),
    ([[1.0, -2.0], [-2.0, 2.0]],
     "row 0 is not diagonally dominant; morvane requires SDDM/Laplacian input"),
    ([[-1.0]], "row 0 is not diagonally dominant; morvane requires SDDM/Laplacian input"),
    ([[2.0, -1.0, 0.0], [-1.0, 2.0, -1.0], [0.0, -1.0, np.inf]],
     "matrix value at CSR position 6 is not finite"),
])
def test_ingestion_errors(dense, text):
    dense = np.array(dense)
    rows, cols = np.nonzero(dense)
    row_ptrs = np.searchsorted(rows, np.arange(dense.shape[0] + 1)).astype(U32)
    args = (row_ptrs, cols.astype(U32), dense[rows, cols], dense.shape[0])
    for call in (lambda: factorize_raw(*args),
                 lambda: factorize(CsrLike(args[0], args[1], args[2], dense.shape))):
        with pytest.raises(ValueError) as excinfo:
            call()
        assert_error(excinfo, ValueError, text)


def test_non_finite_value_position():
    # row 0 stores (0,0), (0,1); row 1 stores (1,0), then a NaN at position 3
    row_ptrs = np.array([0, 2, 4], U32)
    cols = np.array([0, 1, 0, 1], U32)
    values = np.array([1.0, -1.0, -1.0, np.nan])
    with pytest.raises(ValueError) as excinfo:
        factorize_raw(row_ptrs, cols, values, 2)
    assert_error(excinfo, ValueError, "matrix value at CSR position 3 is not finite")
