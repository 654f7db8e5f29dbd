"""The engine's parts of mode "decomposed" of morvane.petsc in one process: every rank's part
made by `_engine.decompose_part` from its own rows, the interface assembled in rank order by
morvane.petsc's helpers and factored by `_engine.factorize_interface`, and the application run
part by part as the ranks run it. The factor and its application equal the threaded
partitioned factor with the ranks' rows as parts, bit for bit. The runs under mpiexec are in
python/tests_mpi."""

import functools

import numpy as np
import pytest
import scipy.sparse as sp

import morvane
from morvane import Config, _engine, petsc, problems
from morvane._input import engine_matrix
from conftest import bits

SEED = 7


def rows_of(A, lo, hi):
    begin, end = A.indptr[lo], A.indptr[hi]
    indptr = (A.indptr[lo : hi + 1] - begin).astype(np.uint32)
    return indptr, A.indices[begin:end].astype(np.uint32), A.data[begin:end], int(begin)


class Ranks:
    """The ranks of an MPI run, one after the other: rank k holds rows bounds[k] .. bounds[k+1]-1."""

    def __init__(self, A, bounds, config=Config(seed=SEED)):
        self.A, self.bounds = A, bounds
        self.parts = []
        for k in range(len(bounds) - 1):
            indptr, indices, data, first_entry = rows_of(A, bounds[k], bounds[k + 1])
            self.parts.append(
                _engine.decompose_part(indptr, indices, data, bounds[k], A.shape[0], first_entry, k, config)
            )
        self.interface = petsc._Interface([petsc._Share(p) for p in self.parts])
        self.factor = self.interface.factor(len(self.parts), config, 1)

    def apply(self, b):
        out = np.empty_like(b)
        works, buffers = [], []
        for p in self.parts:
            lo, hi = p.first, p.first + p.row_count
            own = p.interface_rows().astype(np.int64)
            buffer = np.empty(own.size + p.touched().size)
            buffer[: own.size] = b[own]
            works.append(np.empty(p.work_size))
            p.forward(np.ascontiguousarray(b[lo:hi]), works[-1], buffer[own.size :])
            buffers.append(buffer)
        packed = self.interface.solve(self.factor, np.concatenate(buffers))
        start = 0
        for p, work, buffer in zip(self.parts, works, buffers):
            received = packed[start : start + buffer.size]
            start += buffer.size
            own = p.interface_rows().astype(np.int64)
            local = np.empty(p.row_count)
            p.backward(np.ascontiguousarray(received[own.size :]), work, local)
            local[own - p.first] = received[: own.size]
            out[p.first : p.first + p.row_count] = local
        return out


def threaded(A, bounds, config=Config(seed=SEED), **repartition):
    labels = np.repeat(np.arange(len(bounds) - 1, dtype=np.uint32), np.diff(bounds))
    plan = _engine.FactorPlan(part_of=labels, parts=len(bounds) - 1, **repartition)
    return morvane.Factorization(_engine.factorize(engine_matrix(A), config, plan, 1))


@pytest.mark.parametrize(
    ("kind", "size", "bounds"),
    [
        ("grid2d", 900, [0, 900]),
        ("grid2d", 900, [0, 450, 900]),
        # Rank 1 holds no rows; rank 2 one row, on the interface: no interior.
        ("grid2d", 900, [0, 300, 300, 301, 900]),
        ("grid3d", 512, [0, 128, 256, 384, 512]),
        ("contrast", 900, [0, 500, 900]),
        ("regular", 400, [0, 100, 250, 400]),
    ],
)
@pytest.mark.parametrize("repartition", [{}, {"repartition_rows": 1}], ids=["whole", "repartitioned"])
def test_equals_the_partitioned_factor_bit_for_bit(kind, size, bounds, repartition, monkeypatch):
    problem = problems.make(kind, size)
    A = sp.csr_array(problem.A)
    # Both factor an interface of any size as they would one of thousands of rows.
    monkeypatch.setattr(_engine, "factorize_interface", functools.partial(_engine.factorize_interface, **repartition))
    ranks, reference = Ranks(A, bounds), threaded(A, bounds, **repartition)
    assert ranks.interface.rows.size == reference.interface_rows
    # The same steps and entries, part by part and on the interface, at the same levels.
    inner = ranks.factor
    assert sum(p.n_steps for p in ranks.parts) + (inner.n_steps if inner else 0) == reference.n_steps
    assert sum(p.entries for p in ranks.parts) + (inner.entries if inner else 0) == reference.entries
    assert (inner.levels + 1 if inner is not None and inner.parts > 1 else 1) == reference.levels
    b = problem.b
    z = ranks.apply(b)
    expected = reference.apply(b).reshape(-1, 1)
    if kind != "regular":
        assert np.array_equal(bits(z), bits(expected[:, 0]))
    else:
        # A connected Laplacian: the threaded factor removes the mean on the way in and out,
        # which the decomposed one leaves to the null space attached to the operator. b has
        # zero mean to rounding, so the two differ by a constant and by Z applied to that
        # rounding (some 1e-16 |b| amplified by Z's norm, far below this bound).
        assert np.allclose(z - z.mean(), expected[:, 0], rtol=0, atol=1e-9 * np.abs(expected).max())
    # The same bits on a second run.
    assert np.array_equal(bits(Ranks(A, bounds).apply(b)), bits(z))


GRID = sp.csr_array(problems.make("grid2d", 16).A)  # 4 x 4: rows 0-7 on one rank, 8-15 on the other


