"""Random garbage for every argument of every entry point, constructor and method: each call
either succeeds or raises one of the documented exception types, never the internal-error
type, never anything else, and leaves no array borrowed behind."""

import warnings

import numpy as np
import scipy.sparse
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from _morvane import (Backend, Config, DenseFailure, ExactFailure, Factor, Fallback, factorize,
                      factorize_raw)

from conftest import CsrLike, laplacian_csr

EXAMPLES = settings(max_examples=150, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

DOCUMENTED = (TypeError, ValueError, OverflowError, BufferError, AttributeError, MemoryError)

ROW_PTRS, COLS, VALUES = laplacian_csr(6, [(0, 1, 1.0), (1, 2, 2.0), (3, 4, 0.5)],
                                       [1.0, 0, 0, 0, 0, 0])
GROUNDED = factorize_raw(ROW_PTRS, COLS, VALUES, 6)
SINGULAR = factorize_raw(*laplacian_csr(3, [(0, 2, 1.0)]), 3)
B = np.linspace(-1.0, 1.0, 6)
OUT = np.zeros(8)

DTYPES = st.sampled_from([
    np.uint8, np.uint16, np.uint32, np.uint64, np.int8, np.int32, np.int64, np.float16,
    np.float32, np.float64, np.complex128, np.bool_, ">f8", ">u4", "<M8[s]", "<m8[s]", "U3",
    "S2", object,
])


@st.composite
def ndarrays(draw):
    """Arrays of any dtype and up to two dimensions, sometimes a strided or reversed view or an
    unaligned one, sometimes read-only."""
    array = draw(hnp.arrays(DTYPES, hnp.array_shapes(min_dims=0, max_dims=2, min_side=0,
                                                     max_side=7)))
    if array.ndim == 1 and draw(st.booleans()):
        array = array[::draw(st.sampled_from([2, -1, -2]))]
    if array.ndim == 1 and array.dtype.kind in "uif" and draw(st.booleans()):
        # The same values one byte into a buffer: aligned for no element type but bytes.
        buffer = bytearray(array.nbytes + 1)
        unaligned = np.frombuffer(buffer, array.dtype, len(array), offset=1)
        unaligned[:] = array
        array = unaligned
    if draw(st.booleans()):
        array.setflags(write=False)
    return array


# Index-like and value-like arrays that pass the type checks, so that the structural and
# numerical checks behind them are reached.
UINT32 = hnp.arrays(np.uint32, st.integers(0, 12), elements=st.integers(0, 12))
FLOAT64 = hnp.arrays(np.float64, st.integers(0, 12),
                     elements=st.floats(allow_nan=True, allow_infinity=True, width=64))

SAFE_CONFIGS = st.one_of(
    st.none(),
    # Splits stay small: the degree queue of a block holds 2 c split buckets.
    st.builds(Config, seed=st.integers(0, 2**64 - 1), split=st.one_of(st.none(),
                                                                      st.integers(0, 64)),
              backend=st.one_of(st.none(), st.just(Backend.Approximate()),
                                st.builds(Backend.ExactBelow, st.integers(0, 2**64 - 1),
                                          st.sampled_from([ExactFailure.Error,
                                                           ExactFailure.FallBackToApproximate])))))

VALUES_OF_OURS = st.sampled_from([
    ExactFailure.Error, ExactFailure.FallBackToApproximate, DenseFailure.Unknown,
    DenseFailure.NonFinitePivot, Backend.Approximate(), Backend.ExactBelow(3, ExactFailure.Error),
    Fallback.Other("x"), Fallback.WillNotFit(2), Fallback.InvalidPivot(1, DenseFailure.Unknown),
    GROUNDED, Config(), Config, Backend, Factor, Fallback,
])

SCALARS = st.one_of(
    st.none(), st.booleans(), st.integers(-2**70, 2**70), st.floats(),
    st.text(max_size=4), st.binary(max_size=4), st.complex_numbers(), st.just(object()),
    VALUES_OF_OURS, st.sampled_from([np.uint32(5), np.int64(-1), np.float64(2.0), np.bool_(1)]))

GARBAGE = st.recursive(
    st.one_of(SCALARS, ndarrays(), UINT32, FLOAT64, SAFE_CONFIGS),
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.tuples(inner, inner),
                            st.dictionaries(st.text(max_size=3), inner, max_size=2)),
    max_leaves=6)


@st.composite
def matrices(draw):
    """Objects offered to factorize: garbage, sparse matrices of every SciPy format, and CSR
    look-alikes whose four attributes are each valid or garbage."""
    kind = draw(st.integers(0, 3))
    if kind == 0:
        return draw(GARBAGE)
    if kind == 1:
        n = draw(st.integers(0, 6))
        dense = draw(hnp.arrays(np.float64, (n, n), elements=st.sampled_from([0.0, -1.0, 2.0])))
        fmt = draw(st.sampled_from(["csr", "csc", "coo", "bsr", "dok", "lil", "dia"]))
        return scipy.sparse.csr_matrix(dense).asformat(fmt)
    parts = [ROW_PTRS.astype(np.int64), COLS, VALUES, (6, 6)]
    for k in range(4):
        if draw(st.integers(0, 2)) == 0:
            parts[k] = draw(GARBAGE)
    if kind == 2:
        return CsrLike(*parts)
    return type("Partial", (), dict(zip(["indptr", "indices", "data", "shape"],
                                        draw(st.permutations(parts))[:draw(st.integers(0, 4))])))()


