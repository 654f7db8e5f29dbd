"""Renumbering a matrix for locality before it is factored.

The elimination and the application walk the factor in elimination order and read the vertices'
neighbours at their working indices: when the numbering scatters neighbours over the whole
range, nearly every such read misses the caches. A reverse Cuthill-McKee renumbering brings
them close on a matrix numbered without locality, such as the suite's refined mesh, whose
numbering places neighbours a third of the range apart on average: its factorization and solve
gain far more than the renumbering costs. On grids numbered row by row the neighbours are
already close, and on the random regular and power-law graphs (expanders) no numbering brings
them close: there the renumbering only costs (as much as the whole Jacobi solve that the
automatic choice picks for them), so "auto" renumbers only a scattered matrix, and only once a
factor is certain to be made. Measured in bench/RESULTS.md, section "Renumbering for locality".
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp
from scipy.sparse.csgraph import reverse_cuthill_mckee

REORDERS = ("auto", "none", "rcm")
# Below this many rows the factor and the vectors stay in the caches whatever the numbering,
# and renumbering cannot pay for itself.
AUTO_MIN_ROWS = 100_000
# "Scattered": the mean distance |i - j| of the stored entries' row and column is above this
# share of the dimension (0.35 on the suite's mesh; about sqrt(N) / N on a grid numbered row by
# row; 1/3 for a random numbering).
AUTO_MIN_SPREAD = 1 / 16


def check_reorder(reorder: object) -> str:
    if not isinstance(reorder, str) or reorder not in REORDERS:
        raise ValueError(f"reorder must be one of {', '.join(repr(r) for r in REORDERS)}, got {reorder!r}")
    return reorder


def scattered(csr: sp.csr_array) -> bool:
    """Whether the numbering of csr scatters neighbours, by the mean row-column distance of its
    stored entries (one pass over them)."""
    n = csr.shape[0]
    if n < AUTO_MIN_ROWS or csr.nnz == 0:
        return False
    rows = np.repeat(np.arange(n, dtype=np.int64), np.diff(csr.indptr))
    spread = np.abs(rows - csr.indices.astype(np.int64)).mean()
    return bool(spread > AUTO_MIN_SPREAD * n)


def wanted(csr: sp.csr_array, reorder: str) -> bool:
    """Whether a factor of csr should be made of its renumbered matrix."""
    return reorder == "rcm" or (reorder == "auto" and scattered(csr))


def rcm(csr: sp.csr_array) -> npt.NDArray[np.int64]:
    """The reverse Cuthill-McKee order of csr's graph: order[k] is the row that becomes row k."""
    return reverse_cuthill_mckee(sp.csr_matrix(csr), symmetric_mode=True).astype(np.int64)