def spoiled(row, col, value, mirrored):
    A = GRID.copy().tolil()
    A[row, col] = value
    if mirrored:
        A[col, row] = value
    return sp.csr_array(A)


@pytest.mark.parametrize(
    ("A", "lo", "hi", "message"),
    [
        (spoiled(9, 10, 0.5, True), 8, 16,
         "off-diagonal (9, 10) is positive; morvane requires SDDM/Laplacian input (off-diagonals must be <= 0)"),
        (spoiled(9, 10, -0.5, False), 8, 16, "matrix is not symmetric at (9, 10) and (10, 9)"),
        (spoiled(12, 12, 0.5, False), 8, 16, "row 12 is not diagonally dominant; morvane requires SDDM/Laplacian input"),
        # Rows 0-7 hold 32 entries; (8, 8) is the second of row 8's (after (8, 4)).
        (spoiled(8, 8, np.nan, False), 8, 16, "matrix value at CSR position 33 is not finite"),
    ],
)
def test_a_parts_rows_are_checked_as_ingestion_checks_them(A, lo, hi, message):
    indptr, indices, data, first_entry = rows_of(A, lo, hi)
    with pytest.raises(ValueError) as excinfo:
        _engine.decompose_part(indptr, indices, data, lo, 16, first_entry, 1, Config())
    assert str(excinfo.value) == message


def test_entries_between_ranks_are_compared_with_their_mirrors():
    # (row, column, value) of this rank's entries in other ranks' columns, and the mirrors the
    # other ranks sent, in any order.
    mine = (np.array([3, 3, 5]), np.array([8, 9, 12]), np.array([-1.0, -2.0, -3.0]))
    cases = [
        ((np.array([5, 3, 3]), np.array([12, 9, 8]), np.array([-3.0, -2.0, -1.0])), None),
        # Within ingestion's tolerance (2**-49 relative).
        ((np.array([3, 3, 5]), np.array([8, 9, 12]), np.array([-1.0, -2.0 * (1 + 2**-51), -3.0])), None),
        ((np.array([3, 3, 5]), np.array([8, 9, 12]), np.array([-1.0, -2.5, -3.0])), "matrix is not symmetric at (3, 9) and (9, 3)"),
        # The other rank lacks (9, 3); then it holds (10, 3), which this rank lacks.
        ((np.array([3, 5]), np.array([8, 12]), np.array([-1.0, -3.0])), "matrix is not symmetric at (3, 9) and (9, 3)"),
        ((np.array([3, 3, 3, 5]), np.array([8, 9, 10, 12]), np.array([-1.0, -2.0, -1.0, -3.0])),
         "matrix is not symmetric at (3, 10) and (10, 3)"),
    ]
    for mirrored, expected in cases:
        assert petsc._asymmetry(mine, mirrored) == expected


def call_decompose(indptr=(0, 2, 4), indices=(0, 1, 0, 1), first=0, n=2):
    return _engine.decompose_part(
        np.array(indptr, np.uint32), np.array(indices, np.uint32), np.array([2.0, -1.0, -1.0, 2.0][: len(indices)]),
        first, n, 0, 0, Config(),
    )


def call_interface(rows=(3, 5), a=(0,), b=(1,), weights=(1.0,), excess=(1.0, 0.0), interface_parts=None):
    return _engine.factorize_interface(
        np.array(rows, np.uint32), np.array(a, np.uint32), np.array(b, np.uint32), np.array(weights),
        np.array(excess), 2, Config(), 1, interface_parts=interface_parts,
    )


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: call_decompose(indptr=()), "indptr must have one entry more than the part has rows"),
        (lambda: call_decompose(first=1), "the part's rows must lie inside the matrix"),
        (lambda: call_decompose(indptr=(1, 2, 4)), "indptr must start at 0 and end at the number of entries"),
        (lambda: call_decompose(indptr=(0, 3, 2, 4), n=3), "indptr must not decrease"),
        (lambda: call_decompose(indices=(0, 2, 0, 1)), "indices must be below the matrix dimension"),
        (lambda: call_decompose(indices=(1, 0, 0, 1)), "indices must increase strictly within each row"),
        (lambda: call_interface(excess=(1.0,)), "excess must have one value per interface row"),
        (lambda: call_interface(b=(1, 1)), "a, b and weights must have the same length"),
        (lambda: call_interface(a=(1,), b=(0,)), "edges must join interface indices a < b below the interface's size"),
        (lambda: call_interface(b=(2,)), "edges must join interface indices a < b below the interface's size"),
        (lambda: call_interface(weights=(-1.0,)), "weights must be finite and positive"),
        (lambda: call_interface(excess=(np.inf, 0.0)), "excess must be finite and non-negative"),
        (lambda: call_interface(interface_parts=np.zeros(1, np.uint32)), "interface_parts must have one part per interface row"),
        (lambda: call_interface(interface_parts=np.array([0, 2], np.uint32)), "interface_parts must be below parts"),
    ],
)
def test_engine_arguments_are_checked(call, message):
    with pytest.raises(ValueError) as excinfo:
        call()
    assert str(excinfo.value) == message


def test_parts_without_rows_or_without_interface():
    # A rank that holds no rows, and one that holds the whole grounded 2 x 2 matrix: no
    # interface, both rows eliminated down to the ground vertex.
    empty = call_decompose(indptr=(0,), indices=(), first=2, n=2)
    assert (empty.row_count, empty.work_size, empty.touched().size, empty.interface_rows().size) == (0, 1, 0, 0)
    whole = call_decompose()
    assert (whole.interface_rows().size, whole.touched().size, whole.n_steps) == (0, 0, 2)
