"""The generated problems of the tool and the benchmark, and the KIND:SIZE notation."""

import numpy as np
import pytest

from morvane import problems


@pytest.mark.parametrize(
    ("kind", "size", "n", "singular"),
    [
        ("grid2d", 100, 100, False),
        ("grid3d", 120, 125, False),
        ("regular", 50, 50, True),
        ("contrast", 100, 100, False),
        ("mesh", 1000, 1102, False),
    ],
)
def test_problems_are_sddm_of_the_requested_size(kind, size, n, singular):
    if kind == "mesh":
        pytest.importorskip("pyamg")
    p = problems.make(kind, size, seed=5)
    A = p.A
    assert A.shape == (n, n) and p.b.shape == (n,)
    assert (A != A.T).nnz == 0
    d = A.diagonal()
    off = A.copy()
    off.setdiag(0)
    assert off.max() <= 0
    excess = A.sum(axis=1)
    # Row sums are exact zeros up to rounding of the row's largest entry.
    tol = 8 * np.finfo(float).eps * d
    assert (excess >= -tol).all()
    assert (excess > tol).any() != singular
    assert abs(p.b.sum()) <= 1e-12 * np.abs(p.b).sum() if singular else p.b.any()


def test_regular_graph_has_weighted_degree_eight():
    A = problems.make("regular", 200, seed=1).A
    assert np.array_equal(A.diagonal(), np.full(200, 8.0))


def test_contrast_weights_span_twelve_orders():
    A = problems.make("contrast", 10_000, seed=2).A
    weights = -A.data[A.data < 0]
    assert weights.min() < 1e-5 and weights.max() > 1e5


def test_same_seed_same_problem():
    first, second = problems.make("contrast", 400, seed=3), problems.make("contrast", 400, seed=3)
    assert np.array_equal(first.A.data, second.A.data) and np.array_equal(first.b, second.b)


@pytest.mark.parametrize(
    ("text", "expected"),
    [("grid2d:1M", ("grid2d", 1_000_000)), ("grid3d:2.5k", ("grid3d", 2_500)), ("regular:7", ("regular", 7))],
)
def test_parse_generate(text, expected):
    assert problems.parse_generate(text) == expected


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("grid:9", "unknown problem kind 'grid'; expected one of grid2d, grid3d, regular, powerlaw, contrast, mesh"),
        ("grid2d", "expected KIND:SIZE such as grid2d:1M or regular:50000, got 'grid2d'"),
        ("grid2d:1G", "expected KIND:SIZE such as grid2d:1M or regular:50000, got 'grid2d:1G'"),
        ("grid2d:-4", "expected KIND:SIZE such as grid2d:1M or regular:50000, got 'grid2d:-4'"),
        ("grid2d:0.1", "problem size must be at least 1, got 'grid2d:0.1'"),
    ],
)
def test_parse_generate_errors(text, message):
    with pytest.raises(ValueError) as excinfo:
        problems.parse_generate(text)
    assert str(excinfo.value) == message
