"""Argument binding: every callable binds the same way and raises the same TypeError texts
before any argument is converted."""

import numpy as np
import pytest

from _morvane import (Backend, Config, ExactFailure, Fallback, factorize, factorize_raw)

from conftest import assert_error, laplacian_csr


@pytest.fixture(scope="module")
def factor():
    return factorize_raw(*laplacian_csr(2, [(0, 1, 1.0)]), 2)


X = object()  # never converted: binding fails first

CASES = [
    # too many positional arguments: all required, or some optional
    (lambda f: Backend.ExactBelow(1, X, X),
     "ExactBelow.__new__() takes 2 positional arguments but 3 were given"),
    (lambda f: Backend.Approximate(1),
     "Approximate.__new__() takes 0 positional arguments but 1 was given"),
    (lambda f: Fallback.WillNotFit(X, X),
     "WillNotFit.__new__() takes 1 positional arguments but 2 were given"),
    (lambda f: Fallback.Other(X, X),
     "Other.__new__() takes 1 positional arguments but 2 were given"),
    (lambda f: Fallback.InvalidPivot(X, X, X),
     "InvalidPivot.__new__() takes 2 positional arguments but 3 were given"),
    (lambda f: Config(1, 2, None, 4),
     "Config.__new__() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda f: factorize(X, X, X),
     "factorize() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda f: factorize_raw(X, X, X, X, X, X),
     "factorize_raw() takes from 4 to 5 positional arguments but 6 were given"),
    (lambda f: f.solve(X, X), "Factor.solve() takes 1 positional arguments but 2 were given"),
    (lambda f: f.matvec(X, X), "Factor.matvec() takes 1 positional arguments but 2 were given"),
    (lambda f: f.rmatvec(X, X),
     "Factor.rmatvec() takes 1 positional arguments but 2 were given"),
    (lambda f: f.solve_into(X, X, X),
     "Factor.solve_into() takes 2 positional arguments but 3 were given"),
    # unexpected keyword
    (lambda f: factorize(X, cfg=None), "factorize() got an unexpected keyword argument 'cfg'"),
    (lambda f: factorize_raw(X, X, X, X, m=1),
     "factorize_raw() got an unexpected keyword argument 'm'"),
    (lambda f: Config(sead=1), "Config.__new__() got an unexpected keyword argument 'sead'"),
    (lambda f: Backend.Approximate(x=1),
     "Approximate.__new__() got an unexpected keyword argument 'x'"),
    (lambda f: Backend.ExactBelow(1, X, dim=2),
     "ExactBelow.__new__() got an unexpected keyword argument 'dim'"),
    (lambda f: Fallback.InvalidPivot(vertex=1, failure=X, v=0),
     "InvalidPivot.__new__() got an unexpected keyword argument 'v'"),
    (lambda f: Fallback.WillNotFit(d=1),
     "WillNotFit.__new__() got an unexpected keyword argument 'd'"),
    (lambda f: Fallback.Other(text="x"),
     "Other.__new__() got an unexpected keyword argument 'text'"),
    (lambda f: f.solve(x=X), "Factor.solve() got an unexpected keyword argument 'x'"),
    (lambda f: f.matvec(b=X), "Factor.matvec() got an unexpected keyword argument 'b'"),
    (lambda f: f.rmatvec(b=X), "Factor.rmatvec() got an unexpected keyword argument 'b'"),
    (lambda f: f.solve_into(X, X, output=X),
     "Factor.solve_into() got an unexpected keyword argument 'output'"),
    # a parameter given both by position and by keyword
    (lambda f: factorize(X, matrix=X), "factorize() got multiple values for argument 'matrix'"),
    (lambda f: factorize_raw(X, X, X, X, n=3),
     "factorize_raw() got multiple values for argument 'n'"),
    (lambda f: Config(1, seed=2), "Config.__new__() got multiple values for argument 'seed'"),
    (lambda f: Backend.ExactBelow(1, X, on_failure=X),
     "ExactBelow.__new__() got multiple values for argument 'on_failure'"),
    (lambda f: Fallback.InvalidPivot(1, vertex=X),
     "InvalidPivot.__new__() got multiple values for argument 'vertex'"),
    (lambda f: Fallback.WillNotFit(1, dim=1),
     "WillNotFit.__new__() got multiple values for argument 'dim'"),
    (lambda f: Fallback.Other("a", reason="b"),
     "Other.__new__() got multiple values for argument 'reason'"),
    (lambda f: f.solve(X, b=X), "Factor.solve() got multiple values for argument 'b'"),
    (lambda f: f.matvec(X, x=X), "Factor.matvec() got multiple values for argument 'x'"),
    (lambda f: f.rmatvec(X, x=X), "Factor.rmatvec() got multiple values for argument 'x'"),
    (lambda f: f.solve_into(X, X, out=X),
     "Factor.solve_into() got multiple values for argument 'out'"),
    # missing required arguments: one, two, three or more names
    (lambda f: factorize(), "factorize() missing 1 required positional argument: 'matrix'"),
    (lambda f: factorize(config=None),
     "factorize() missing 1 required positional argument: 'matrix'"),
    (lambda f: factorize_raw(X, X),
     "factorize_raw() missing 2 required positional arguments: 'values' and 'n'"),
    (lambda f: factorize_raw(X),
     "factorize_raw() missing 3 required positional arguments: 'col_indices', 'values', "
     "and 'n'"),
    (lambda f: factorize_raw(),
     "factorize_raw() missing 4 required positional arguments: 'row_ptrs', 'col_indices', "
     "'values', and 'n'"),
    (lambda f: factorize_raw(X, values=X),
     "factorize_raw() missing 2 required positional arguments: 'col_indices' and 'n'"),
    (lambda f: Backend.ExactBelow(5),
     "ExactBelow.__new__() missing 1 required positional argument: 'on_failure'"),
    (lambda f: Backend.ExactBelow(),
     "ExactBelow.__new__() missing 2 required positional arguments: 'max_dim' and "
     "'on_failure'"),
    (lambda f: Fallback.InvalidPivot(failure=X),
     "InvalidPivot.__new__() missing 1 required positional argument: 'vertex'"),
    (lambda f: Fallback.WillNotFit(),
     "WillNotFit.__new__() missing 1 required positional argument: 'dim'"),
    (lambda f: Fallback.Other(), "Other.__new__() missing 1 required positional argument: 'reason'"),
    (lambda f: f.solve(), "Factor.solve() missing 1 required positional argument: 'b'"),
    (lambda f: f.matvec(), "Factor.matvec() missing 1 required positional argument: 'x'"),
    (lambda f: f.rmatvec(), "Factor.rmatvec() missing 1 required positional argument: 'x'"),
    (lambda f: f.solve_into(out=X),
     "Factor.solve_into() missing 1 required positional argument: 'b'"),
    (lambda f: f.solve_into(),
     "Factor.solve_into() missing 2 required positional arguments: 'b' and 'out'"),
]


@pytest.mark.parametrize(("call", "text"), CASES, ids=[text for _, text in CASES])
def test_binding_errors(factor, call, text):
    with pytest.raises(TypeError) as excinfo:
        call(factor)
    assert_error(excinfo, TypeError, text)


def test_keywords_bind_like_positions(factor):
    # Keywords built at run time are not the interned parameter names.
    seed = "".join(["se", "ed"])
    assert Config(**{seed: 7}).seed == 7
    assert Backend.ExactBelow(on_failure=ExactFailure.Error, max_dim=3) == \
        Backend.ExactBelow(3, ExactFailure.Error)
    b = np.ones(1)
    assert np.array_equal(factor.solve(b=b), factor.matvec(x=b))
    out = np.full(2, 9.0)
    factor.solve_into(out=out, b=b)
    assert np.array_equal(out, factor.rmatvec(x=b))
