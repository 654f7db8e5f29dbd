"""The factorization driver: blocks that fall back from exact to approximate elimination,
the RuntimeWarning that announces them, and the exact-failure error."""

import warnings

import numpy as np
import pytest
import scipy.sparse

from _morvane import (Backend, Config, DenseFailure, ExactFailure, Fallback, factorize,
                      factorize_raw)

from conftest import CsrLike, assert_error, dense_to_csr

# A connected block of three vertices that ingestion accepts but whose grounded dense matrix
# is singular. Vertex 1's row sums to -1e-17, which rounds away against its weight-1 edge, so
# it counts as diagonally dominant; the edge of 1e-17 still joins vertex 2. Grounding vertex
# 2 leaves [[1, -1], [-1, 1]], whose second pivot is exactly 0: local vertex 1 fails with a
# non-positive pivot.
SINGULAR_BLOCK = np.array([
    [1.0, -1.0, 0.0],
    [-1.0, 1.0, -1e-17],
    [0.0, -1e-17, 1e-17],
])
PATH = np.array([[1.0, -1.0], [-1.0, 1.0]])  # factors exactly


def embed(n, blocks):
    """An n x n matrix holding each (dense block, its global vertices)."""
    dense = np.zeros((n, n))
    for block, vertices in blocks:
        dense[np.ix_(vertices, vertices)] = block
    return dense


def raw(dense, config=None):
    return factorize_raw(*dense_to_csr(dense), dense.shape[0], config)


def message(descriptions):
    return (f"{len(descriptions)} block(s) routed to exact Cholesky fell back to approximate "
            f"elimination: {', '.join(descriptions)}")


PIVOT = "pivot is zero or negative"


@pytest.mark.parametrize(("dense", "vertices"), [
    (SINGULAR_BLOCK, [1]),
    (embed(6, [(SINGULAR_BLOCK, [0, 1, 2]), (SINGULAR_BLOCK, [3, 4, 5])]), [1, 4]),
    # blocks in order of their smallest vertex; local vertex 1 is global 2 and 3
    (embed(8, [(SINGULAR_BLOCK, [0, 2, 4]), (PATH, [6, 7]), (SINGULAR_BLOCK, [1, 3, 5])]),
     [2, 3]),
])
def test_fallbacks_are_announced_in_block_order(dense, vertices):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        factor = raw(dense)
    assert [type(w.message) for w in caught] == [RuntimeWarning]
    assert str(caught[0].message) == message([f"vertex {v}: {PIVOT}" for v in vertices])
    assert caught[0].filename == __file__  # warned at the caller's line
    assert factor.fallbacks == [Fallback.InvalidPivot(v, DenseFailure.NonPositivePivot)
                                for v in vertices]
    assert factor.fallbacks[0].failure is DenseFailure.NonPositivePivot


@pytest.mark.parametrize("config", [
    Config(backend=Backend.Approximate()),
    Config(backend=Backend.ExactBelow(1, ExactFailure.Error)),  # 3 vertices: 2 variables > 1
    Config(backend=Backend.ExactBelow(0, ExactFailure.Error)),
])
def test_blocks_not_routed_to_the_dense_path_do_not_fall_back(config):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        factor = raw(SINGULAR_BLOCK, config)
    assert factor.fallbacks == []


def test_warning_as_error_discards_the_factor():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning) as excinfo:
            raw(SINGULAR_BLOCK)
    assert str(excinfo.value) == message([f"vertex 1: {PIVOT}"])


def test_failure_of_warn_itself_passes_unchanged(monkeypatch):
    def broken(*args, **kwargs):
        raise KeyError("no warnings today")

    monkeypatch.setattr(warnings, "warn", broken)
    with pytest.raises(KeyError) as excinfo:
        factorize(CsrLike(*dense_to_csr(SINGULAR_BLOCK), (3, 3)))
    assert excinfo.value.args == ("no warnings today",)


def test_warn_receives_message_and_category_only(monkeypatch):
    received = []
    monkeypatch.setattr(warnings, "warn", lambda *args, **kwargs: received.append((args, kwargs)))
    raw(SINGULAR_BLOCK)
    assert received == [((message([f"vertex 1: {PIVOT}"]), RuntimeWarning), {})]


@pytest.mark.parametrize(("dense", "text"), [
    (SINGULAR_BLOCK, f"exact dense Cholesky failed at vertex 1: {PIVOT}"),
    # the first failing block in block order ends the factorization
    (embed(8, [(PATH, [0, 3]), (SINGULAR_BLOCK, [1, 2, 4]), (SINGULAR_BLOCK, [5, 6, 7])]),
     f"exact dense Cholesky failed at vertex 2: {PIVOT}"),
])
def test_exact_failure_error(dense, text):
    config = Config(backend=Backend.ExactBelow(24, ExactFailure.Error))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError) as excinfo:
            raw(dense, config)
    assert_error(excinfo, ValueError, text)


@pytest.mark.parametrize("config", [
    None, Config(backend=Backend.ExactBelow(2**64 - 1, ExactFailure.Error)),
    Config(backend=Backend.Approximate(), split=3, seed=5),
])
def test_empty_matrix(config):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        factor = factorize_raw(np.zeros(1, np.uint32), np.zeros(0, np.uint32), np.zeros(0), 0,
                               config)
    assert (factor.n, factor.n_steps, factor.fallbacks) == (0, 0, [])


def overcommit_refuses_huge_allocations():
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            return f.read().strip() in ("0", "2")
    except OSError:
        return False


def path_laplacian(n):
    ones = np.ones(n - 1)
    diagonal = np.r_[ones, 0.0] + np.r_[0.0, ones]
    matrix = scipy.sparse.diags([-ones, diagonal, -ones], [-1, 0, 1], format="csr")
    return (matrix.indptr.astype(np.uint32), matrix.indices.astype(np.uint32), matrix.data, n)


def address_sanitizer_loaded():
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


@pytest.mark.skipif(not overcommit_refuses_huge_allocations(),
                    reason="a 160 GB allocation might succeed and be touched")
@pytest.mark.skipif(address_sanitizer_loaded(),
                    reason="the address sanitizer ends the process on a refused allocation "
                    "instead of throwing")
def test_dense_factor_that_does_not_fit_falls_back_even_under_error():
    # A path of 200001 vertices routed to the dense path needs 2e10 values (160 GB): the
    # allocation is refused and the block is eliminated approximately.
    n = 200_001
    config = Config(backend=Backend.ExactBelow(2**64 - 1, ExactFailure.Error))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        factor = factorize_raw(*path_laplacian(n), config)
    assert factor.fallbacks == [Fallback.WillNotFit(n - 1)]
    assert [str(w.message) for w in caught] == [
        message([f"{n - 1} variables do not fit in memory"])]
