"""Approximate Cholesky preconditioners for SDDM and graph Laplacian systems.

The factorization itself lives in the extension module `_morvane`, whose names are re-exported
here unchanged. This package adds `solve` (factor, then preconditioned conjugate gradient),
`Preconditioner` (the factor as a scipy `LinearOperator`) and the command-line tool
`python -m morvane`.
"""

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

from ._preconditioner import Preconditioner
from ._solve import SolveResult, solve

__all__ = [
    "Backend",
    "Config",
    "DenseFailure",
    "ExactFailure",
    "Factor",
    "Fallback",
    "factorize",
    "factorize_raw",
    "Preconditioner",
    "SolveResult",
    "solve",
]
