"""Approximate Cholesky preconditioners for SDDM and graph Laplacian systems.

The factorization itself lives in the extension module `_morvane`, whose names are re-exported
here unchanged. This package adds its own native engine, built on the same core, and on it
`solve` (factor, then preconditioned conjugate gradient), `Preconditioner` (the factor as a
scipy `LinearOperator`), `Factorization` (the engine's factor: fast single and blocked
application, pickling, what the factorization found) and the command-line tool
`python -m morvane`.
"""

from importlib import metadata as _metadata

from _morvane import (
    Backend,
    Config,
    DenseFailure,
    ExactFailure,
    Factor,
    Fallback,
    factorize,
    factorize_raw,
)

from ._factorization import Factorization
from ._partition import PartitionedFactorization
from ._preconditioner import Preconditioner
from ._solve import SolveResult, solve

try:
    __version__: str = _metadata.version("morvane")
except _metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "unknown"

__all__ = [
    "Backend",
    "Config",
    "DenseFailure",
    "ExactFailure",
    "Factor",
    "Fallback",
    "Factorization",
    "PartitionedFactorization",
    "factorize",
    "factorize_raw",
    "Preconditioner",
    "SolveResult",
    "solve",
]
