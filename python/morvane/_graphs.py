"""`morvane.laplacian`: graph Laplacians from networkx graphs, edge lists and adjacency matrices,
and the graph argument that the electrical, spectral and segmentation functions share.

networkx is never imported here: a networkx graph can only reach us if its caller imported
networkx already, so `sys.modules` tells whether an object may be one.
"""

from __future__ import annotations

import operator
import sys
from collections.abc import Hashable, Sequence
from typing import Any, Literal, TypeAlias

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp

from ._input import SYMMETRY_RTOL, Csr, as_csr, describe, non_negative_real, symmetrized

WeightKind = Literal["conductance", "resistance"]
WEIGHT_KINDS = ("conductance", "resistance")
_U32_MAX = int(np.iinfo(np.uint32).max)

# A Laplacian handed back to the caller: scipy's array interface, as `laplacian` makes it.
Laplacian: TypeAlias = sp.csr_array


def is_networkx_graph(obj: object) -> bool:
    """Whether obj is a networkx graph, without importing networkx (see the module's note)."""
    nx = sys.modules.get("networkx")
    return nx is not None and isinstance(obj, nx.Graph)



def _check_kind(weights_are: Any, weighted: bool, hint: str) -> str:
    """The weights' kind, required whenever the input carries weights: a conductance and a
    resistance of 2 give Laplacians four times apart, and nothing in the numbers tells which was
    meant."""
    if weights_are is None:
        if weighted:
            raise TypeError(
                "weights_are must say what the weights are, 'conductance' or 'resistance' " + hint
            )
        return "conductance"  # unit weights: both readings agree
    if not isinstance(weights_are, str) or weights_are not in WEIGHT_KINDS:
        raise ValueError(f"weights_are must be 'conductance' or 'resistance', got {weights_are!r}")
    return weights_are


def _conductances(w: npt.NDArray[np.float64], kind: str, where: Any) -> npt.NDArray[np.float64]:
    """Conductances from weights of the given kind; `where(i)` names the i-th weight in a message.

    A conductance of 0 is no edge at all; a resistance of 0 would be an infinite conductance,
    a short circuit that no Laplacian can hold, so it is refused.
    """
    finite = np.isfinite(w)
    if not finite.all():
        i = int(np.argmin(finite))
        raise ValueError(f"{where(i)} is {w[i]}; weights must be finite")
    if kind == "conductance":
        bad = w < 0
        if bad.any():
            i = int(np.argmax(bad))
            raise ValueError(f"{where(i)} is {w[i]}; conductances must be non-negative")
        return w
    bad = w <= 0
    if bad.any():
        i = int(np.argmax(bad))
        raise ValueError(f"{where(i)} is {w[i]}; resistances must be positive")
    return 1.0 / w


def assemble(
    u: npt.NDArray[np.intp], v: npt.NDArray[np.intp], c: npt.NDArray[np.float64], n: int
) -> Laplacian:
    """The n x n Laplacian of the edges (u[e], v[e]) with conductances c[e], u[e] != v[e].

    Parallel edges add their conductances (as parallel resistors do); edges of conductance 0 are
    dropped, so a vertex without a positive edge has an empty row. Columns are sorted.
    """
    keep = c > 0
    u, v, c = u[keep], v[keep], c[keep]
    degree = np.bincount(u, weights=c, minlength=n) + np.bincount(v, weights=c, minlength=n)
    diagonal = np.flatnonzero(degree)
    rows = np.concatenate([u, v, diagonal])
    cols = np.concatenate([v, u, diagonal])
    vals = np.concatenate([-c, -c, degree[diagonal]])
    L: Laplacian = sp.csr_array(sp.coo_array((vals, (rows, cols)), shape=(n, n)))
    L.sum_duplicates()
    return L


# ---- the three kinds of input -------------------------------------------------------------------


