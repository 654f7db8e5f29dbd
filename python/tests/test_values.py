"""Config, Backend, ExactFailure, DenseFailure and Fallback: conversions, defaults,
attributes, member identity, comparisons, hashing, reprs and pattern matching."""

import sys

import pytest

from _morvane import Backend, Config, DenseFailure, ExactFailure, Fallback

from conftest import assert_error

DEFAULT_BACKEND = Backend.ExactBelow(24, ExactFailure.FallBackToApproximate)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# ---- Config ----------------------------------------------------------------------------

@pytest.mark.parametrize(("kwargs", "seed", "split", "backend"), [
    ({}, 0, None, DEFAULT_BACKEND),
    ({"split": None, "backend": None}, 0, None, DEFAULT_BACKEND),
    ({"seed": 18446744073709551615}, 18446744073709551615, None, DEFAULT_BACKEND),
    ({"seed": True}, 1, None, DEFAULT_BACKEND),
    ({"seed": Index(5)}, 5, None, DEFAULT_BACKEND),
    ({"split": 0}, 0, 0, DEFAULT_BACKEND),
    ({"split": 4294967295}, 0, 4294967295, DEFAULT_BACKEND),
    ({"split": Index(3)}, 0, 3, DEFAULT_BACKEND),
    ({"backend": Backend.Approximate()}, 0, None, Backend.Approximate()),
    ({"backend": Backend.ExactBelow(0, ExactFailure.Error)}, 0, None,
     Backend.ExactBelow(0, ExactFailure.Error)),
])
def test_config_values(kwargs, seed, split, backend):
    config = Config(**kwargs)
    assert config.seed == seed
    assert config.split == split
    assert config.backend == backend
    assert type(config.backend) is type(backend)


SIGNED_LONG_OVERFLOW = "Python int too large to convert to C long"


@pytest.mark.parametrize(("kwargs", "exc_type", "text", "name"), [
    ({"seed": None}, TypeError, "'NoneType' object cannot be interpreted as an integer", "seed"),
    ({"seed": 1.0}, TypeError, "'float' object cannot be interpreted as an integer", "seed"),
    ({"seed": -1}, OverflowError, "can't convert negative int to unsigned", "seed"),
    ({"seed": 2**64}, OverflowError, "int too big to convert", "seed"),
    ({"split": -1}, OverflowError, "out of range integral type conversion attempted", "split"),
    ({"split": 4294967296}, OverflowError, "out of range integral type conversion attempted",
     "split"),
    ({"split": 2**63}, OverflowError, SIGNED_LONG_OVERFLOW, "split"),
    ({"split": "2"}, TypeError, "'str' object cannot be interpreted as an integer", "split"),
    ({"backend": 5}, TypeError, "'int' object is not an instance of 'Backend'", "backend"),
    ({"backend": ExactFailure.Error}, TypeError,
     "'ExactFailure' object is not an instance of 'Backend'", "backend"),
    ({"backend": Backend}, TypeError, "'type' object is not an instance of 'Backend'", "backend"),
    # conversions run in the order seed, split, backend: the first failure is raised
    ({"backend": 5, "split": -1, "seed": -1}, OverflowError,
     "can't convert negative int to unsigned", "seed"),
    ({"backend": 5, "split": -1}, OverflowError,
     "out of range integral type conversion attempted", "split"),
])
def test_config_conversion_errors(kwargs, exc_type, text, name):
    with pytest.raises(exc_type) as excinfo:
        Config(**kwargs)
    assert_error(excinfo, exc_type, text, f"while processing '{name}'")


def test_config_keeps_its_own_backend_copy_and_builds_a_new_object_per_access():
    backend = Backend.ExactBelow(7, ExactFailure.Error)
    config = Config(backend=backend)
    assert config.backend == config.backend
    assert config.backend is not config.backend
    assert config.backend is not backend


def test_config_compares_and_hashes_by_identity():
    a = Config()
    assert a == a
    assert a != Config()
    assert hash(a) == hash(a)
    assert repr(a).startswith("<builtins.Config object at ")


# ---- Backend ---------------------------------------------------------------------------

@pytest.mark.parametrize(("args", "exc_type", "text", "name"), [
    ((-1, ExactFailure.Error), OverflowError, "can't convert negative int to unsigned",
     "max_dim"),
    ((1.5, ExactFailure.Error), TypeError, "'float' object cannot be interpreted as an integer",
     "max_dim"),
    ((24, 1), TypeError, "'int' object is not an instance of 'ExactFailure'", "on_failure"),
    ((24, None), TypeError, "'None' is not an instance of 'ExactFailure'", "on_failure"),
    ((24, DenseFailure.NonFinitePivot), TypeError,
     "'DenseFailure' object is not an instance of 'ExactFailure'", "on_failure"),
    ((-1, 1), OverflowError, "can't convert negative int to unsigned", "max_dim"),
])
def test_exact_below_conversion_errors(args, exc_type, text, name):
    with pytest.raises(exc_type) as excinfo:
        Backend.ExactBelow(*args)
    assert_error(excinfo, exc_type, text, f"while processing '{name}'")