def arguments(names):
    """Positional and keyword arguments for a callable with these parameter names: too few,
    too many, valid keywords, repeated ones and unknown ones, each value garbage."""
    return st.tuples(
        st.lists(GARBAGE, max_size=len(names) + 2),
        st.dictionaries(st.sampled_from(list(names) + ["x", "config", "seed"]), GARBAGE,
                        max_size=2))


def documented_outcome(call):
    """Runs the call; only success or a documented exception type may come out of it."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            call()
        except DOCUMENTED:
            pass
    # Every borrow was released: the output and inputs of a normal solve are free again.
    GROUNDED.solve_into(B, OUT)


ENTRY_POINTS = {
    "factorize": (factorize, ["matrix", "config"]),
    "factorize_raw": (factorize_raw, ["row_ptrs", "col_indices", "values", "n", "config"]),
    "Config": (Config, ["seed", "split", "backend"]),
    "ExactBelow": (Backend.ExactBelow, ["max_dim", "on_failure"]),
    "Approximate": (Backend.Approximate, []),
    "InvalidPivot": (Fallback.InvalidPivot, ["vertex", "failure"]),
    "WillNotFit": (Fallback.WillNotFit, ["dim"]),
    "Other": (Fallback.Other, ["reason"]),
    "solve": (GROUNDED.solve, ["b"]),
    "matvec": (SINGULAR.matvec, ["x"]),
    "rmatvec": (GROUNDED.rmatvec, ["x"]),
    "solve_into": (GROUNDED.solve_into, ["b", "out"]),
    "classes": (Factor, []),
}


@EXAMPLES
@given(st.data(), st.sampled_from(sorted(ENTRY_POINTS)))
def test_any_arguments_give_a_result_or_a_documented_error(data, name):
    # Configs built here are dropped: any split may be made, while every Config that reaches
    # a factorization comes from SAFE_CONFIGS.
    fn, names = ENTRY_POINTS[name]
    args, kwargs = data.draw(arguments(names))
    documented_outcome(lambda: fn(*args, **kwargs))


@EXAMPLES
@given(matrices(), SAFE_CONFIGS)
def test_factorize_of_any_object(matrix, config):
    documented_outcome(lambda: factorize(matrix, config))


@EXAMPLES
@given(st.one_of(UINT32, GARBAGE), st.one_of(UINT32, GARBAGE), st.one_of(FLOAT64, GARBAGE),
       st.one_of(st.integers(0, 13), GARBAGE), SAFE_CONFIGS)
def test_factorize_raw_of_any_arrays(row_ptrs, col_indices, values, n, config):
    documented_outcome(lambda: factorize_raw(row_ptrs, col_indices, values, n, config))


@EXAMPLES
@given(st.sampled_from([GROUNDED, SINGULAR]),
       st.one_of(FLOAT64, ndarrays(), GARBAGE),
       st.one_of(FLOAT64, ndarrays(), GARBAGE, st.sampled_from(["b", "view", "tail"])))
def test_solves_of_any_vectors(f, b, out):
    # out may also be b itself, a view of b's buffer, or a tail of a larger array.
    if isinstance(out, str):
        if out == "b":
            out = b
        elif out == "view" and isinstance(b, np.ndarray) and b.ndim == 1:
            out = b[1:]
        else:
            out = np.zeros(12)[3:]
    for method in (f.solve, f.matvec, f.rmatvec):
        documented_outcome(lambda: method(b))
    documented_outcome(lambda: f.solve_into(b, out))
    documented_outcome(lambda: f.solve_into(out=out, b=b))


COMPARABLE = [ExactFailure.Error, DenseFailure.NonPositivePivot, Backend.Approximate(),
              Backend.ExactBelow(2, ExactFailure.FallBackToApproximate), Fallback.WillNotFit(3),
              Fallback.Other("y"), Fallback.InvalidPivot(0, DenseFailure.NonFinitePivot)]


@EXAMPLES
@given(st.sampled_from(COMPARABLE), GARBAGE,
       st.sampled_from(["==", "!=", "<", "<=", ">", ">="]))
def test_comparisons_with_anything(value, other, op):
    compare = {"==": lambda a, b: a == b, "!=": lambda a, b: a != b, "<": lambda a, b: a < b,
               "<=": lambda a, b: a <= b, ">": lambda a, b: a > b, ">=": lambda a, b: a >= b}[op]
    documented_outcome(lambda: compare(value, other))
    documented_outcome(lambda: compare(other, value))
    documented_outcome(lambda: hash(value))


ATTRIBUTES = ["n", "n_steps", "fallbacks", "shape", "dtype", "seed", "split", "backend",
              "max_dim", "on_failure", "vertex", "failure", "dim", "reason", "__qualname__",
              "__match_args__", "__dict__", "value"]


@EXAMPLES
@given(st.sampled_from(COMPARABLE + [GROUNDED, Config(split=3)]), st.sampled_from(ATTRIBUTES),
       GARBAGE)
def test_attributes_read_and_written(obj, name, value):
    documented_outcome(lambda: getattr(obj, name))
    documented_outcome(lambda: setattr(obj, name, value))
    documented_outcome(lambda: delattr(obj, name))
    documented_outcome(lambda: (repr(obj), str(obj)))
    if isinstance(obj, (ExactFailure, DenseFailure)):
        documented_outcome(lambda: int(obj))
