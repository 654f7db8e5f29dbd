"""Properties of the factorization on random SDDM and Laplacian matrices: components,
grounded rows, duplicates, unsorted rows, explicit zeros and weights over eighty binary orders
of magnitude. The operator is symmetric, positive semidefinite while rounding cannot flip the
sign of a pivot (and where it can, the package refuses the factor), and annihilates constants
on singular components; the dense path solves
exactly; and a factor depends on nothing but the matrix, the configuration and the seed: not
on the entry point, the storage of the matrix, or what ran before."""

import re
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import morvane
from _morvane import Backend, Config, factorize, factorize_raw

from conftest import CsrLike, bits

EXAMPLES = settings(max_examples=60, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

CONFIGS = st.one_of(
    st.just(None),
    st.builds(Config, seed=st.integers(0, 2**64 - 1), split=st.sampled_from([None, 0, 1, 2, 3]),
              backend=st.sampled_from([None, Backend.Approximate()])))


class Matrix:
    """A valid SDDM matrix: the merged values `dense`, one storage of it (`row_ptrs`,
    `col_indices`, `values`) and what the factor must find in it."""

    def __init__(self, dense, entries, grounded):
        self.dense = dense
        self.n = dense.shape[0]
        self.entries = entries  # per row, (column, value) in storage order
        self.grounded = grounded  # rows whose excess is far above the dominance tolerance
        self.row_ptrs, self.col_indices, self.values = arrays(entries)

    def __repr__(self):
        return f"Matrix(dense={self.dense.tolist()!r}, entries={self.entries!r})"

    def components(self):
        """Lists of vertices: the blocks the factor must form, the one with the ground vertex
        first when there is one (its list then omits the ground vertex itself)."""
        parent = list(range(self.n + 1))

        def find(x):
            while parent[x] != x:
                parent[x] = parent[parent[x]]
                x = parent[x]
            return x

        for i, j in zip(*np.nonzero(self.dense)):
            parent[find(i)] = find(j)
        for i in self.grounded:
            parent[find(i)] = find(self.n)
        groups = {}
        for v in range(self.n):
            groups.setdefault(find(v), []).append(v)
        ground = groups.pop(find(self.n), None)
        return ([ground] if ground is not None else []) + list(groups.values())


def arrays(entries):
    row_ptrs = np.zeros(len(entries) + 1, np.uint32)
    row_ptrs[1:] = np.cumsum([len(row) for row in entries])
    cols = np.array([c for row in entries for c, _ in row], np.uint32)
    values = np.array([v for row in entries for _, v in row], np.float64)
    return row_ptrs, cols, values


@st.composite
def sddm(draw, max_n=24, exponents=(-40, 40), excess_exponents=(-30, 30)):
    """A random SDDM matrix. Edges join vertices of the same drawn component, with weights
    m 2^e, 1 <= m < 2; each row's diagonal cancels its off-diagonals exactly (summed in
    ascending column order from 0.0, the order of ingestion), and grounded rows add an excess
    of 2^e times their magnitude, far above the dominance tolerance, so that validation
    accepts the matrix and grounds the same rows under any storage."""
    n = draw(st.integers(0, max_n))
    labels = draw(st.lists(st.integers(0, 3), min_size=n, max_size=n))
    dense = np.zeros((n, n))
    weight = st.builds(lambda m, e: m * 2.0**e, st.floats(1.0, 2.0), st.integers(*exponents))
    pairs = st.tuples(st.integers(0, max(n - 1, 0)), st.integers(0, max(n - 1, 0)), weight)
    for i, j, w in draw(st.lists(pairs, max_size=3 * n)):
        if i != j and labels[i] == labels[j]:
            dense[i, j] -= w
            dense[j, i] -= w
    grounded = []
    for i in range(n):
        s = 0.0
        for j in range(n):
            if j != i:
                s += dense[i, j]
        dense[i, i] = -s
        if draw(st.booleans()):
            magnitude = -s if s != 0.0 else draw(weight)
            dense[i, i] += magnitude * 2.0 ** draw(st.integers(*excess_exponents))
            grounded.append(i)
    return Matrix(dense, store(draw, dense), grounded)


def store(draw, dense):
    """One storage of `dense`: its nonzeros, some split into two duplicates that merge back
    exactly, explicit zeros where the matrix is zero (or beside a stored value), and each row
    in a drawn order."""
    n = dense.shape[0]
    entries = []
    for i in range(n):
        row = []
        for j in range(n):
            v = dense[i, j]
            if v == 0.0:
                if dense[j, i] == 0.0 and draw(st.integers(0, 15)) == 0:
                    row.append((j, draw(st.sampled_from([0.0, -0.0]))))
                continue
            if draw(st.integers(0, 3)) == 0:
                half = v * 0.5
                row += [(j, v - half), (j, half)]
            else:
                row.append((j, v))
            if draw(st.integers(0, 15)) == 0:
                row.append((j, 0.0))
        if draw(st.booleans()):
            row = draw(st.permutations(row))
        entries.append(row)
    return entries


def factor(matrix, config=None):
    with warnings.catch_warnings():
        # A dense pivot that rounding spoils falls back with a RuntimeWarning; the factor
        # stays valid.
        warnings.simplefilter("ignore", RuntimeWarning)
        return factorize_raw(matrix.row_ptrs, matrix.col_indices, matrix.values, matrix.n,
                             config)


def operator(f, n):
    """The n x n matrix of the factor's operator, column by column."""
    z = np.zeros((n, n))
    for k in range(n):
        e = np.zeros(n)
        e[k] = 1.0
        z[:, k] = f.solve(e)
    return z


def right_hand_sides(n, count=3):
    rng = np.random.default_rng(n)
    return [rng.standard_normal(n) for _ in range(count)]


@EXAMPLES
@given(sddm(), CONFIGS)
def test_operator_is_symmetric_and_blockwise(matrix, config):
    f = factor(matrix, config)
    blocks = matrix.components()
    assert f.shape == (matrix.n, matrix.n)
    assert f.n == matrix.n + (1 if matrix.grounded else 0)
    assert f.n_steps == f.n - len(blocks)
    z = operator(f, matrix.n)
    # The backward pass is the transpose of the forward pass and the preparation of the
    # right-hand side that of the normalisation, so only the order of additions differs
    # between z[i, j] and z[j, i]: a few hundred units of roundoff of the largest entry.
    assert np.abs(z - z.T).max(initial=0.0) <= 1e-13 * np.abs(z).max(initial=0.0)
    inside = np.zeros((matrix.n, matrix.n), bool)
    for block in blocks:
        inside[np.ix_(block, block)] = True
    assert np.all(z[~inside] == 0.0)


@EXAMPLES
@given(sddm(exponents=(-10, 10), excess_exponents=(-10, 10)), CONFIGS)
def test_operator_is_positive_semidefinite(matrix, config):
    # Weights and excesses within 2^21 and 2^10 of each other, so that the tracked weighted
    # degree of a pivot, updated by subtraction, keeps its sign (see the example below).
    z = operator(factor(matrix, config), matrix.n)
    lowest = np.linalg.eigvalsh((z + z.T) / 2).min(initial=0.0)
    assert lowest >= -1e-13 * matrix.n * np.abs(z).max(initial=0.0)


INDEFINITE = (
    "the factor is not positive semidefinite: eliminating the ground vertex met a negative pivot, a "
    "weighted degree that cancelled in float64 arithmetic because the matrix's weights and diagonal "
    "excesses differ by a factor of about 2^52 or more; bring them closer, for instance by solving "
    "the parts of very different magnitude separately"
)


def test_a_cancelled_ground_degree_is_kept_by_the_module_and_refused_by_the_package():
    # Rows 0 and 2 have excess 1, row 3 excess 2^54: the ground vertex's degree, summed in
    # row order, is 2^54 + 2 rounded to 2^54. Vertices 3 and 2 are eliminated first and
    # subtract 2^54 and 1 from it; the ground vertex then pivots with weighted degree -1
    # instead of 1, and z[0, 0] comes out as -1.
    matrix = Matrix(np.diag([2.0, 1.0, 1.0, 2.0**54]) + np.array(
        [[0.0, -1.0, 0.0, 0.0], [-1.0, 0.0, 0.0, 0.0], [0.0] * 4, [0.0] * 4]), [
            [(0, 2.0), (1, -1.0)], [(0, -1.0), (1, 1.0)], [(2, 1.0)], [(3, 2.0**54)]], [0, 2, 3])
    config = Config(backend=Backend.Approximate())
    # The module's factor is its specified arithmetic, indefinite as it is.
    z = operator(factor(matrix, config), matrix.n)
    assert z[0, 0] == -1.0
    # The package finds the negative pivot before conjugate gradient would iterate with it.
    A = sp.csr_array(matrix.dense)
    for make in (lambda: morvane.Preconditioner(A, config),
                 lambda: morvane.solve(A, np.ones(4), config=config, method="factor")):
        with pytest.raises(ValueError) as excinfo:
            make()
        assert str(excinfo.value) == INDEFINITE


@EXAMPLES
@given(sddm(), CONFIGS)
def test_a_factor_the_package_accepts_is_semidefinite_over_any_range(matrix, config):
    # Weights over eighty binary orders of magnitude, where pivots can cancel below zero: the
    # package either refuses the factor as indefinite or its operator is positive
    # semidefinite, to the rounding of the test above.
    try:
        f = morvane.Preconditioner(sp.csr_array(matrix.dense), config)
    except ValueError as e:
        pivot = re.escape(INDEFINITE).replace("the\\ ground\\ vertex", r"(the ground vertex|row \d+)")
        assert re.fullmatch(pivot, str(e))
        return
    z = f @ np.eye(matrix.n)
    lowest = np.linalg.eigvalsh((z + z.T) / 2).min(initial=0.0)
    assert lowest >= -1e-13 * matrix.n * np.abs(z).max(initial=0.0)


@EXAMPLES
@given(sddm(), CONFIGS)
def test_constants_on_singular_components_are_annihilated(matrix, config):
    f = factor(matrix, config)
    blocks = matrix.components()
    singular = blocks[1:] if matrix.grounded else blocks
    for block in singular:
        b = np.zeros(matrix.n)
        b[block] = 1.0
        # The mean of a constant is that constant exactly, so nothing is left to solve.
        assert np.all(f.solve(b) == 0.0)
    for b in right_hand_sides(matrix.n, 1):
        z = f.solve(b)
        for block in singular:
            # Zero mean on each singular block, up to the rounding of the last mean removal,
            # whose inputs are at most twice the largest result.
            assert abs(z[block].sum()) <= 8 * len(block) * np.finfo(float).eps * np.abs(
                z[block]).max()


def solved_exactly(matrix, b):
    """What A z must be for an exact solve: b on the block with the ground vertex, b with its
    mean removed on every singular block."""
    expected = b.copy()
    blocks = matrix.components()
    for block in blocks[1:] if matrix.grounded else blocks:
        expected[block] -= b[block].mean()
    return expected


@EXAMPLES
@given(sddm(exponents=(-10, 10)))
def test_dense_path_solves_exactly(matrix):
    # Under the default configuration every block of at most 25 vertices is factored by
    # dense Cholesky, so the solve is exact up to rounding: by the backward stability of
    # Cholesky, the residual stays below a modest multiple of n eps |A| |z|.
    f = factor(matrix)
    if f.fallbacks:
        return
    a = matrix.dense
    eps = np.finfo(float).eps
    for b in right_hand_sides(matrix.n):
        z = f.solve(b)
        residual = np.abs(a @ z - solved_exactly(matrix, b)).max(initial=0.0)
        bound = 64 * matrix.n * eps * (matrix.n * np.abs(a).max(initial=0.0) *
                                       np.abs(z).max(initial=0.0) + np.abs(b).max(initial=0.0))
        assert residual <= bound


@EXAMPLES
@given(sddm(), CONFIGS, st.sampled_from([np.int64, np.int32, np.uint32, np.uint64]))
def test_factorize_and_factorize_raw_agree_bit_for_bit(matrix, config, index_type):
    raw = factor(matrix, config)
    csr = CsrLike(matrix.row_ptrs.astype(index_type), matrix.col_indices.astype(index_type),
                  list(matrix.values), (matrix.n, matrix.n))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        converted = factorize(csr, config)
    assert (converted.n, converted.n_steps, converted.fallbacks) == (raw.n, raw.n_steps,
                                                                     raw.fallbacks)
    for b in right_hand_sides(matrix.n):
        assert np.array_equal(bits(converted.solve(b)), bits(raw.solve(b)))


@EXAMPLES
@given(st.data(), sddm(), st.integers(0, 2**64 - 1), st.sampled_from([None, 2, 3]))
def test_factor_depends_only_on_matrix_configuration_and_seed(data, matrix, seed, split):
    config = Config(seed=seed, split=split, backend=Backend.Approximate())
    first = factor(matrix, config)
    expected = [bits(first.solve(b)) for b in right_hand_sides(matrix.n)]
    # Another factorization in between, another storage of the same matrix, and for a
    # single-edge configuration the equivalent split values: all give the same bits.
    factor(data.draw(sddm()), Config(seed=seed + 1 if seed < 2**64 - 1 else 0))
    restored = Matrix(matrix.dense, store(data.draw, matrix.dense), matrix.grounded)
    variants = [factor(matrix, config), factor(restored, config)]
    if split is None:
        variants += [factor(matrix, Config(seed=seed, split=s, backend=Backend.Approximate()))
                     for s in (0, 1)]
    for f in variants:
        assert (f.n, f.n_steps) == (first.n, first.n_steps)
        for b, want in zip(right_hand_sides(matrix.n), expected):
            assert np.array_equal(bits(f.solve(b)), want)
