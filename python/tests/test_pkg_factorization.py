"""morvane.Factorization: the engine's factor is `_morvane`'s factor, bit for bit, applied faster,
k columns at once, pickled, copied, and described; the same members for every kind (ordinary,
partitioned, renumbered)."""

import copy
import gc
import pickle
import sys
import threading
import time
import tracemalloc
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import _morvane
import morvane
from morvane import Backend, Config, DenseFailure, ExactFailure, Fallback, problems

from test_driver import SINGULAR_BLOCK, embed, message
from conftest import bits, grid_laplacian


def interleaved(s):
    """Two singular grids whose vertices alternate: two blocks and a permutation."""
    L = grid_laplacian(s, grounded=False)
    P = np.arange(2 * s * s).reshape(2, -1).T.ravel()
    both = sp.block_diag([L, 2.0 * L], format="csr")
    return sp.csr_array(both[P][:, P])


# Every shape of factor the driver makes: one grounded block, one singular block, blocks that
# need a permutation, dense blocks, split edges, a mix of grounded and singular blocks, and the
# empty matrix.
CASES = {
    "grounded grid": (grid_laplacian(12), None),
    "singular grid": (grid_laplacian(10, grounded=False), None),
    "interleaved blocks": (interleaved(6), Config(seed=5)),
    "dense blocks": (interleaved(3), Config(backend=Backend.ExactBelow(24, ExactFailure.FallBackToApproximate))),
    "approximate only": (grid_laplacian(9), Config(backend=Backend.Approximate())),
    "split edges": (grid_laplacian(11), Config(split=3, seed=2)),
    "contrast": (problems.make("contrast", 400).A, Config(seed=1)),
    "mixed": (sp.csr_array(sp.block_diag([grid_laplacian(5), grid_laplacian(4, grounded=False)])), None),
    "empty": (sp.csr_array((0, 0)), None),
}


def engine_and_reference(name, precision="double"):
    """The package's factor (of `precision`) and the extension module's, of the same matrix and
    configuration."""
    A, config = CASES[name]
    module_config = None if config is None else config.to_module()
    return morvane.factorize(A, config, precision=precision), _morvane.factorize(A, module_config)


