"""Electrical networks on a graph: effective resistances between many pairs of vertices, and
potentials with some vertices held at given values (a Dirichlet problem), each one blocked
`morvane.solve` over all pairs or all problems at once."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp

from ._config import Config

from ._graphs import as_graph, vertex_indices
from ._input import Csr, as_rhs, singular_components
from ._solve import solve

FloatArray = npt.NDArray[np.float64]


def effective_resistance(
    graph: Any,
    pairs: Sequence[Any] | npt.ArrayLike,
    *,
    weights_are: str | None = None,
    weight: str | None = "weight",
    rtol: float = 1e-8,
    method: str = "auto",
    config: Config | None = None,
    threads: int | None = None,
) -> FloatArray:
    """Effective resistances R(u, v) = (e_u - e_v)^T L^+ (e_u - e_v) for many pairs at once.

    graph is a networkx graph (`pairs` then holds node labels, and `weights_are` and `weight`
    are those of `morvane.laplacian`: networkx's ``resistance_distance`` reads weights as
    resistances and ignores them unless given ``weight=``) or a graph Laplacian, whose entries
    are conductances (`pairs` then holds row indices). An SDDM matrix is a grounded network:
    its diagonal excess joins each row to a common ground through that conductance.

    pairs has shape (k, 2). All pairs are solved together, in one blocked `morvane.solve` of
    one right-hand side e_u - e_v per distinct pair; each resistance is then the energy form
    2 b^T x - x^T L x, whose error is of the order of the square of the solve's, so `rtol`
    (the solve's relative residual) of 1e-8 gives resistances to about machine precision.

    Returns a float64 array of shape (k,): 0 where u == v, and inf where no path joins u and v
    (different connected components, not both reaching ground).

    >>> import numpy as np, morvane
    >>> L = morvane.laplacian(np.array([[0, 1], [1, 2], [2, 0], [2, 3]]))
    >>> np.round(morvane.effective_resistance(L, [[0, 1], [0, 3], [1, 1]]), 6)
    array([0.666667, 1.666667, 0.      ])

    Raises TypeError and ValueError as `morvane.laplacian` and `morvane.solve` do, naming the
    argument: a matrix that is not a Laplacian or SDDM, pairs that are not pairs of vertices.
    """
    L, nodes = as_graph(graph, weights_are=weights_are, weight=weight)
    n = L.shape[0]
    P = vertex_indices(pairs, nodes, n, "pairs", width=2)
    out = np.zeros(P.shape[0])
    if P.shape[0] == 0:
        return out
    _, label = singular_components(L)
    u, v = P[:, 0], P[:, 1]
    # Joined: the same singular component, or both in the part that reaches ground (label -1).
    joined = label[u] == label[v]
    out[~joined] = np.inf
    todo = joined & (u != v)
    if not todo.any():
        return out
    key = np.sort(P[todo], axis=1)
    distinct, back = np.unique(key, axis=0, return_inverse=True)
    k = distinct.shape[0]
    B = np.zeros((n, k))
    columns = np.arange(k)
    B[distinct[:, 0], columns] = 1.0
    B[distinct[:, 1], columns] = -1.0
    X = solve(L, B, rtol=rtol, method=method, config=config, threads=threads).x
    # For the exact solution x* and x = x* + err: 2 b^T x - x^T L x = b^T x* - err^T L err.
    energy = np.einsum("ij,ij->j", X, L @ X)
    drop = X[distinct[:, 0], columns] - X[distinct[:, 1], columns]
    out[todo] = (2.0 * drop - energy)[back.ravel()]
    return out


def potentials(
    graph: Any,
    boundary: Sequence[Any] | npt.ArrayLike,
    values: npt.ArrayLike,
    *,
    currents: npt.ArrayLike | None = None,
    weights_are: str | None = None,
    weight: str | None = "weight",
    rtol: float = 1e-8,
    method: str = "auto",
    config: Config | None = None,
    threads: int | None = None,
) -> FloatArray:
    """Potentials of an electrical network with the `boundary` vertices held at `values`.

    Finds x with x[boundary] = values and (L x)[i] = currents[i] at every other vertex i: the
    current injected there (zero by default: Kirchhoff's law, every other vertex at the
    weighted mean of its neighbours, a harmonic function). The other vertices' rows form the
    system L_II x_I = currents_I - L_IB values, which is SDDM: each row keeps its conductance to
    the boundary as diagonal excess. It is solved in one `morvane.solve`, k problems at once
    when values (shape (b,) or (b, k)) or currents (shape (n,) or (n, k)) have k columns.

    graph is a networkx graph (`boundary` then holds node labels and the result follows the
    order of ``list(graph)``; `weights_are` and `weight` are those of `morvane.laplacian`) or a
    Laplacian or SDDM matrix (`boundary` holds row indices); diagonal excess is a conductance to
    a ground held at 0. A part of the network that reaches neither a boundary vertex nor ground
    has no defined potential: its vertices get nan.

    Returns an array of shape (n,), or (n, k) for k problems.

    >>> import numpy as np, morvane
    >>> L = morvane.laplacian(np.array([[0, 1], [1, 2], [2, 3]]))   # a path of four vertices
    >>> morvane.potentials(L, [0, 3], [1.0, 0.0])
    array([1.        , 0.66666667, 0.33333333, 0.        ])

    Raises TypeError and ValueError naming the argument, as `morvane.laplacian` and
    `morvane.solve` do; ValueError for a boundary vertex given twice and for values or currents
    of the wrong shape.
    """
    L, nodes = as_graph(graph, weights_are=weights_are, weight=weight)
    n = L.shape[0]
    held = vertex_indices(boundary, nodes, n, "boundary", width=None)
    if np.unique(held).size != held.size:
        seen, counts = np.unique(held, return_counts=True)
        twice = int(seen[np.argmax(counts > 1)])
        raise ValueError(f"boundary holds vertex {nodes[twice] if nodes else twice!r} twice")
    fixed = _rows(values, held.size, "values", "boundary has")
    injected = None if currents is None else _rows(currents, n, "currents", "graph has")
    widths = [a.shape[1] for a in (fixed, injected) if a is not None and a.ndim == 2]
    if len(set(widths)) > 1:
        assert injected is not None
        raise ValueError(
            f"values and currents must have the same number of columns, got shapes {fixed.shape} and {injected.shape}"
        )
    wide = bool(widths)
    k = widths[0] if widths else 1
    x = np.zeros((n, k))
    x[held] = fixed.reshape(held.size, -1)
    interior = np.ones(n, dtype=bool)
    interior[held] = False
    inner = np.flatnonzero(interior)
    if inner.size:
        system, rhs = dirichlet_system(L, inner, held, x[held])
        if injected is not None:
            rhs += injected.reshape(n, -1)[inner]
        x[inner] = solve_grounded(system, rhs, rtol=rtol, method=method, config=config, threads=threads)
    return x if wide else x[:, 0]


def _rows(a: npt.ArrayLike, rows: int, name: str, against: str) -> FloatArray:
    """a as float64 of shape (rows,) or (rows, k), checked as `solve` checks b."""
    shape = np.shape(a)
    if len(shape) in (1, 2) and shape[0] != rows:
        raise ValueError(f"{name} has {shape[0]} rows but {against} {rows}")
    return as_rhs(a, rows, name=name)


def dirichlet_system(
    L: Csr, inner: npt.NDArray[np.intp], held: npt.NDArray[np.intp], values: FloatArray
) -> tuple[Csr, FloatArray]:
    """The rows `inner` of L x = 0 with x[held] = values (shape (len(held), k)) moved to the
    right: (L_II, -L_IB values). L_II is a principal submatrix of an SDDM matrix, so SDDM too."""
    rows = L[inner]
    system = sp.csr_array(rows[:, inner])
    rhs = -(sp.csr_array(rows[:, held]) @ values)
    return system, np.asarray(rhs, dtype=np.float64)


def solve_grounded(
    A: Csr, rhs: FloatArray, *, rtol: float, method: str, config: Config | None, threads: int | None
) -> FloatArray:
    """Solve A X = rhs (shape (n, k)) on every connected component of A that holds diagonal
    excess; rows of the others (singular, their solution undetermined) get nan."""
    _, label = singular_components(A)
    floating = label >= 0
    X = np.full(rhs.shape, np.nan)
    keep = np.flatnonzero(~floating)
    if keep.size:
        part = A if keep.size == A.shape[0] else sp.csr_array(A[keep][:, keep])
        X[keep] = solve(part, rhs[keep], rtol=rtol, method=method, config=config, threads=threads).x
    return X
