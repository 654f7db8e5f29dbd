"""Approximate Cholesky preconditioners for SDDM and graph Laplacian systems.

The factorization itself lives in the extension module `_morvane`, whose names are re-exported
here unchanged. This package adds its own native engine, built on the same core, and on it
`solve` (factor, then preconditioned conjugate gradient), `Preconditioner` (the factor as a
scipy `LinearOperator`), `Factorization` (the engine's factor: fast single and blocked
application, pickling, what the factorization found) and the command-line tool
`python -m morvane`.

On top of the solver: `laplacian` (graph Laplacians from networkx graphs, edge lists and
adjacency matrices), `effective_resistance` and `potentials` (electrical networks),
`normalized_laplacian_preconditioner` and `shifted_laplacian_preconditioner` (for LOBPCG in
spectral embedding) and `random_walker` (image segmentation from markers). networkx and
scikit-image are optional: morvane imports neither.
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

from ._electrical import effective_resistance, potentials
from ._factorization import Factorization
from ._graphs import laplacian
from ._partition import PartitionedFactorization
from ._preconditioner import Preconditioner
from ._segmentation import random_walker
from ._solve import SolveResult, solve
from ._normalized import normalized_laplacian_preconditioner, shifted_laplacian_preconditioner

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
    "effective_resistance",
    "PartitionedFactorization",
    "factorize",
    "factorize_raw",
    "laplacian",
    "normalized_laplacian_preconditioner",
    "potentials",
    "Preconditioner",
    "random_walker",
    "shifted_laplacian_preconditioner",
    "SolveResult",
    "solve",
]