def vectors(N, seed):
    rng = np.random.default_rng(seed)
    out = [rng.standard_normal(N), 1e6 * rng.standard_normal(N)]
    if N:
        out.append(np.eye(N)[N // 2])
    return out


@pytest.mark.parametrize("name", CASES)
def test_the_engine_applies_the_same_factor_bit_for_bit(name):
    f, reference = engine_and_reference(name)
    taken_over = morvane.Factorization.from_factor(reference)
    for g in (f, taken_over):
        assert (g.n, g.shape, g.n_steps, g.fallbacks) == (reference.n, reference.shape, reference.n_steps, reference.fallbacks)
        for b in vectors(f.shape[0], seed=len(name)):
            assert np.array_equal(bits(g.apply(b)), bits(reference.solve(b)))
    assert taken_over.matrix_edges is None and f.matrix_edges is not None


@pytest.mark.parametrize("precision", ["double", "single"])
@pytest.mark.parametrize("name", CASES)
@pytest.mark.parametrize("k", [1, 3, 8, 13, 32])
def test_every_blocked_column_equals_its_single_application(name, k, precision):
    f, _ = engine_and_reference(name, precision)
    N = f.shape[0]
    B = np.random.default_rng(k).standard_normal((N, k))
    Z = f.apply(B)
    assert Z.shape == (N, k)
    for j in range(k):
        assert np.array_equal(bits(Z[:, j]), bits(f.apply(B[:, j])))
    # In place, and from a Fortran-ordered array.
    inplace = B.copy()
    assert f.apply(inplace, out=inplace) is inplace
    assert np.array_equal(bits(inplace), bits(Z))
    assert np.array_equal(bits(f.apply(np.asfortranarray(B))), bits(Z))


@pytest.mark.parametrize("precision", ["double", "single"])
@pytest.mark.parametrize("name", CASES)
def test_pickle_and_copies_keep_every_bit(name, precision):
    f, _ = engine_and_reference(name, precision)
    image = pickle.dumps(f)
    back = pickle.loads(image)
    assert isinstance(back, morvane.Factorization)
    assert back.precision == f.precision == precision
    assert pickle.dumps(back) == image
    for moved in (back, copy.copy(f), copy.deepcopy(f)):
        for b in vectors(f.shape[0], seed=3):
            assert np.array_equal(bits(moved.apply(b)), bits(f.apply(b)))
    assert (back.matrix_edges, back.entries, back.nbytes) == (f.matrix_edges, f.entries, f.nbytes)
    # Copies share the read-only arrays.
    assert copy.copy(f) is f and copy.deepcopy(f) is f


def damaged_images():
    out = {"foreign": (b"\x80\x04not a factor at all" * 4, "not a morvane factor")}
    for precision in ("double", "single"):
        f = morvane.Preconditioner(grid_laplacian(6), precision=precision).factor
        assert f.precision == precision
        image = f._impl.serialize()
        flipped = bytearray(image)
        flipped[len(image) // 2] ^= 0x04
        newer = bytearray(image)
        newer[8] = 9
        out |= {
            f"{precision}, truncated": (image[:-100], "factor data has"),
            f"{precision}, shorter than a header": (image[:4], "not a morvane factor"),
            f"{precision}, corrupted": (bytes(flipped), "factor data is corrupted (checksum mismatch)"),
            f"{precision}, newer version": (
                bytes(newer),
                "factor format version 9 is not supported (this build reads versions 2 to 3)",
            ),
        }
    return out


@pytest.mark.parametrize(("image", "text"), damaged_images().values(), ids=damaged_images().keys())
def test_damaged_pickles_are_value_errors(image, text):
    with pytest.raises(ValueError) as excinfo:
        morvane._factorization._from_bytes(image)
    assert str(excinfo.value).startswith(text)


def test_a_pickle_stream_with_a_damaged_image_is_a_value_error():
    f = morvane.Preconditioner(grid_laplacian(5)).factor
    image = f._impl.serialize()
    stream = pickle.dumps(f)
    at = stream.index(image)
    damaged = stream[: at + 40] + bytes([stream[at + 40] ^ 1]) + stream[at + 41 :]
    with pytest.raises(ValueError, match="checksum mismatch"):
        pickle.loads(damaged)


def test_what_the_factorization_found():
    # Blocks, numbered by their smallest row: {0, 1, 2} grounded at row 0, {3, 4} singular,
    # {5} alone and singular.
    A = sp.csr_array(
        np.array(
            [
                [2.0, -1.0, 0, 0, 0, 0],
                [-1.0, 2.0, -1.0, 0, 0, 0],
                [0, -1.0, 1.0, 0, 0, 0],
                [0, 0, 0, 3.0, -3.0, 0],
                [0, 0, 0, -3.0, 3.0, 0],
                [0, 0, 0, 0, 0, 0.0],
            ]
        )
    )
    f = morvane.factorize(A, Config(backend=Backend.Approximate()))
    assert f.components.tolist() == [0, 0, 0, 1, 1, 2]
    assert f.grounded.tolist() == [True, False, False]
    assert f.matrix_edges == 3
    assert f.n == 7 and f.n_steps == 7 - 3
    assert f.entries >= f.n_steps - 1
    assert f.entries_per_edge == f.entries / 3
    assert f.nbytes > 0
    assert repr(f).startswith("<6x6 morvane.Factorization, 4 elimination steps, 3 block(s)")


@pytest.mark.parametrize("parts", [1, 4])
def test_a_single_precision_factor_is_the_double_one_rounded(parts):
    A = problems.make("contrast", 2500).A
    double = morvane.factorize(A, Config(seed=3), parts=parts, precision="double")
    single = morvane.factorize(A, Config(seed=3), parts=parts)
    assert (double.precision, single.precision) == ("double", "single")
    assert (single.parts, single.n_steps, single.entries) == (double.parts, double.n_steps, double.entries)
    # Scales and fractions take 4 bytes instead of 8 (and a small part's targets 2 instead of 4).
    assert single.nbytes < 0.8 * double.nbytes
    b = np.random.default_rng(1).standard_normal(A.shape[0])
    z, z_single = double.apply(b), single.apply(b)
    assert not np.array_equal(z, z_single)
    assert np.linalg.norm(z_single - z) <= 1e-5 * np.linalg.norm(z)


def test_single_precision_is_the_default_and_double_the_modules_factor():
    A = problems.make("grid2d", 900).A
    b = np.random.default_rng(2).standard_normal(A.shape[0])
    assert morvane.factorize(A).precision == "single"
    assert morvane.solve(A, b, method="factor").factor.precision == "single"
    assert morvane.Preconditioner(A).factor.precision == "single"
    double = morvane.factorize(A, Config(seed=4), precision="double")
    low = _morvane.factorize(A, Config(seed=4).to_module())
    assert np.array_equal(bits(double @ b), bits(low.solve(b)))
    # A factorization keeps its own precision; naming it again is no contradiction.
    for given in ({}, {"precision": "double"}):
        assert morvane.Preconditioner(double, **given).factor is double


@pytest.mark.parametrize(
    ("scale", "kept"), [(1.0, "single"), (1e30, "single"), (1e-30, "single"), (1e300, "double"), (1e-300, "double")]
)
def test_a_factor_beyond_single_precision_s_range_stays_double(scale, kept):
    # Pivots of 1e300 make scales of 1e-300, which float32 would flush to zero.
    A = grid_laplacian(5) * scale
    f = morvane.factorize(A, precision="single")
    assert f.precision == kept
    result = morvane.solve(A, np.ones(25), method="factor", precision="single")
    assert result.factor.precision == kept and result.converged.all()


def test_fallbacks_are_announced_as_morvane_factorize_announces_them():
    A = sp.csr_array(embed(6, [(SINGULAR_BLOCK, [0, 1, 2]), (SINGULAR_BLOCK, [3, 4, 5])]))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        f = morvane.factorize(A)
    pivot = "pivot is zero or negative"
    assert [str(w.message) for w in caught] == [message([f"vertex 1: {pivot}", f"vertex 4: {pivot}"])]
    assert caught[0].category is RuntimeWarning and caught[0].filename == __file__
    assert f.fallbacks == [
        Fallback.InvalidPivot(1, DenseFailure.NonPositivePivot),
        Fallback.InvalidPivot(4, DenseFailure.NonPositivePivot),
    ]


def test_exact_failure_with_error_policy_is_the_same_value_error():
    A = sp.csr_array(SINGULAR_BLOCK)
    config = Config(backend=Backend.ExactBelow(24, ExactFailure.Error))
    with pytest.raises(ValueError) as engine:
        morvane.factorize(A, config)
    with pytest.raises(ValueError) as reference:
        _morvane.factorize(A, config.to_module())
    assert str(engine.value) == str(reference.value)


F = morvane.factorize(grid_laplacian(4))  # N = 16


@pytest.mark.parametrize(
    ("call", "error", "text"),
    [
        (lambda: F.apply(np.ones(15)), ValueError, "b has 15 rows but the factor has 16"),
        (lambda: F.apply(np.ones((16, 2, 1))), ValueError, "b must be 1-D or 2-D, got shape (16, 2, 1)"),
        (lambda: F.apply(np.ones(16, dtype=complex)), TypeError, "b must have a real floating-point or integer dtype, got complex128"),
        (lambda: F.apply(np.array(["x"] * 16)), TypeError, "b must have a real floating-point or integer dtype, got <U1"),
        (lambda: F.apply(np.r_[np.ones(15), np.nan]), ValueError, "b has a non-finite entry at 15"),
        (lambda: F.apply(np.c_[np.ones(16), np.r_[np.inf, np.ones(15)]]), ValueError, "b has a non-finite entry at (0, 1)"),
        (lambda: F.apply(np.ones(16), out=np.ones(15)), ValueError, "out must have shape (16,), got (15,)"),
        (lambda: F.apply(np.ones(16), out=np.ones(16, dtype=np.float32)), TypeError, "out must be a float64 numpy.ndarray, got ndarray"),
        (lambda: F.apply(np.ones(16), out=[0.0] * 16), TypeError, "out must be a float64 numpy.ndarray, got list"),
        (lambda: F.apply(np.ones((16, 2)), out=np.ones((2, 16)).T), ValueError, "out must be C-contiguous and writeable"),
        (lambda: morvane.Factorization(object()), TypeError, "Factorization objects are made by morvane.factorize(A) or Factorization.from_factor, not from object"),
        (lambda: morvane.Factorization.from_factor(F), TypeError, "factor must be a _morvane.Factor, got Factorization"),
        (lambda: morvane._factorization._from_bytes("text"), TypeError, "a factorization image is bytes, got str"),
        (lambda: morvane.Preconditioner(grid_laplacian(2), config="seed"), TypeError, "config must be a morvane.Config or None, got str"),
        (lambda: morvane.factorize(grid_laplacian(2), precision="half"), ValueError, "precision must be one of 'double', 'single', got 'half'"),
        (lambda: morvane.solve(grid_laplacian(2), np.ones(4), precision=None), ValueError, "precision must be one of 'double', 'single', got None"),
        (lambda: morvane.Preconditioner(F, precision="double"), TypeError, "precision applies to factoring a matrix; a factorization is already factored"),
    ],
)
def test_errors_name_the_argument(call, error, text):
    with pytest.raises(error) as excinfo:
        call()
    assert str(excinfo.value) == text


@pytest.mark.parametrize(
    ("width", "shift"), [(1, 1), (1, 15), (2, 1), (2, 31)], ids=["1 column by one", "1 column by all but one", "2 columns by one", "2 columns by all but one"]
)
def test_out_is_b_itself_or_apart_from_it(width, shift):
    # A partial overlap would let the application read what it has already written: on a
    # singular block the result was off by up to 9 before this was refused.
    shape = (16,) if width == 1 else (16, width)
    size = 16 * width
    buffer = np.random.default_rng(0).standard_normal(size + shift)
    b = buffer[:size].reshape(shape)
    out = buffer[shift:].reshape(shape)
    with pytest.raises(ValueError) as excinfo:
        F.apply(b, out=out)
    assert str(excinfo.value) == "out must be b itself or not overlap it"
    expected = F.apply(b.copy())
    assert np.array_equal(bits(F.apply(b, out=b)), bits(expected))


def test_a_read_only_out_is_refused():
    out = np.zeros(16)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="out must be C-contiguous and writeable"):
        F.apply(np.ones(16), out=out)


def test_the_lock_is_released_while_factoring():
    """Another thread runs while a large factorization is under way: with the lock held for the
    whole call it would stand still for the call's duration."""
    A = problems.make("grid3d", 150_000).A
    done = threading.Event()

    def factor():
        morvane.Preconditioner(A)
        done.set()

    worker = threading.Thread(target=factor)
    start = time.perf_counter()
    worker.start()
    stamps = []
    while not done.is_set():
        stamps.append(time.perf_counter())
    worker.join()
    elapsed = time.perf_counter() - start
    gaps = np.diff([start, *stamps, time.perf_counter()])
    # The call takes a good fraction of a second; the longest stall of this thread is far shorter.
    assert elapsed > 0.2
    assert gaps.max() < 0.5 * elapsed


def resident_kib():
    with open("/proc/self/status") as fh:
        return next(int(line.split()[1]) for line in fh if line.startswith("VmRSS:"))


def test_repeated_calls_do_not_grow_memory_or_references():
    """Each round makes, applies, pickles and drops a factor of about 0.3 MB: a leak of any of
    it, in Python objects or in the engine's own arrays, would show within 40 rounds."""
    A = grid_laplacian(60)
    b = np.random.default_rng(0).standard_normal(3600)
    B = np.random.default_rng(1).standard_normal((3600, 4))
    refs = (sys.getrefcount(A), sys.getrefcount(b), sys.getrefcount(B))

    def work():
        f = morvane.Preconditioner(A).factor
        f.apply(b)
        f.apply(B)
        pickle.loads(pickle.dumps(f))

    for _ in range(5):
        work()
    gc.collect()
    rss = resident_kib()
    tracemalloc.start()
    first, _ = tracemalloc.get_traced_memory()
    for _ in range(40):
        work()
    gc.collect()
    last, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert last - first < 64 * 1024
    assert resident_kib() - rss < 4 * 1024
    assert (sys.getrefcount(A), sys.getrefcount(b), sys.getrefcount(B)) == refs


# A grid whose entries (0, 1) and (1, 0) are one value computed two ways, as a kernel evaluated on
# both triangles gives them: 1e-13 apart, beyond what the factorization's own check forgives.
ROUNDED = grid_laplacian(6).tolil()
ROUNDED[0, 1] = -1.0 - 1e-13
ROUNDED = sp.csr_array(ROUNDED)
AVERAGED = morvane._input.symmetrized(ROUNDED)
FAR = ROUNDED.tolil()
FAR[0, 1] = -1.0 + 1e-6
FAR = sp.csr_array(FAR)

# Each entry point, with the text its refusal of an asymmetric pair starts with: the matrix
# functions leave it to the factorization, the graph functions check the graph themselves.
ENTRY_POINTS = {
    "factorize": (lambda A, **kw: morvane.factorize(A, **kw).apply(np.ones(36)), "matrix"),
    "Preconditioner": (lambda A, **kw: morvane.Preconditioner(A, **kw) @ np.ones(36), "matrix"),
    "solve": (lambda A, **kw: morvane.solve(A, np.ones(36), method="factor", **kw).x, "matrix"),
    "shifted": (lambda A, **kw: morvane.shifted_laplacian_preconditioner(A, 0.1, **kw) @ np.ones(36), "graph"),
    "normalized": (lambda A, **kw: morvane.normalized_laplacian_preconditioner(A, **kw) @ np.ones(36), "graph"),
}


@pytest.mark.parametrize(("call", "refusal"), ENTRY_POINTS.values(), ids=ENTRY_POINTS.keys())
def test_a_matrix_symmetric_to_rounding_is_taken_averaged(call, refusal):
    assert AVERAGED[0, 1] == AVERAGED[1, 0]
    assert np.array_equal(bits(call(ROUNDED)), bits(call(AVERAGED)))
    for A, rtol in [(ROUNDED, 0.0), (FAR, 1e-10)]:
        with pytest.raises(ValueError) as excinfo:
            call(A, symmetry_rtol=rtol)
        if refusal == "matrix":
            assert str(excinfo.value) == "matrix is not symmetric at (0, 1) and (1, 0)"
        else:
            assert str(excinfo.value).startswith("graph is not symmetric: entry (0, 1) is ")
    with pytest.raises(ValueError) as excinfo:
        call(ROUNDED, symmetry_rtol=-1)
    assert str(excinfo.value) == "symmetry_rtol must be finite and non-negative, got -1.0"