def test_exact_below_attributes():
    backend = Backend.ExactBelow(2**64 - 1, ExactFailure.Error)
    assert backend.max_dim == 2**64 - 1
    assert backend.on_failure is ExactFailure.Error
    assert isinstance(backend, Backend)
    assert isinstance(Backend.Approximate(), Backend)


@pytest.mark.parametrize(("a", "b", "equal"), [
    (Backend.Approximate(), Backend.Approximate(), True),
    (Backend.ExactBelow(24, ExactFailure.Error), Backend.ExactBelow(24, ExactFailure.Error), True),
    (Backend.ExactBelow(24, ExactFailure.Error),
     Backend.ExactBelow(24, ExactFailure.FallBackToApproximate), False),
    (Backend.ExactBelow(24, ExactFailure.Error), Backend.ExactBelow(25, ExactFailure.Error), False),
    (Backend.ExactBelow(0, ExactFailure.FallBackToApproximate), Backend.Approximate(), False),
    (Backend.ExactBelow(24, ExactFailure.Error), 24, False),
    (Backend.Approximate(), None, False),
])
def test_backend_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)
    assert (b == a) is equal


# ---- Fallback --------------------------------------------------------------------------

@pytest.mark.parametrize(("make", "exc_type", "text", "name"), [
    (lambda: Fallback.InvalidPivot(-1, DenseFailure.Unknown), OverflowError,
     "can't convert negative int to unsigned", "vertex"),
    (lambda: Fallback.InvalidPivot(1, 0), TypeError,
     "'int' object is not an instance of 'DenseFailure'", "failure"),
    (lambda: Fallback.InvalidPivot(1, None), TypeError,
     "'None' is not an instance of 'DenseFailure'", "failure"),
    (lambda: Fallback.InvalidPivot(1, ExactFailure.Error), TypeError,
     "'ExactFailure' object is not an instance of 'DenseFailure'", "failure"),
    (lambda: Fallback.WillNotFit(2**64), OverflowError, "int too big to convert", "dim"),
    (lambda: Fallback.WillNotFit("3"), TypeError,
     "'str' object cannot be interpreted as an integer", "dim"),
    (lambda: Fallback.Other(3), TypeError, "'int' object is not an instance of 'str'", "reason"),
    (lambda: Fallback.Other(None), TypeError, "'None' is not an instance of 'str'", "reason"),
    (lambda: Fallback.Other(b"x"), TypeError, "'bytes' object is not an instance of 'str'",
     "reason"),
    (lambda: Fallback.Other("\ud800"), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed",
     "reason"),
])
def test_fallback_conversion_errors(make, exc_type, text, name):
    with pytest.raises(exc_type) as excinfo:
        make()
    assert_error(excinfo, exc_type, text, f"while processing '{name}'")


def test_fallback_attributes():
    pivot = Fallback.InvalidPivot(5, DenseFailure.NonFinitePivot)
    assert pivot.vertex == 5
    assert pivot.failure is DenseFailure.NonFinitePivot
    assert Fallback.WillNotFit(2**64 - 1).dim == 2**64 - 1
    text = "block \u00e9\U0001f600 too large"
    assert Fallback.Other(text).reason == text
    for value in [pivot, Fallback.WillNotFit(1), Fallback.Other("")]:
        assert isinstance(value, Fallback)


@pytest.mark.parametrize(("a", "b", "equal"), [
    (Fallback.Other("x"), Fallback.Other("x"), True),
    (Fallback.Other("x"), Fallback.Other("x\0"), False),
    (Fallback.Other("\u00e9"), Fallback.Other("e\u0301"), False),
    (Fallback.WillNotFit(3), Fallback.Other("3"), False),
    (Fallback.WillNotFit(3), Fallback.WillNotFit(3), True),
    (Fallback.WillNotFit(3), Fallback.WillNotFit(4), False),
    (Fallback.InvalidPivot(5, DenseFailure.Unknown), Fallback.InvalidPivot(5, DenseFailure.Unknown),
     True),
    (Fallback.InvalidPivot(5, DenseFailure.Unknown),
     Fallback.InvalidPivot(5, DenseFailure.NonFinitePivot), False),
    (Fallback.InvalidPivot(5, DenseFailure.Unknown), Fallback.InvalidPivot(6, DenseFailure.Unknown),
     False),
    (Fallback.InvalidPivot(3, DenseFailure.Unknown), Fallback.WillNotFit(3), False),
    (Fallback.WillNotFit(3), 3, False),
    (Fallback.WillNotFit(0), Backend.Approximate(), False),
])
def test_fallback_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)
    assert (b == a) is equal


# ---- Enumerations ----------------------------------------------------------------------

