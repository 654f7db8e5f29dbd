"""What the `morvane` commands share on their command lines: argument types and the error
they report as one line.

Every type refuses a value out of its range itself, so that argparse reports it as a usage error
(exit status 2) that names the option, before any work starts. Output files are checked the same
way: a run of minutes must not end in an error about where its result was to go. Input files are
checked for their kind only (the suffix): whether they can be read, and what they hold, is the
run's to find out (exit status 1).
"""

from __future__ import annotations

import argparse
import math
import os
from collections.abc import Callable, Sequence

import numpy as np

from . import problems


class CliError(Exception):
    """An input or outcome problem reported as one line on stderr with exit status 1."""


SEED_MAX = 2**64 - 1  # the factorization's seed is an unsigned 64-bit integer
SPLIT_MAX = 2**32 - 1  # and its split an unsigned 32-bit one
# A relative residual below machine precision is never reached: conjugate gradient would run to
# its iteration limit and its recurrence to 0 / 0.
RTOL_MIN = float(np.finfo(np.float64).eps)
# The longest wait the system's timers take (poll() overflows beyond about 292 years); a limit
# of over eleven days is no limit for one benchmark run.
TIMEOUT_MAX = 1e6


def _shown(text: str) -> str:
    """The argument as the message quotes it: a page of digits is cut short."""
    return repr(text if len(text) <= 40 else text[:37] + "...")


def integer(low: int, high: int | None = None) -> Callable[[str], int]:
    """A type for a whole number from `low` to `high` (no upper bound when None)."""
    expected = f"an integer from {low} to {high}" if high is not None else f"an integer of at least {low}"

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected {expected}, got {_shown(text)}") from None
        if value < low or (high is not None and value > high):
            raise argparse.ArgumentTypeError(f"expected {expected}, got {_shown(text)}")
        return value

    return parse


def real(low: float, high: float = math.inf, *, low_open: bool = False) -> Callable[[str], float]:
    """A type for a finite number from `low` (excluded when `low_open`) to `high`."""
    above = f"greater than {low:.3g}" if low_open else f"of at least {low:.3g}"
    expected = f"a number {above}" + (f" and at most {high:.3g}" if high < math.inf else "")

    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected {expected}, got {_shown(text)}") from None
        if not (math.isfinite(value) and (value > low if low_open else value >= low) and value <= high):
            raise argparse.ArgumentTypeError(f"expected {expected}, got {_shown(text)}")
        return value

    return parse


_positive_int = integer(1)


def _parts(text: str) -> int | str:
    """A type for `--parts`: "auto" or a whole number of at least 1."""
    if text == "auto":
        return text
    try:
        return _positive_int(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(f"expected 'auto' or an integer of at least 1, got {_shown(text)}") from None


_non_negative_int = integer(0)
_seed = integer(0, SEED_MAX)
_split = integer(2, SPLIT_MAX)
_rtol = real(RTOL_MIN)
_timeout = real(0.0, TIMEOUT_MAX, low_open=True)


def generated_problem(text: str) -> str:
    """A type for `--generate KIND:SIZE`: a known kind and a size of at least 1."""
    try:
        problems.parse_generate(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    return text


def _suffixes(names: Sequence[str]) -> str:
    return ", ".join("." + e for e in names)


def input_file(suffixes: Sequence[str]) -> Callable[[str], str]:
    """A type for a file to be read, named with one of `suffixes` (without the leading dot), as
    the readers choose the format by the suffix."""

    def parse(text: str) -> str:
        if not text.endswith(tuple("." + e for e in suffixes)):
            raise argparse.ArgumentTypeError(
                f"expected a file name ending in one of {_suffixes(suffixes)}, got {text!r}"
            )
        return text

    return parse


def _names(allowed: Sequence[str]) -> Callable[[str], list[str]]:
    """A type for a list of names from `allowed`, separated by commas or spaces."""

    def parse(text: str) -> list[str]:
        names = [t for t in text.replace(",", " ").split() if t]
        unknown = [t for t in names if t not in allowed]
        if unknown or not names:
            raise argparse.ArgumentTypeError(f"expected names from {', '.join(allowed)}, got {text!r}")
        return names

    return parse


def output_file(extensions: Callable[[], Sequence[str] | None] | None = None) -> Callable[[str], str]:
    """A type for a file to be written at the end of the run: its folder exists and can be
    written, the name is not a folder, and it ends in one of `extensions()` (not checked when
    that returns None, as when the library that writes the file is missing). Nothing is
    created: the file appears only when the run writes it."""

    def parse(text: str) -> str:
        if not text:
            raise argparse.ArgumentTypeError("expected a file name, got ''")
        folder = os.path.dirname(text) or "."
        if not os.path.isdir(folder):
            raise argparse.ArgumentTypeError(f"the folder of {text!r} does not exist")
        if os.path.isdir(text):
            raise argparse.ArgumentTypeError(f"{text!r} is a folder, expected a file name")
        if not os.access(folder, os.W_OK | os.X_OK) or (os.path.exists(text) and not os.access(text, os.W_OK)):
            raise argparse.ArgumentTypeError(f"{text!r} cannot be written: permission denied")
        known = extensions() if extensions is not None else None
        if known is not None:
            suffix = os.path.splitext(text)[1].lower().lstrip(".")
            if suffix not in known:
                raise argparse.ArgumentTypeError(
                    f"expected a file name ending in one of {_suffixes(known)}, got {text!r}"
                )
        return text

    return parse
