"""Checks of user input in python/morvane/_input.py: matrices symmetric up to rounding."""

import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from morvane._input import SYMMETRY_RTOL, symmetrized

BIG = np.finfo(np.float64).max


def pair(upper, lower):
    """A 3 x 3 matrix with (0, 1) = upper, (1, 0) = lower (stored even when 0), and an exactly
    mirrored pair (1, 2) = (2, 1)."""
    rows = np.array([0, 0, 1, 1, 1, 2, 2])
    cols = np.array([0, 1, 0, 1, 2, 1, 2])
    data = np.array([4.0, upper, lower, 4.0, -1.5, -1.5, 4.0])
    return sp.csr_array((data, (rows, cols)), shape=(3, 3))


def bits(x):
    return np.float64(x).view(np.uint64)


# Each case: the stored pair, the tolerance, and the value both places must hold afterwards
# (None: the pair is left as it was).
PAIRS = [
    # The pair from a scikit-learn affinity that refused before: one ulp apart.
    pytest.param(2.8447214884951, 2.8447214884951038, SYMMETRY_RTOL, 2.8447214884951, id="one ulp, sklearn"),
    pytest.param(-1.0, -1.0 - 0.5e-10, SYMMETRY_RTOL, -1.0 - 0.25e-10, id="within 1e-10"),
    pytest.param(-1.0, -1.0 - 2e-10, SYMMETRY_RTOL, None, id="beyond 1e-10"),
    pytest.param(2.8447214884951, 2.8447214884951038, 0.0, None, id="rtol 0 demands exact symmetry"),
    pytest.param(-1.0, -1.5, 0.5, -1.25, id="a loose rtol"),
    # a + b overflows here; a + (b - a) / 2 does not.
    pytest.param(-BIG, -BIG * (1 - 1e-15), SYMMETRY_RTOL, -BIG * (1 - 0.5e-15), id="near the largest double"),
    # Opposite signs (only a tolerance of 2 or more allows them): b - a overflows, (a + b) / 2 not.
    pytest.param(BIG, -BIG, 3.0, 0.0, id="opposite signs at the largest double"),
    pytest.param(0.0, 1e-300, SYMMETRY_RTOL, None, id="a stored zero against a tiny value"),
    pytest.param(1e-300, 1e-300 * (1 + 1e-12), SYMMETRY_RTOL, 1e-300 * (1 + 0.5e-12), id="tiny values"),
]


@pytest.mark.parametrize(("upper", "lower", "rtol", "expected"), PAIRS)
def test_pairs_within_the_tolerance_become_their_average(upper, lower, rtol, expected):
    A = pair(upper, lower)
    assert A.nnz == 7
    before = A.data.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no overflow reported on the way
        out = symmetrized(A, rtol)
    assert np.array_equal(A.data.view(np.uint64), before.view(np.uint64))  # never modified
    if expected is None:
        assert out is A
        return
    assert out is not A and type(out) is type(A)
    assert bits(out[0, 1]) == bits(out[1, 0])
    assert out[0, 1] == pytest.approx(expected, rel=1e-15, abs=0)
    assert min(upper, lower) <= out[0, 1] <= max(upper, lower)
    # Everything else keeps its bits.
    untouched = np.ones(A.nnz, dtype=bool)
    untouched[[1, 2]] = False  # (0, 1) and (1, 0)
    assert np.array_equal(out.data[untouched].view(np.uint64), before[untouched].view(np.uint64))


def test_the_average_is_the_same_whichever_triangle_holds_which_value():
    # Further apart than a factor of 2, b - a rounds and a + (b - a) / 2 != b + (a - b) / 2:
    # an average that depended on the order of the two would break the symmetry it restores.
    a, b = 0.2697867137638703, 2.572303829163813
    assert a + (b - a) / 2 != b + (a - b) / 2
    first, second = symmetrized(pair(a, b), 1.0), symmetrized(pair(b, a), 1.0)
    assert bits(first[0, 1]) == bits(first[1, 0]) == bits(second[0, 1]) == bits(second[1, 0])