@pytest.mark.parametrize(("member", "value", "text"), [
    (ExactFailure.FallBackToApproximate, 0, "ExactFailure.FallBackToApproximate"),
    (ExactFailure.Error, 1, "ExactFailure.Error"),
    (DenseFailure.NonPositivePivot, 0, "DenseFailure.NonPositivePivot"),
    (DenseFailure.NonFinitePivot, 1, "DenseFailure.NonFinitePivot"),
    (DenseFailure.Unknown, 2, "DenseFailure.Unknown"),
])
def test_enum_members(member, value, text):
    assert int(member) == value
    assert repr(member) == text
    assert str(member) == text
    assert member == value
    assert member == Index(value)
    assert member != value + 1
    assert not hasattr(member, "__index__")
    with pytest.raises(TypeError):
        [0, 1, 2][member]


def test_enum_members_are_one_object_per_process():
    assert ExactFailure.Error is ExactFailure.Error
    assert Backend.ExactBelow(1, ExactFailure.Error).on_failure is ExactFailure.Error
    assert Config().backend.on_failure is ExactFailure.FallBackToApproximate
    assert Fallback.InvalidPivot(1, DenseFailure.Unknown).failure is DenseFailure.Unknown
    assert type(ExactFailure.Error) is ExactFailure
    assert type(DenseFailure.Unknown) is DenseFailure


@pytest.mark.parametrize(("a", "b", "equal"), [
    (ExactFailure.Error, ExactFailure.Error, True),
    (ExactFailure.Error, ExactFailure.FallBackToApproximate, False),
    (ExactFailure.Error, True, True),
    (ExactFailure.FallBackToApproximate, False, True),
    (DenseFailure.NonFinitePivot, ExactFailure.Error, False),
    (DenseFailure.NonFinitePivot, 1.0, False),
    (DenseFailure.NonFinitePivot, "1", False),
    (DenseFailure.NonFinitePivot, None, False),
    (DenseFailure.Unknown, 2**70, False),
    (DenseFailure.Unknown, -2, False),
])
def test_enum_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)
    assert (b == a) is equal


class RaisingIndex:
    def __index__(self):
        raise RuntimeError("boom")


def test_enum_comparison_with_failing_index_is_not_implemented():
    assert (ExactFailure.Error == RaisingIndex()) is False
    assert (ExactFailure.Error != RaisingIndex()) is True


ORDERINGS = [lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b,
             lambda a, b: a >= b]


@pytest.mark.parametrize("compare", ORDERINGS)
@pytest.mark.parametrize(("a", "b"), [
    (DenseFailure.NonPositivePivot, DenseFailure.NonFinitePivot),
    (ExactFailure.Error, 1),
    (Backend.Approximate(), Backend.Approximate()),
    (Fallback.WillNotFit(1), Fallback.WillNotFit(2)),
])
def test_orderings_are_not_defined(compare, a, b):
    with pytest.raises(TypeError):
        compare(a, b)


@pytest.mark.parametrize("value", [
    ExactFailure.Error, DenseFailure.Unknown, Backend.Approximate(),
    Backend.ExactBelow(1, ExactFailure.Error), Fallback.WillNotFit(1), Fallback.Other("x"),
    Fallback.InvalidPivot(1, DenseFailure.Unknown),
])
def test_values_are_unhashable(value):
    with pytest.raises(TypeError):
        hash(value)


def test_default_reprs_of_union_values():
    assert repr(Backend.Approximate()).startswith("<builtins.Approximate object at ")
    assert repr(Fallback.WillNotFit(1)).startswith("<builtins.WillNotFit object at ")


# ---- Pattern matching ------------------------------------------------------------------

@pytest.mark.parametrize(("cls", "match_args"), [
    (Backend.ExactBelow, ("max_dim", "on_failure")),
    (Backend.Approximate, ()),
    (Fallback.InvalidPivot, ("vertex", "failure")),
    (Fallback.WillNotFit, ("dim",)),
    (Fallback.Other, ("reason",)),
])
def test_match_args(cls, match_args):
    assert cls.__match_args__ == match_args


def describe(value):
    match value:
        case Backend.ExactBelow(m, f):
            return ("exact", m, f)
        case Backend.Approximate():
            return ("approximate",)
        case Fallback.InvalidPivot(v, DenseFailure.NonPositivePivot):
            return ("non-positive", v)
        case Fallback.InvalidPivot(v, f):
            return ("pivot", v, f)
        case Fallback.WillNotFit(d):
            return ("dim", d)
        case Fallback.Other(reason=r):
            return ("other", r)
    return None


@pytest.mark.parametrize(("value", "expected"), [
    (Backend.ExactBelow(3, ExactFailure.Error), ("exact", 3, ExactFailure.Error)),
    (Backend.Approximate(), ("approximate",)),
    (Fallback.InvalidPivot(4, DenseFailure.NonPositivePivot), ("non-positive", 4)),
    (Fallback.InvalidPivot(4, DenseFailure.Unknown), ("pivot", 4, DenseFailure.Unknown)),
    (Fallback.WillNotFit(9), ("dim", 9)),
    (Fallback.Other("why"), ("other", "why")),
    (Config(), None),
])
def test_match_statement(value, expected):
    assert describe(value) == expected
