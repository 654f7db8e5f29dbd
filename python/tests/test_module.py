"""The module object: published names, class identity, docstrings, classes without a
constructor, subclassing, and the internal-error type."""

import subprocess
import sys

import numpy as np
import pytest

import _morvane
from _morvane import Backend, Config, DenseFailure, ExactFailure, Factor, Fallback

from conftest import assert_error

PUBLISHED = ["Backend", "Config", "DenseFailure", "ExactFailure", "Factor", "Fallback",
             "factorize", "factorize_raw"]


def test_all_lists_the_eight_names_in_order():
    assert _morvane.__all__ == PUBLISHED
    assert _morvane.__doc__ == "Approximate Cholesky factorization for SDDM/Laplacian systems."


def test_star_import_binds_exactly_the_published_names():
    namespace = {}
    exec("from _morvane import *", namespace)
    del namespace["__builtins__"]
    assert list(namespace) == PUBLISHED


def test_variant_classes_are_not_module_attributes():
    for name in ["ExactBelow", "Approximate", "InvalidPivot", "WillNotFit", "Other",
                 "InternalError"]:
        assert not hasattr(_morvane, name)


def test_reimport_returns_the_same_module():
    import importlib
    assert importlib.import_module("_morvane") is _morvane


@pytest.mark.parametrize(("cls", "name", "qualname", "signature"), [
    (Config, "Config", "Config", "(seed=0, split=None, backend=None)"),
    (Backend, "Backend", "Backend", None),
    (Backend.ExactBelow, "ExactBelow", "Backend.ExactBelow", "(max_dim, on_failure)"),
    (Backend.Approximate, "Approximate", "Backend.Approximate", "()"),
    (ExactFailure, "ExactFailure", "ExactFailure", None),
    (DenseFailure, "DenseFailure", "DenseFailure", None),
    (Fallback, "Fallback", "Fallback", None),
    (Fallback.InvalidPivot, "InvalidPivot", "Fallback.InvalidPivot", "(vertex, failure)"),
    (Fallback.WillNotFit, "WillNotFit", "Fallback.WillNotFit", "(dim)"),
    (Fallback.Other, "Other", "Fallback.Other", "(reason)"),
    (Factor, "Factor", "Factor", None),
])
def test_class_identity(cls, name, qualname, signature):
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__qualname__ == qualname
    assert cls.__text_signature__ == signature
    # A class with a constructor carries only its signature: nothing visible remains.
    assert cls.__doc__ == ("" if signature is not None else None)


@pytest.mark.parametrize(("function", "signature"), [
    (_morvane.factorize, "(matrix, config=None)"),
    (_morvane.factorize_raw, "(row_ptrs, col_indices, values, n, config=None)"),
    (Factor.matvec, "($self, x)"),
    (Factor.rmatvec, "($self, x)"),
    (Factor.solve, "($self, b)"),
    (Factor.solve_into, "($self, b, out)"),
])
def test_function_signatures(function, signature):
    assert function.__text_signature__ == signature
    assert function.__doc__ is None


def test_functions_are_bound_to_the_module():
    for name in ["factorize", "factorize_raw"]:
        function = getattr(_morvane, name)
        assert function.__name__ == name
        assert function.__module__ == "_morvane"
        assert function.__self__ is _morvane


@pytest.mark.parametrize("cls", [Backend, Fallback, DenseFailure, ExactFailure, Factor])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError) as excinfo:
        cls()
    assert_error(excinfo, TypeError, f"cannot create 'builtins.{cls.__name__}' instances")


@pytest.mark.parametrize("cls", [Config, Backend.ExactBelow, Backend.Approximate, ExactFailure,
                                 DenseFailure, Fallback.InvalidPivot, Fallback.WillNotFit,
                                 Fallback.Other, Factor])
def test_classes_that_refuse_subclasses(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", [Backend, Fallback])
def test_open_base_subclass_cannot_be_instantiated(cls):
    sub = type("Sub", (cls,), {})
    assert issubclass(sub, cls)
    with pytest.raises(TypeError) as excinfo:
        sub()
    assert_error(excinfo, TypeError, "cannot create 'Sub' instances")


@pytest.mark.parametrize(("value", "attribute"), [
    (Config(), "seed"),
    (Backend.ExactBelow(3, ExactFailure.Error), "max_dim"),
    (Fallback.WillNotFit(3), "dim"),
    (Fallback.Other("x"), "reason"),
    (ExactFailure.Error, "value"),
])
def test_instances_are_read_only_and_have_no_dict(value, attribute):
    assert not hasattr(value, "__dict__")
    with pytest.raises(AttributeError):
        setattr(value, attribute, 1)
    with pytest.raises(AttributeError):
        value.new_name = 1


def test_internal_error_derives_directly_from_base_exception(registry):
    # A write borrow held elsewhere on an input array is a broken invariant of the call.
    row_ptrs = np.zeros(1, np.uint32)
    token = registry.acquire(row_ptrs, True)
    try:
        with pytest.raises(BaseException) as excinfo:
            _morvane.factorize_raw(row_ptrs, np.zeros(0, np.uint32), np.zeros(0), 0)
    finally:
        registry.release(token)
    internal = type(excinfo.value)
    assert internal.__bases__ == (BaseException,)
    assert not isinstance(excinfo.value, Exception)
    assert internal.__name__ == "InternalError"
    assert str(excinfo.value) == "an input array is borrowed for writing elsewhere"


def test_import_without_numpy_then_factorize_raises_the_import_error():
    # The module imports without NumPy; factorize raises the failure of its import of numpy.
    code = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "import _morvane\n"
        "class M:\n"
        "    indptr = [0]; indices = []; data = []; shape = (0, 0)\n"
        "try:\n"
        "    _morvane.factorize(M())\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env=None, cwd=None)
    assert out.stdout.strip() == "ModuleNotFoundError"
