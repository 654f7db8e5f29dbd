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
from ._graphs import WeightKind, as_graph, vertex_indices
from ._input import Csr, as_rhs, singular_components
from ._solve import Method, solve

FloatArray = npt.NDArray[np.float64]


def effective_resistance(
    graph: Any,
    pairs: Sequence[Any] | npt.ArrayLike,
    *,
    weights_are: WeightKind | None = None,
    weight: str | None = "weight",
    rtol: float = 1e-8,
    method: Method = "auto",
    config: Config | None = None,
    threads: int | None = None,
) -> FloatArray:
    """Effective resistances between many pairs of vertices at once.

    The effective resistance of u and v is R(u, v) = (e_u - e_v)^T L^+ (e_u - e_v): the voltage
    between u and v when a unit current enters at u and leaves at v, with every edge a resistor
    of its conductance. All pairs are solved together, in one blocked `solve` of one right-hand
    side e_u - e_v per distinct pair.

    Parameters
    ----------
    graph : networkx.Graph or scipy.sparse matrix
        A networkx graph (its edge weights read as `laplacian` reads them), or a graph
        Laplacian, whose off-diagonal entries are minus the conductances. An SDDM matrix is a
        grounded network: its diagonal excess joins each row to a common ground through that
        conductance.
    pairs : array_like of shape (k, 2)
        The pairs: node labels of a networkx graph, or row indices of a matrix.
    weights_are : {"conductance", "resistance"}, optional
        What the edge weights of a networkx graph are (see `laplacian`); required when it has
        weights. networkx's ``resistance_distance`` reads them as resistances, and ignores
        them unless given ``weight=``.
    weight : str or None, default "weight"
        The edge attribute of a networkx graph that holds the weights; None: every edge weighs 1.
    rtol : float, default 1e-8
        The relative residual of the solve. Each resistance is taken as the energy form
        2 b^T x - x^T L x, whose error is of the order of the square of the solve's, so 1e-8
        gives resistances to about machine precision.
    method : {"auto", "factor", "jacobi"}, default "auto"
        The preconditioner of the solve (see `solve`).
    config : Config, optional
        Seed, split edges and backend of the factor (see `Config`).
    threads : int or None, default None
        Threads of the solve; None for every core the process may use.

    Returns
    -------
    numpy.ndarray
        float64, shape (k,): R(u, v) for every pair, 0 where u == v, and inf where no path
        joins u and v (different connected components, not both reaching ground).

    Raises
    ------
    TypeError
        For a graph, pairs or an argument of the wrong type, as `laplacian` and `solve` raise
        them, naming the argument.
    ValueError
        For a matrix that is not a Laplacian or SDDM, pairs that are not pairs of vertices of
        the graph, or settings out of range.

    See Also
    --------
    potentials : the potentials of a network with some vertices held at given values.
    laplacian : the Laplacian of a networkx graph, an edge list or an adjacency matrix.
    solve : the blocked solve behind it.

    Examples
    --------
    A triangle with a pendant vertex, every edge a unit resistor: two resistors of 1 in series
    (2) in parallel with one of 1 give 2/3, and the pendant edge adds 1 in series.

    >>> import numpy as np, morvane
    >>> L = morvane.laplacian(np.array([[0, 1], [1, 2], [2, 0], [2, 3]]))
    >>> np.round(morvane.effective_resistance(L, [[0, 1], [0, 3], [1, 1]]), 6)
    array([0.666667, 1.666667, 0.      ])

    With networkx, pairs of nodes and weights read as resistances:

    >>> import networkx as nx
    >>> G = nx.Graph([("a", "b", {"weight": 2.0}), ("b", "c", {"weight": 3.0})])
    >>> morvane.effective_resistance(G, [("a", "c")], weights_are="resistance").round(6)
    array([5.])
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
    weights_are: WeightKind | None = None,
    weight: str | None = "weight",
    rtol: float = 1e-8,
    method: Method = "auto",
    config: Config | None = None,
    threads: int | None = None,
) -> FloatArray:
    """Potentials of an electrical network with the `boundary` vertices held at `values`.

    Finds x with x[boundary] = values and (L x)[i] = currents[i] at every other vertex i: the
    current injected there (zero by default: Kirchhoff's law, every other vertex at the
    weighted mean of its neighbours, a harmonic function). The other vertices' rows form the
    system L_II x_I = currents_I - L_IB values, which is SDDM: each row keeps its conductance to
    the boundary as diagonal excess. It is solved in one `solve`, k problems at once when
    `values` or `currents` have k columns.

    Parameters
    ----------
    graph : networkx.Graph or scipy.sparse matrix
        A networkx graph (its edge weights read as `laplacian` reads them), or a Laplacian or
        SDDM matrix, whose off-diagonal entries are minus the conductances; diagonal excess is
        a conductance to a ground held at 0.
    boundary : array_like of shape (b,)
        The vertices held at given values: node labels of a networkx graph, or row indices of a
        matrix; each at most once.
    values : array_like of shape (b,) or (b, k)
        Their values, one column per problem.
    currents : array_like of shape (n,) or (n, k), optional
        The current injected at every vertex (entries at boundary vertices are ignored); zero
        by default.
    weights_are : {"conductance", "resistance"}, optional
        What the edge weights of a networkx graph are (see `laplacian`); required when it has
        weights.
    weight : str or None, default "weight"
        The edge attribute of a networkx graph that holds the weights; None: every edge weighs 1.
    rtol : float, default 1e-8
        The relative residual of the solve.
    method : {"auto", "factor", "jacobi"}, default "auto"
        The preconditioner of the solve (see `solve`).
    config : Config, optional
        Seed, split edges and backend of the factor (see `Config`).
    threads : int or None, default None
        Threads of the solve; None for every core the process may use.

    Returns
    -------
    numpy.ndarray
        float64, shape (n,), or (n, k) for k problems, in the order of the matrix's rows or of
        ``list(graph)``. A part of the network that reaches neither a boundary vertex nor
        ground has no defined potential: its vertices get nan.

    Raises
    ------
    TypeError
        For a graph, boundary or an argument of the wrong type, as `laplacian` and `solve`
        raise them, naming the argument.
    ValueError
        For a matrix that is not a Laplacian or SDDM, a boundary vertex that is not in the
        graph or is given twice, values or currents of the wrong shape (or of different
        numbers of columns), or settings out of range.

    See Also
    --------
    effective_resistance : resistances between pairs of vertices.
    laplacian : the Laplacian of a networkx graph, an edge list or an adjacency matrix.
    solve : the solve behind it.

    Examples
    --------
    A path of three unit resistors, its ends held at 1 and 0 volts: the voltage falls evenly
    along it.

    >>> import numpy as np, morvane
    >>> L = morvane.laplacian(np.array([[0, 1], [1, 2], [2, 3]]))
    >>> morvane.potentials(L, [0, 3], [1.0, 0.0])
    array([1.        , 0.66666667, 0.33333333, 0.        ])

    Two problems at once, the second with a unit current injected at vertex 1:

    >>> morvane.potentials(L, [0, 3], [[1.0, 0.0], [0.0, 0.0]],
    ...                    currents=np.array([[0.0, 0.0], [0.0, 1.0], [0.0, 0.0], [0.0, 0.0]])).round(6)
    array([[1.      , 0.      ],
           [0.666667, 0.666667],
           [0.333333, 0.333333],
           [0.      , 0.      ]])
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
    A: Csr, rhs: FloatArray, *, rtol: float, method: Method, config: Config | None, threads: int | None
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
