"""Approximate Cholesky preconditioners for SDDM and graph Laplacian systems.

`factorize` makes a `Factorization`, the approximate Cholesky factor of a matrix A, whose
`apply` is an approximate inverse of A; `solve` solves A x = b by preconditioned conjugate
gradient with it (or with Jacobi, or the measured choice between them); `Preconditioner` is it
as a SciPy ``LinearOperator``. `Config` sets the seed, split edges and backend. On top of them:
`laplacian` (graph Laplacians from networkx graphs, edge lists and adjacency matrices),
`effective_resistance` and `potentials` (electrical networks),
`normalized_laplacian_preconditioner` and `shifted_laplacian_preconditioner` (for eigen-solvers
such as LOBPCG in spectral embedding) and `random_walker` (image segmentation from markers),
and the command-line tool ``python -m morvane``. networkx and scikit-image are optional:
morvane imports neither.

The factorization runs in the package's native engine. The extension module ``_morvane`` is
the lower layer it is built beside: the same factorization on the calling thread, with its
own ``Factor`` type; `Factorization.from_factor` takes one over.
"""

from importlib import metadata as _metadata

from _morvane import Backend, DenseFailure, ExactFailure, Fallback

from ._config import Config
from ._electrical import effective_resistance, potentials
from ._factorization import Factorization, factorize
from ._graphs import laplacian
from ._normalized import normalized_laplacian_preconditioner, shifted_laplacian_preconditioner
from ._preconditioner import Preconditioner
from ._segmentation import random_walker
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
    "Factorization",
    "Fallback",
    "Preconditioner",
    "SolveResult",
    "effective_resistance",
    "factorize",
    "laplacian",
    "normalized_laplacian_preconditioner",
    "potentials",
    "random_walker",
    "shifted_laplacian_preconditioner",
    "solve",
]
