"""Every entry point and error path, many times over: neither memory (Python's and the
process's) nor the reference counts of the inputs may grow."""

import gc
import sys
import tracemalloc
import warnings

import numpy as np
import pytest

from _morvane import (Backend, Config, DenseFailure, ExactFailure, Fallback, factorize,
                      factorize_raw)

from conftest import CsrLike, laplacian_csr
from test_driver import SINGULAR_BLOCK, dense_to_csr

ROW_PTRS, COLS, VALUES = laplacian_csr(30, [(i, i + 1, 1.0 + i) for i in range(29)],
                                       [1.0] + [0.0] * 29)
FACTOR = factorize_raw(ROW_PTRS, COLS, VALUES, 30)
B = np.linspace(-1.0, 1.0, 30)
OUT = np.zeros(31)
READ_ONLY = np.zeros(30)
READ_ONLY.setflags(write=False)
MATRIX = CsrLike(ROW_PTRS.astype(np.int64), COLS.astype(np.int64), VALUES, (30, 30))
BAD_SHAPE = CsrLike(ROW_PTRS, COLS, VALUES, (30, 31))
BAD_INDEX = CsrLike(np.r_[ROW_PTRS[:-1].astype(np.int64), 2**40], COLS, VALUES, (30, 30))
CONFIG = Config(seed=3, split=2, backend=Backend.Approximate())
ERROR_CONFIG = Config(backend=Backend.ExactBelow(24, ExactFailure.Error))
FALLBACK_ARRAYS = dense_to_csr(SINGULAR_BLOCK)


def expect(exc_type, call):
    try:
        call()
    except exc_type:
        return
    raise AssertionError("no exception")


CALLS = {
    "factorize": lambda: factorize(MATRIX, CONFIG),
    "factorize_raw": lambda: factorize_raw(ROW_PTRS, COLS, VALUES, 30),
    "solve": lambda: FACTOR.solve(B),
    "matvec": lambda: FACTOR.matvec(B),
    "solve_into": lambda: FACTOR.solve_into(B, OUT),
    "attributes": lambda: (FACTOR.n, FACTOR.shape, FACTOR.n_steps, FACTOR.dtype,
                           FACTOR.fallbacks),
    "values": lambda: (Config(1, 2, Backend.ExactBelow(3, ExactFailure.Error)).backend,
                       Fallback.InvalidPivot(1, DenseFailure.Unknown).failure,
                       Fallback.Other("reason").reason, Fallback.WillNotFit(2) == 2,
                       ExactFailure.Error == 1),
    "fallback warning": lambda: factorize_raw(*FALLBACK_ARRAYS, 3),
    "binding error": lambda: expect(TypeError, lambda: factorize_raw(ROW_PTRS, COLS, x=1)),
    "conversion error": lambda: expect(OverflowError, lambda: Config(split=-1)),
    "raw type error": lambda: expect(TypeError, lambda: factorize_raw(ROW_PTRS, COLS, [1.0], 30)),
    "raw contiguity": lambda: expect(ValueError,
                                     lambda: factorize_raw(ROW_PTRS, COLS, VALUES[::-1], 30)),
    "raw csr error": lambda: expect(ValueError, lambda: factorize_raw(ROW_PTRS, COLS, VALUES, 29)),
    "shape error": lambda: expect(ValueError, lambda: factorize(BAD_SHAPE)),
    "range error": lambda: expect(ValueError, lambda: factorize(BAD_INDEX)),
    "exact failure": lambda: expect(ValueError,
                                    lambda: factorize_raw(*FALLBACK_ARRAYS, 3, ERROR_CONFIG)),
    "rhs too long": lambda: expect(ValueError, lambda: FACTOR.solve(OUT)),
    "out read-only": lambda: expect(ValueError, lambda: FACTOR.solve_into(B, READ_ONLY)),
    "overlap": lambda: expect(ValueError, lambda: FACTOR.solve_into(OUT[:30], OUT)),
}

INPUTS = [ROW_PTRS, COLS, VALUES, FACTOR, B, OUT, READ_ONLY, MATRIX, CONFIG, ERROR_CONFIG,
          *FALLBACK_ARRAYS]


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def growth(call, rounds, inputs):
    """Traced and resident growth over `rounds` calls, after a warm-up: the smaller of two
    successive measurements, since a true leak grows in both while an allocator's one-off
    arena or a lazily built cache shows up in only one. Also the reference counts of `inputs`
    after the warm-up and at the end."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(200):
            call()
        gc.collect()
        counts = [sys.getrefcount(obj) for obj in inputs]
        measured = []
        tracemalloc.start()
        try:
            for _ in range(2):
                traced_before = tracemalloc.get_traced_memory()[0]
                resident_before = resident_bytes()
                for _ in range(rounds):
                    call()
                gc.collect()
                measured.append((tracemalloc.get_traced_memory()[0] - traced_before,
                                 resident_bytes() - resident_before))
        finally:
            tracemalloc.stop()
    return (min(m[0] for m in measured), min(m[1] for m in measured), counts,
            [sys.getrefcount(obj) for obj in inputs])


@pytest.mark.parametrize("name", list(CALLS))
def test_repeated_calls_do_not_leak(name):
    traced_growth, resident_growth, before, after = growth(CALLS[name], 10000, INPUTS)
    assert after == before
    assert traced_growth < 64 * 1024
    # One leaked allocation of 64 bytes per call would add 640 kB here.
    assert resident_growth < 512 * 1024