def _from_edges(edges: Any, weights: Any, kind: Any, n: Any) -> Laplacian:
    try:
        arr = np.asarray(edges)
    except (TypeError, ValueError):  # ragged nesting, e.g. an (edges, weights) tuple
        raise TypeError("graph as an edge list must be an integer array of shape (m, 2)") from None
    if arr.size == 0 and arr.ndim <= 2:
        arr = arr.reshape(0, 2).astype(np.intp)
    if arr.dtype.kind not in "iu":
        raise TypeError(f"graph as an edge list must be an integer array of shape (m, 2), got dtype {arr.dtype}")
    if arr.ndim != 2 or arr.shape[1] != 2:
        raise ValueError(f"graph as an edge list must have shape (m, 2), got shape {arr.shape}")
    m = arr.shape[0]
    if m and int(arr.min()) < 0:
        row = int(np.argmax((arr < 0).any(axis=1)))
        raise ValueError(f"graph has a negative vertex index at edge {row}: {arr[row].tolist()}")
    top = int(arr.max()) + 1 if m else 0
    if n is None:
        n = top
    else:
        if isinstance(n, bool):
            raise TypeError("n must be an integer or None, got bool")
        try:
            n = operator.index(n)
        except TypeError:
            raise TypeError(f"n must be an integer or None, got {describe(n)}") from None
        if not 0 <= n <= _U32_MAX:
            raise ValueError(f"n must be between 0 and {_U32_MAX}, got {n}")
        if n < top:
            row = int(np.argmax((arr >= n).any(axis=1)))
            raise ValueError(f"graph has vertex index {int(arr[row].max())} at edge {row}, but n is {n}")
    loops = arr[:, 0] == arr[:, 1]
    if loops.any():
        row = int(np.argmax(loops))
        raise ValueError(f"graph has a self-loop at edge {row} (vertex {int(arr[row, 0])}); a Laplacian has no place for one")
    if n > _U32_MAX:
        raise ValueError(f"graph has vertex index {n - 1}; at most {_U32_MAX} vertices fit morvane's indices")
    if weights is None:
        _check_kind(kind, weighted=False, hint="")
        w = np.ones(m)
        kind = "conductance"
    else:
        try:
            warr = np.asarray(weights)
        except (TypeError, ValueError):
            raise TypeError("weights must be a 1-D array of numbers") from None
        if warr.dtype.kind not in "fiu":
            raise TypeError(f"weights must have a real floating-point or integer dtype, got {warr.dtype}")
        if warr.ndim != 1 or warr.shape[0] != m:
            raise ValueError(f"weights must have one entry per edge: shape ({m},), got shape {warr.shape}")
        kind = _check_kind(kind, weighted=True, hint="(weights were given)")
        w = warr.astype(np.float64)
    c = _conductances(w, kind, lambda i: f"weights[{i}]")
    return assemble(arr[:, 0].astype(np.intp), arr[:, 1].astype(np.intp), c, n)


def _from_adjacency(W: Any, kind: Any, symmetry_rtol: float) -> Laplacian:
    # A boolean matrix is a pattern: every stored True an edge of weight 1.
    csr = as_csr(W.astype(np.float64) if W.dtype == np.bool_ else W, "graph")
    kind = _check_kind(kind, weighted=True, hint="(every stored entry of an adjacency matrix is a weight)")
    if not csr.has_canonical_format:  # duplicates summed once, before mirrors are compared
        csr = csr.copy()
        csr.sum_duplicates()
    csr = symmetrized(csr, symmetry_rtol)
    n = csr.shape[0]
    coo = csr.tocoo()
    coo.sum_duplicates()
    rows, cols, vals = coo.row.astype(np.intp), coo.col.astype(np.intp), coo.data
    stored = vals != 0  # explicit zeros are no edges
    rows, cols, vals = rows[stored], cols[stored], vals[stored]
    loops = rows == cols
    if loops.any():
        i = int(rows[np.argmax(loops)])
        raise ValueError(f"graph has a self-loop at ({i}, {i}); a Laplacian has no place for one")
    # Exact symmetry (what rounding alone set apart is averaged above): the two triangles must
    # hold the same edges with the same weights.
    upper, lower = rows < cols, rows > cols
    key_u = rows[upper] * n + cols[upper]
    key_l = cols[lower] * n + rows[lower]
    order_u, order_l = np.argsort(key_u), np.argsort(key_l)
    ku, kl = key_u[order_u], key_l[order_l]
    vu, vl = vals[upper][order_u], vals[lower][order_l]
    if ku.shape != kl.shape or not (np.array_equal(ku, kl) and np.array_equal(vu, vl)):
        i, j = _first_asymmetry(ku, vu, kl, vl, n)
        a, b = csr[i, j], csr[j, i]
        raise ValueError(f"graph is not symmetric: entry ({i}, {j}) is {a} but ({j}, {i}) is {b}")
    iu, ju = ku // n, ku % n
    c = _conductances(vu, kind, lambda e: f"graph entry ({int(iu[e])}, {int(ju[e])})")
    return assemble(iu, ju, c, n)


