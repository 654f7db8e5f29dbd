"""Approximate Cholesky preconditioners for SDDM and graph Laplacian systems.

`factorize` makes a `Factorization`, the approximate Cholesky factor of a matrix A, whose
`apply` is an approximate inverse of A; `solve` solves A x = b by preconditioned conjugate
gradient with it (or with Jacobi, or the measured choice between them); `Preconditioner` is it
as a SciPy ``LinearOperator``. `Config` sets the seed, split edges and backend. On top of them:
`laplacian` (graph Laplacians from networkx graphs, edge lists and adjacency matrices),
`effective_resistance` and `potentials` (electrical networks),
`normalized_laplacian_preconditioner` and `shifted_laplacian_preconditioner` (for eigen-solvers
such as LOBPCG), `spectral_embedding` (scikit-learn's, with LOBPCG and morvane inside),
`random_walker` (image segmentation from markers), and the command-line tool
``python -m morvane``. networkx and scikit-image are optional:
morvane imports neither.

The factorization runs in the package's native engine. The extension module ``_morvane`` is
the lower layer it is built beside: the same factorization on the calling thread, with its
own ``Factor`` type; `Factorization.from_factor` takes one over.
"""

from __future__ import annotations

import importlib as _importlib

# Not typing's: importing typing costs more than everything else this module does.
TYPE_CHECKING = False

# The names are loaded on first use (PEP 562): `import morvane` itself costs nothing, so that
# the command-line tool (`python -m morvane`) takes Ctrl-C from its first instant, before NumPy,
# SciPy and the extensions are imported.
_SOURCES = {
    "Backend": "_morvane",
    "DenseFailure": "_morvane",
    "ExactFailure": "_morvane",
    "Fallback": "_morvane",
    "Config": "morvane._config",
    "effective_resistance": "morvane._electrical",
    "potentials": "morvane._electrical",
    "Factorization": "morvane._factorization",
    "factorize": "morvane._factorization",
    "laplacian": "morvane._graphs",
    "normalized_laplacian_preconditioner": "morvane._normalized",
    "shifted_laplacian_preconditioner": "morvane._normalized",
    "Preconditioner": "morvane._preconditioner",
    "random_walker": "morvane._segmentation",
    "spectral_embedding": "morvane._eigenmaps",
    "SolveResult": "morvane._solve",
    "solve": "morvane._solve",
}
_SUBMODULES = ("problems", "petsc")

if TYPE_CHECKING:
    from _morvane import Backend, DenseFailure, ExactFailure, Fallback

    from . import petsc, problems
    from ._config import Config
    from ._electrical import effective_resistance, potentials
    from ._factorization import Factorization, factorize
    from ._graphs import laplacian
    from ._normalized import normalized_laplacian_preconditioner, shifted_laplacian_preconditioner
    from ._preconditioner import Preconditioner
    from ._segmentation import random_walker
    from ._eigenmaps import spectral_embedding
    from ._solve import SolveResult, solve

__version__: str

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
    "spectral_embedding",
]


def __getattr__(name: str) -> object:
    if name in _SOURCES:
        value = getattr(_importlib.import_module(_SOURCES[name]), name)
    elif name in _SUBMODULES:
        value = _importlib.import_module(f"{__name__}.{name}")
    elif name == "__version__":
        from importlib import metadata

        try:
            value = metadata.version("morvane")
        except metadata.PackageNotFoundError:  # imported from a source tree never installed
            value = "unknown"
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__, *_SUBMODULES, "__version__"})
