"""The process-wide registry of array borrows, driven through its C interface as another
extension would, and the module's use of it."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import _morvane

from conftest import CONFLICT, NOT_WRITEABLE, laplacian_csr


@pytest.fixture
def hold(registry):
    """Borrows taken by a test, released at its end."""
    tokens = []

    def take(array, writable):
        result = registry.acquire(array, writable)
        if result >= 1:
            tokens.append(result)
        return result

    yield take
    for token in tokens:
        registry.release(token)


def test_published_interface(registry):
    assert registry.api.version == 1
    assert type(sys.modules["_ndarray_borrows"]).__name__ == "module"


def test_read_borrows_coexist(hold):
    a = np.zeros(8)
    assert hold(a, False) >= 1
    assert hold(a, False) >= 1
    assert hold(a[2:5], False) >= 1


BASE = np.arange(16.0)


@pytest.mark.parametrize(("first", "second", "writable_first", "writable_second", "result"), [
    # a write borrow excludes every other borrow of overlapping memory
    (lambda a: a, lambda a: a, False, True, CONFLICT),
    (lambda a: a, lambda a: a, True, False, CONFLICT),
    (lambda a: a, lambda a: a, True, True, CONFLICT),
    (lambda a: a[0:4], lambda a: a[3:8], False, True, CONFLICT),
    (lambda a: a[::-1], lambda a: a[0:1], True, False, CONFLICT),
    (lambda a: a.reshape(4, 4)[:, 1], lambda a: a[5:6], False, True, CONFLICT),
    # the memory a strided view spans reaches from its first to its last element
    (lambda a: a[0::2], lambda a: a[1::2], False, True, CONFLICT),
    # disjoint memory of the same buffer, or different buffers, does not conflict
    (lambda a: a[0:4], lambda a: a[4:8], True, True, 1),
    (lambda a: a, lambda a: a.copy(), True, True, 1),
    (lambda a: a[::-1][8:], lambda a: a[8:], True, True, 1),
    # empty arrays span no memory
    (lambda a: a[3:3], lambda a: a, True, True, 1),
    (lambda a: a, lambda a: a[3:3], True, True, 1),
])
def test_conflicts(hold, first, second, writable_first, writable_second, result):
    a = BASE.copy()
    assert hold(first(a), writable_first) >= 1
    got = hold(second(a), writable_second)
    assert (got >= 1) if result == 1 else (got == result)


@pytest.mark.parametrize("stride", [2**62, -2**62, 2**63 - 8, -2**63])
def test_stride_beyond_the_address_space_claims_to_its_end(hold, stride):
    # Two steps of such a stride leave the address space: the claim saturates at its end (or
    # its start) and so still covers the array the view was made from.
    # (The view must never be printed: reading it would leave the address space too.)
    a = BASE.copy()
    assert hold(a, True) >= 1
    claim = hold(as_strided(a, shape=(3,), strides=(stride,)), False)
    assert claim == CONFLICT


def test_write_borrow_of_read_only_array(hold):
    a = np.zeros(4)
    a.setflags(write=False)
    assert hold(a, True) == NOT_WRITEABLE
    assert hold(a, False) >= 1


def test_release_ends_the_borrow(registry):
    a = np.zeros(4)
    token = registry.acquire(a, True)
    assert registry.acquire(a, False) == CONFLICT
    registry.release(token)
    second = registry.acquire(a, True)
    assert second >= 1
    registry.release(second)
    registry.release(second)  # unknown tokens are ignored


def test_only_arrays_can_be_borrowed(registry):
    with pytest.raises(TypeError) as excinfo:
        registry.acquire([1.0], False)
    assert str(excinfo.value) == "only NumPy arrays can be borrowed"


@pytest.fixture(scope="module")
def factor():
    return _morvane.factorize_raw(*laplacian_csr(3, [(0, 1, 1.0), (1, 2, 2.0)]), 3)


@pytest.mark.parametrize("writable", [False, True])
def test_solve_into_out_held_elsewhere(hold, factor, writable):
    b = np.ones(3)
    out = np.full(3, 7.0)
    assert hold(out, writable) >= 1
    with pytest.raises(BufferError) as excinfo:
        factor.solve_into(b, out)
    assert str(excinfo.value) == "out is already borrowed"
    assert np.array_equal(out, np.full(3, 7.0))


@pytest.mark.parametrize("call", [
    lambda f, b: f.solve(b), lambda f, b: f.matvec(b), lambda f, b: f.rmatvec(b),
    lambda f, b: f.solve_into(b, np.zeros(3)),
])
def test_rhs_written_elsewhere(hold, factor, call):
    b = np.ones(3)
    assert hold(b, True) >= 1
    with pytest.raises(BufferError) as excinfo:
        call(factor, b)
    assert str(excinfo.value) == "b is already borrowed"


def test_rhs_read_elsewhere_is_fine(hold, factor):
    b = np.ones(3)
    assert hold(b, False) >= 1
    factor.solve(b)
    factor.solve_into(b, np.zeros(3))


def test_inputs_read_elsewhere_are_fine(hold):
    arrays = laplacian_csr(3, [(0, 1, 1.0), (1, 2, 2.0)])
    for array in arrays:
        assert hold(array, False) >= 1
    assert _morvane.factorize_raw(*arrays, 3).n == 3


def test_every_input_array_is_checked_for_writers(registry):
    arrays = list(laplacian_csr(3, [(0, 1, 1.0), (1, 2, 2.0)]))
    for k in range(3):
        token = registry.acquire(arrays[k], True)
        try:
            with pytest.raises(BaseException) as excinfo:
                _morvane.factorize_raw(*arrays, 3)
            assert type(excinfo.value).__name__ == "InternalError"
        finally:
            registry.release(token)
        # the borrows taken before the refused one were released
        for array in arrays:
            token = registry.acquire(array, True)
            assert token >= 1
            registry.release(token)


def test_adopts_a_registry_published_before_it():
    # Another extension published a registry first; the module must use that one.
    code = textwrap.dedent("""
        import ctypes, sys, types
        import numpy as np
        calls = []
        ACQUIRE = ctypes.PYFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.py_object, ctypes.c_int)
        RELEASE = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int64)
        class Api(ctypes.Structure):
            _fields_ = [("version", ctypes.c_uint32), ("state", ctypes.c_void_p),
                        ("acquire", ACQUIRE), ("release", RELEASE)]
        def acquire(state, array, writable):
            calls.append(("acquire", len(array), writable))
            return len(calls)
        def release(state, token):
            calls.append(("release", token))
        api = Api(1, None, ACQUIRE(acquire), RELEASE(release))
        new_capsule = ctypes.pythonapi.PyCapsule_New
        new_capsule.restype = ctypes.py_object
        new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        holder = types.ModuleType("_ndarray_borrows")
        holder._API = new_capsule(ctypes.addressof(api), b"_ndarray_borrows._API", None)
        sys.modules["_ndarray_borrows"] = holder
        import _morvane
        f = _morvane.factorize_raw(np.array([0, 0], np.uint32), np.zeros(0, np.uint32),
                                   np.zeros(0), 1)
        calls.clear()
        f.solve_into(np.ones(1), np.zeros(3))
        print(calls)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    assert out.stdout.strip() == str([
        ("acquire", 1, 0), ("acquire", 3, 0), ("release", 2), ("acquire", 3, 1),
        ("release", 4), ("release", 1)])