def _first_asymmetry(
    ku: npt.NDArray[np.intp], vu: npt.NDArray[Any], kl: npt.NDArray[np.intp], vl: npt.NDArray[Any], n: int
) -> tuple[int, int]:
    """The first upper-triangle position (i, j), i < j, whose mirror differs, in row-major order."""
    upper = dict(zip(ku.tolist(), vu.tolist()))
    lower = dict(zip(kl.tolist(), vl.tolist()))
    bad = [k for k in set(upper) | set(lower) if upper.get(k) != lower.get(k)]
    k = min(bad)
    return int(k // n), int(k % n)


def _from_networkx(G: Any, kind: Any, weight: Any, nodelist: Any) -> tuple[Laplacian, list[Hashable]]:
    if G.is_directed():
        raise ValueError(
            f"graph is directed ({describe(G)}); a Laplacian needs an undirected graph, "
            "e.g. graph.to_undirected()"
        )
    nodes = list(G) if nodelist is None else _check_nodelist(G, nodelist)
    index = {node: i for i, node in enumerate(nodes)}
    if weight is not None and not isinstance(weight, str):
        raise TypeError(f"weight must be an edge attribute name (str) or None, got {describe(weight)}")
    triples = list(G.edges(data=weight, default=1.0)) if weight is not None else [(a, b, 1.0) for a, b in G.edges()]
    weighted = weight is not None and any(weight in d for _, _, d in G.edges(data=True))
    kind = _check_kind(
        kind,
        weighted,
        f"(graph has {weight!r} attributes: networkx's laplacian_matrix reads them as conductances, "
        "its resistance_distance as resistances); or weight=None to ignore them",
    )
    m = len(triples)
    u = np.empty(m, dtype=np.intp)
    v = np.empty(m, dtype=np.intp)
    w = np.empty(m, dtype=np.float64)
    for e, (a, b, value) in enumerate(triples):
        if a == b:
            raise ValueError(f"graph has a self-loop at node {a!r}; a Laplacian has no place for one")
        u[e], v[e] = index[a], index[b]
        try:
            w[e] = float(value)
        except (TypeError, ValueError):
            raise TypeError(f"graph edge ({a!r}, {b!r}) has {weight!r} = {value!r}, which is not a number") from None
    c = _conductances(w, kind, lambda e: f"graph edge ({triples[e][0]!r}, {triples[e][1]!r}) {weight!r}")
    return assemble(u, v, c, len(nodes)), nodes


def _check_nodelist(G: Any, nodelist: Any) -> list[Hashable]:
    if isinstance(nodelist, (str, bytes)) or not hasattr(nodelist, "__iter__"):
        raise TypeError(f"nodelist must be a sequence of the graph's nodes, got {describe(nodelist)}")
    nodes = list(nodelist)
    seen: set[Hashable] = set()
    for node in nodes:
        if node not in G:
            raise ValueError(f"nodelist holds {node!r}, which is not a node of graph")
        if node in seen:
            raise ValueError(f"nodelist holds {node!r} twice")
        seen.add(node)
    if len(nodes) != G.number_of_nodes():
        missing = next(node for node in G if node not in seen)
        raise ValueError(f"nodelist must list every node of graph: {missing!r} is missing")
    return nodes


def laplacian(
    graph: Any,
    weights: npt.ArrayLike | None = None,
    *,
    weights_are: WeightKind | None = None,
    n: int | None = None,
    weight: str | None = "weight",
    nodelist: Sequence[Hashable] | None = None,
    symmetry_rtol: float = SYMMETRY_RTOL,
) -> Laplacian:
    """The graph Laplacian L = D - W of an undirected graph, as a scipy.sparse csr_array.

    Parameters
    ----------
    graph : networkx.Graph, array_like of int of shape (m, 2), or scipy.sparse matrix
        One of

        - a networkx graph (``Graph`` or ``MultiGraph``): rows in the order of ``list(graph)``,
          or of `nodelist`; the weights are the edge attribute `weight`;
        - an edge list: an integer array of shape (m, 2) of vertex indices, with `weights` and
          `n`;
        - an adjacency matrix: a square, symmetric scipy.sparse matrix W with a zero diagonal,
          whose entry W[i, j] weighs the edge {i, j}.
    weights : array_like of shape (m,), optional
        The weights of an edge list (None: every edge weighs 1).
    weights_are : {'conductance', 'resistance'}, optional
        What the weights are: a conductance gives L[i, j] = -w, a resistance L[i, j] = -1 / w.
        Required whenever the input carries weights, because the two readings differ and
        nothing in the numbers tells them apart: networkx's own functions do not agree on it.
        ``networkx.laplacian_matrix`` and ``normalized_laplacian_matrix`` take the edge weights
        as conductances (entries of W); ``networkx.resistance_distance`` and
        ``effective_graph_resistance`` take them as resistances (``invert_weight=True``, their
        default) and ignore them unless given ``weight=``. Unweighted input needs none.
    n : int, optional
        The vertices of an edge list (None: the largest index plus one).
    weight : str or None, default 'weight'
        The edge attribute of a networkx graph that holds the weights (edges without it weigh
        1; None: every edge weighs 1).
    nodelist : sequence, optional
        The rows' order for a networkx graph: every node exactly once.
    symmetry_rtol : float, default 1e-10
        For an adjacency matrix: mirrored entries W[i, j], W[j, i] that differ by at most
        ``symmetry_rtol * max(abs(W[i, j]), abs(W[j, i]))`` are taken as one weight rounded two ways
        (scikit-learn's affinities are symmetric to rounding only) and replaced by their
        average; pairs further apart are refused. 1e-10 is the tolerance of scikit-learn's
        ``check_symmetric`` (absolute there, relative here); 0 demands exact symmetry.

    Returns
    -------
    scipy.sparse.csr_array
        L, float64, its columns sorted. Parallel edges (a MultiGraph, repeated rows of an edge
        list, duplicate entries of a matrix) add their conductances, as parallel resistors do;
        a conductance of 0 is no edge. A vertex without edges has an empty row.

    Raises
    ------
    TypeError
        Input of the wrong type, weighted input without `weights_are`, arguments that do not
        apply to the kind of graph given (`weights` or `n` with a networkx graph or a matrix,
        `nodelist` without a networkx graph), a symmetry_rtol that is not a real number.
    ValueError
        Negative, zero (resistance) or non-finite weights, self-loops, edges and weights of
        different lengths, vertex indices outside 0 .. n - 1, directed graphs, an adjacency
        matrix that is not symmetric within symmetry_rtol, a nodelist that is not the graph's
        nodes, a negative or non-finite symmetry_rtol.

    See Also
    --------
    morvane.effective_resistance, morvane.potentials : Functions that take the Laplacian.
    scipy.sparse.csgraph.laplacian : The Laplacian of a matrix, without the checks.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, morvane
    >>> edges = np.array([[0, 1], [1, 2]])
    >>> morvane.laplacian(edges, np.array([1.0, 4.0]), weights_are="resistance").toarray()
    array([[ 1.  , -1.  ,  0.  ],
           [-1.  ,  1.25, -0.25],
           [ 0.  , -0.25,  0.25]])

    An affinity whose two triangles differ in the last bit, as kernels evaluated on each
    triangle make them:

    >>> W = sp.csr_array(np.array([[0.0, 0.1], [0.1 + 2**-56, 0.0]]))
    >>> morvane.laplacian(W, weights_are="conductance").toarray()
    array([[ 0.1, -0.1],
           [-0.1,  0.1]])
    """
    return laplacian_and_nodes(
        graph, weights, weights_are=weights_are, n=n, weight=weight, nodelist=nodelist, symmetry_rtol=symmetry_rtol
    )[0]


def laplacian_and_nodes(
    graph: Any,
    weights: Any = None,
    *,
    weights_are: Any = None,
    n: Any = None,
    weight: Any = "weight",
    nodelist: Any = None,
    symmetry_rtol: Any = SYMMETRY_RTOL,
) -> tuple[Laplacian, list[Hashable] | None]:
    """`laplacian`, with the node of every row for a networkx graph (None for other input)."""
    rtol = non_negative_real(symmetry_rtol, "symmetry_rtol")
    if is_networkx_graph(graph):
        if weights is not None:
            raise TypeError("weights applies to an edge list; a networkx graph carries its weights as edge attributes")
        if n is not None:
            raise TypeError("n applies to an edge list; a networkx graph has its own nodes")
        return _from_networkx(graph, weights_are, weight, nodelist)
    if nodelist is not None:
        raise TypeError("nodelist applies to a networkx graph")
    if sp.issparse(graph):
        if weights is not None:
            raise TypeError("weights applies to an edge list; an adjacency matrix holds its weights")
        if n is not None:
            raise TypeError("n applies to an edge list; an adjacency matrix has its own shape")
        return _from_adjacency(graph, weights_are, rtol), None
    if isinstance(graph, (np.ndarray, list, tuple)):
        return _from_edges(graph, weights, weights_are, n), None
    raise TypeError(
        "graph must be a networkx graph, an (m, 2) integer edge array or a scipy.sparse adjacency "
        f"matrix, got {describe(graph)}"
    )


# ---- graphs handed to the solvers ---------------------------------------------------------------


def check_laplacian(L: Csr, name: str) -> None:
    """Refuse a matrix that is not symmetric, diagonally dominant with non-positive off-diagonals,
    with a message naming the argument. The factorization proves the same itself, in the same
    form (the same dominance tolerance), but its message speaks of the matrix it was handed,
    which may be a part of the caller's."""
    n = L.shape[0]
    counts = np.diff(L.indptr)
    rows = np.repeat(np.arange(n), counts)
    cols = L.indices
    off = rows != cols
    positive = off & (L.data > 0)
    if positive.any():
        e = int(np.argmax(positive))
        raise ValueError(
            f"{name} has a positive off-diagonal at ({int(rows[e])}, {int(cols[e])}): a Laplacian holds minus "
            "the conductances there (an adjacency matrix goes through morvane.laplacian first)"
        )
    asymmetric = L != L.T
    if asymmetric.nnz:
        coo = sp.coo_array(asymmetric)
        first = int(np.argmin(coo.row * n + coo.col))
        i, j = int(coo.row[first]), int(coo.col[first])
        raise ValueError(f"{name} is not symmetric: entry ({i}, {j}) is {L[i, j]} but ({j}, {i}) is {L[j, i]}")
    d = np.bincount(rows[~off], weights=L.data[~off], minlength=n)
    s = np.bincount(rows[off], weights=L.data[off], minlength=n)
    excess = d + s
    magnitude = d + (np.abs(d) - excess)
    short = excess < -(magnitude * np.finfo(np.float64).eps) * counts
    if short.any():
        i = int(np.argmax(short))
        raise ValueError(
            f"{name} is not diagonally dominant at row {i}: its diagonal {d[i]:.6g} is less than the "
            f"sum {-s[i]:.6g} of its off-diagonal magnitudes"
        )


def as_graph(
    graph: Any,
    *,
    weights_are: Any = None,
    weight: Any = "weight",
    name: str = "graph",
    symmetry_rtol: Any = SYMMETRY_RTOL,
) -> tuple[Csr, list[Hashable] | None]:
    """The Laplacian or SDDM matrix of a graph argument, and the node of every row.

    A networkx graph goes through `laplacian`; a scipy.sparse matrix or 2-D ndarray is taken
    as the Laplacian (or SDDM matrix) itself and checked, its mirrored entries equal up to
    `symmetry_rtol` averaged first (`symmetrized`)."""
    rtol = non_negative_real(symmetry_rtol, "symmetry_rtol")
    if is_networkx_graph(graph):
        return laplacian_and_nodes(graph, weights_are=weights_are, weight=weight)
    if not (sp.issparse(graph) or isinstance(graph, np.ndarray)):
        raise TypeError(
            f"{name} must be a networkx graph or a graph Laplacian (a scipy.sparse matrix), got {describe(graph)}; "
            "morvane.laplacian builds one from an edge list or an adjacency matrix"
        )
    if weights_are is not None:
        raise TypeError(f"weights_are applies to a networkx graph; {name} is a Laplacian, whose entries are conductances")
    L = symmetrized(as_csr(graph, name), rtol)
    if not L.has_sorted_indices:
        L = L.sorted_indices()
    check_laplacian(L, name)
    return L, None


def vertex_indices(items: Any, nodes: list[Hashable] | None, n: int, name: str, *, width: int | None) -> npt.NDArray[np.intp]:
    """Row numbers of the vertices in `items`: node labels of a networkx graph (`nodes` its rows),
    or integer indices 0 .. n - 1. width=2: a sequence of pairs, shape (k, 2); None: a flat
    sequence, shape (k,)."""
    if nodes is not None:
        index = {node: i for i, node in enumerate(nodes)}
        try:
            flat = list(items)
        except TypeError:
            raise TypeError(f"{name} must be a sequence of nodes of graph, got {describe(items)}") from None
        out = np.empty((len(flat), width) if width else len(flat), dtype=np.intp)
        for r, item in enumerate(flat):
            members = item
            if width:
                try:
                    members = tuple(item)
                except TypeError:
                    raise TypeError(f"{name}[{r}] must be a pair of nodes, got {item!r}") from None
                if len(members) != width:
                    raise ValueError(f"{name}[{r}] must be a pair of nodes, got {item!r}")
            for c, node in enumerate(members if width else (members,)):
                try:
                    position = index[node]
                except (KeyError, TypeError):
                    raise ValueError(f"{name} holds {node!r}, which is not a node of graph") from None
                if width:
                    out[r, c] = position
                else:
                    out[r] = position
        return out
    try:
        arr = np.asarray(items)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be an integer array of vertex indices") from None
    if arr.size == 0:
        arr = arr.reshape((0, width) if width else (0,)).astype(np.intp)
    if arr.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integer vertex indices, got dtype {arr.dtype}")
    if width and (arr.ndim != 2 or arr.shape[1] != width):
        raise ValueError(f"{name} must have shape (k, {width}), got shape {arr.shape}")
    if not width and arr.ndim != 1:
        raise ValueError(f"{name} must be 1-D, got shape {arr.shape}")
    outside = (arr < 0) | (arr >= n)
    if outside.any():
        where = np.argwhere(outside)[0]
        raise ValueError(f"{name} has vertex index {int(arr[tuple(where)])}, outside 0 .. {n - 1}")
    return arr.astype(np.intp)
