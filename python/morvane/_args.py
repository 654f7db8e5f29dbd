"""What the `morvane` commands share on their command lines: argument types and the error
they report as one line."""

from __future__ import annotations

import argparse
import math
from collections.abc import Callable, Sequence


class CliError(Exception):
    """An input or outcome problem reported as one line on stderr with exit status 1."""


# argparse names a type function in its "invalid <name> value" message, so these keep the names
# that message has always shown.


def _positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text}")
    return value


def _non_negative_int(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be a non-negative integer, got {text}")
    return value


def _non_negative_float(text: str) -> float:
    value = float(text)
    if not (value >= 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be a finite non-negative number, got {text}")
    return value


def _names(allowed: Sequence[str]) -> Callable[[str], list[str]]:
    """A type for a list of names from `allowed`, separated by commas or spaces."""

    def parse(text: str) -> list[str]:
        names = [t for t in text.replace(",", " ").split() if t]
        unknown = [t for t in names if t not in allowed]
        if unknown or not names:
            raise argparse.ArgumentTypeError(f"expected names from {', '.join(allowed)}, got {text!r}")
        return names

    return parse