@pytest.mark.parametrize("cls", [sp.csr_array, sp.csr_matrix])
@pytest.mark.parametrize("rtol", [SYMMETRY_RTOL, 0.0, 1.0])
def test_an_exactly_symmetric_matrix_comes_back_itself(cls, rtol):
    A = cls(sp.random_array((40, 40), density=0.2, random_state=1) + sp.eye_array(40))
    A = cls(A + A.T)
    before = A.data.copy()
    assert symmetrized(A, rtol) is A
    assert np.array_equal(A.data.view(np.uint64), before.view(np.uint64))


def test_entries_without_a_mirror_and_pairs_beyond_the_tolerance_are_left_alone():
    # (0, 2) has no mirror and (2, 3) is far from (3, 2): both stay for the factorization's
    # check to name, while (0, 1) and (1, 0), one ulp apart, are averaged.
    dense = np.array([
        [3.0, -1.0, -1.0, 0.0],
        [np.nextafter(-1.0, 0.0), 3.0, 0.0, 0.0],
        [0.0, 0.0, 3.0, -1.0],
        [0.0, 0.0, -2.0, 3.0],
    ])
    A = sp.csr_array(dense)
    out = symmetrized(A)
    expected = dense.copy()
    expected[0, 1] = expected[1, 0] = out[0, 1]
    assert np.array_equal(out.toarray(), expected)
    assert out[0, 1] in (-1.0, np.nextafter(-1.0, 0.0))
    only_mirrorless = sp.csr_array(np.array([[1.0, 0.5], [0.0, 1.0]]))
    assert symmetrized(only_mirrorless) is only_mirrorless


def test_unsorted_and_duplicate_entries_are_compared_as_the_factorization_reads_them():
    # (0, 1) is stored twice, 0.75 + 0.25 = 1.0, and (1, 0) once, a rounding away from it; the
    # row of 0 lists its columns out of order.
    indptr = np.array([0, 3, 5])
    indices = np.array([1, 0, 1, 0, 1])
    data = np.array([0.75, 2.0, 0.25, np.nextafter(1.0, 2.0), 2.0])
    A = sp.csr_array((data, indices, indptr), shape=(2, 2))
    before = A.data.copy()
    out = symmetrized(A)
    assert np.array_equal(A.data, before) and np.array_equal(A.indices, indices)
    assert out.has_canonical_format
    assert bits(out[0, 1]) == bits(out[1, 0]) and out[0, 1] in (1.0, np.nextafter(1.0, 2.0))
    # Exactly symmetric once duplicates are summed: the input itself comes back.
    data[3] = 1.0
    B = sp.csr_array((data, indices, indptr), shape=(2, 2))
    assert symmetrized(B) is B


def test_a_symmetric_matrix_with_rounding_on_many_pairs():
    rng = np.random.default_rng(2)
    W = sp.random_array((300, 300), density=0.05, random_state=3, format="csr")
    W = sp.csr_array(W + W.T)
    noisy = W.copy()
    noisy.data *= 1 + rng.choice([-1.0, 0.0, 1.0], size=noisy.nnz) * 2.0**-52
    out = symmetrized(noisy)
    assert (out != out.T).nnz == 0
    assert np.allclose(out.data, W.data, rtol=2.0**-51, atol=0)
    assert np.array_equal(out.indices, noisy.indices) and np.array_equal(out.indptr, noisy.indptr)


@pytest.mark.parametrize(
    ("rtol", "error", "text"),
    [
        ("1e-10", TypeError, "symmetry_rtol must be a real number, got str"),
        (True, TypeError, "symmetry_rtol must be a real number, got bool"),
        (None, TypeError, "symmetry_rtol must be a real number, got NoneType"),
        (-1e-10, ValueError, "symmetry_rtol must be finite and non-negative, got -1e-10"),
        (np.inf, ValueError, "symmetry_rtol must be finite and non-negative, got inf"),
        (np.nan, ValueError, "symmetry_rtol must be finite and non-negative, got nan"),
    ],
)
def test_symmetry_rtol_is_checked(rtol, error, text):
    with pytest.raises(error) as excinfo:
        symmetrized(pair(1.0, 1.0), rtol)
    assert str(excinfo.value) == text


def test_the_empty_matrix():
    A = sp.csr_array((0, 0))
    assert symmetrized(A) is A
