"""Generated SDDM and Laplacian test problems, shared by the command-line tool and the benchmark.

Every generator takes an approximate number of unknowns and returns a `Problem`: a symmetric CSR
matrix with float64 values and int32 indices, and a right-hand side drawn from a seeded normal
distribution. Grounded problems are the interior block of a larger Laplacian (Dirichlet
boundary), so their boundary rows carry diagonal excess; the singular ones get a right-hand side
with zero sum so that the system is consistent.
"""

from __future__ import annotations

import re
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp

__all__ = ["KINDS", "Problem", "generate", "parse_generate", "make", "right_hand_sides"]

FloatArray = npt.NDArray[np.float64]
Kind = Literal["grid2d", "grid3d", "regular", "powerlaw", "contrast", "mesh"]


@dataclass(frozen=True, eq=False)
class Problem:
    """A generated system A x = b.

    Attributes
    ----------
    name : str
        ``"KIND:N"``, the kind and the number of unknowns, as `generate` reads it back.
    description : str
        What the problem is, in a few words (``"grounded 2-D grid, 500 x 500"``).
    A : scipy.sparse.csr_array
        The matrix: symmetric, float64 values, int32 indices, SDDM (grounded kinds) or a
        singular graph Laplacian (``regular``, ``powerlaw``).
    b : numpy.ndarray
        The right-hand side, drawn from a seeded normal distribution; its entries sum to zero
        where A is singular, so that the system is consistent.

    See Also
    --------
    make, generate : make one.

    Examples
    --------
    >>> from morvane import problems
    >>> p = problems.make("grid2d", 10_000)
    >>> p.name, p.description, p.A.shape, p.b.shape
    ('grid2d:10000', 'grounded 2-D grid, 100 x 100', (10000, 10000), (10000,))
    """

    name: str
    description: str
    A: sp.csr_array
    b: FloatArray


def _path_laplacian(s: int) -> sp.csr_array:
    """Dirichlet 1-D Laplacian tridiag(-1, 2, -1) of order s: both ends tied to ground."""
    return sp.diags_array(
        [np.full(s - 1, -1.0), np.full(s, 2.0), np.full(s - 1, -1.0)], offsets=[-1, 0, 1], format="csr"
    )


def _kron_sum(*factors: sp.csr_array) -> sp.csr_array:
    total: sp.csr_array | None = None
    for k, f in enumerate(factors):
        term = f
        for j, g in enumerate(factors):
            if j < k:
                term = sp.kron(sp.eye_array(g.shape[0]), term, format="csr")
            elif j > k:
                term = sp.kron(term, sp.eye_array(g.shape[0]), format="csr")
        total = term if total is None else total + term
    assert total is not None
    return _canonical(total)


def _canonical(matrix: Any) -> sp.csr_array:
    A = sp.csr_array(matrix, dtype=np.float64)
    A.sum_duplicates()
    A.eliminate_zeros()
    A.indices = A.indices.astype(np.int32, copy=False)
    A.indptr = A.indptr.astype(np.int32, copy=False)
    return A


def _laplacian(
    n: int, i: npt.NDArray[np.int64], j: npt.NDArray[np.int64], w: FloatArray, ground: FloatArray | None = None
) -> sp.csr_array:
    """Weighted Laplacian of the edges (i[k], j[k], w[k]), plus `ground` on the diagonal."""
    rows = np.concatenate([i, j, i, j])
    cols = np.concatenate([j, i, i, j])
    vals = np.concatenate([-w, -w, w, w])
    A = sp.coo_array((vals, (rows, cols)), shape=(n, n))
    if ground is not None:
        A = A + sp.diags_array(ground)
    return _canonical(A)


def _rhs(n: int, seed: int, singular: bool) -> FloatArray:
    b = np.random.default_rng(seed).standard_normal(n)
    if singular:
        b -= b.mean()
    return b


def grid2d(size: int, seed: int = 0) -> Problem:
    s = max(1, round(size**0.5))
    t = _path_laplacian(s)
    return Problem(f"grid2d:{s * s}", f"grounded 2-D grid, {s} x {s}", _kron_sum(t, t), _rhs(s * s, seed, False))


def grid3d(size: int, seed: int = 0) -> Problem:
    s = max(1, round(size ** (1 / 3)))
    t = _path_laplacian(s)
    return Problem(f"grid3d:{s**3}", f"grounded 3-D grid, {s} x {s} x {s}", _kron_sum(t, t, t), _rhs(s**3, seed, False))


def regular(size: int, seed: int = 0) -> Problem:
    """Laplacian of the union of four random Hamiltonian cycles: a connected 8-regular multigraph.

    A repeated edge is kept as one edge of weight 2, so every weighted degree is exactly 8; the
    Laplacian is singular with the constant vector as its null space.
    """
    n = max(3, size)
    rng = np.random.default_rng(seed)
    i_parts, j_parts = [], []
    for _ in range(4):
        p = rng.permutation(n)
        i_parts.append(p)
        j_parts.append(np.roll(p, -1))
    i = np.concatenate(i_parts)
    j = np.concatenate(j_parts)
    A = _laplacian(n, i, j, np.ones(i.size))
    return Problem(f"regular:{n}", f"random 8-regular graph, {n} vertices (singular)", A, _rhs(n, seed + 1, True))


def powerlaw(size: int, seed: int = 0) -> Problem:
    """Laplacian of a connected graph with a power-law degree distribution, average degree about 8.

    A random Hamiltonian cycle keeps the graph connected; on it go 3n edges whose endpoints are
    drawn with probability proportional to (i + 1) ** -0.5, which gives degrees a tail of
    exponent about 3 (a few hubs of degree near sqrt(n)), as in citation and web graphs. A
    repeated edge is kept as one edge of larger weight; self-loops are dropped. Singular, with
    the constant vector as its null space.
    """
    n = max(3, size)
    rng = np.random.default_rng(seed)
    cycle = rng.permutation(n)
    weight = np.arange(1, n + 1, dtype=np.float64) ** -0.5
    weight /= weight.sum()
    # Vertex labels are shuffled so that the hubs are not the first rows.
    label = rng.permutation(n)
    i = label[rng.choice(n, 3 * n, p=weight)]
    j = label[rng.choice(n, 3 * n, p=weight)]
    keep = i != j
    i = np.concatenate([cycle, i[keep]])
    j = np.concatenate([np.roll(cycle, -1), j[keep]])
    A = _laplacian(n, i, j, np.ones(i.size))
    return Problem(
        f"powerlaw:{n}", f"power-law graph, {n} vertices, {i.size} edges (singular)", A, _rhs(n, seed + 1, True)
    )


def contrast(size: int, seed: int = 0) -> Problem:
    """Grounded 2-D grid whose edge weights are 10**u with u uniform on [-6, 6].

    The edges to ground along the boundary get weights from the same distribution, so the
    conductances, and the diagonal, span twelve orders of magnitude.
    """
    s = max(2, round(size**0.5))
    rng = np.random.default_rng(seed)
    idx = np.arange(s * s).reshape(s, s)
    i = np.concatenate([idx[:, :-1].ravel(), idx[:-1, :].ravel()])
    j = np.concatenate([idx[:, 1:].ravel(), idx[1:, :].ravel()])
    w = 10.0 ** rng.uniform(-6.0, 6.0, i.size)
    # Each boundary vertex misses one neighbour per side it lies on; that edge goes to ground.
    missing = np.zeros((s, s))
    missing[0, :] += 1
    missing[-1, :] += 1
    missing[:, 0] += 1
    missing[:, -1] += 1
    ground = np.zeros(s * s)
    for count in (1, 2):
        at = np.flatnonzero(missing.ravel() >= count)
        ground[at] += 10.0 ** rng.uniform(-6.0, 6.0, at.size)
    A = _laplacian(s * s, i, j, w, ground)
    return Problem(
        f"contrast:{s * s}", f"grounded 2-D grid, {s} x {s}, weights 1e-6 to 1e6", A, _rhs(s * s, seed + 1, False)
    )


def _refine(vertices: FloatArray, triangles: npt.NDArray[np.int64]) -> tuple[FloatArray, npt.NDArray[np.int64]]:
    """One uniform refinement: every triangle split into four through its edge midpoints."""
    m = vertices.shape[0]
    a, b, c = triangles[:, 0], triangles[:, 1], triangles[:, 2]
    edges = np.sort(np.stack([np.stack([a, b], 1), np.stack([b, c], 1), np.stack([c, a], 1)]), axis=2)
    keys, inverse = np.unique(edges[..., 0] * m + edges[..., 1], return_inverse=True)
    unique = np.stack([keys // m, keys % m], 1)
    mid = (m + inverse.reshape(3, -1)).T
    ab, bc, ca = mid[:, 0], mid[:, 1], mid[:, 2]
    new_vertices = np.concatenate([vertices, 0.5 * (vertices[unique[:, 0]] + vertices[unique[:, 1]])])
    new_triangles = np.concatenate(
        [
            np.stack([a, ab, ca], 1),
            np.stack([b, bc, ab], 1),
            np.stack([c, ca, bc], 1),
            np.stack([ab, bc, ca], 1),
        ]
    )
    return new_vertices, new_triangles


def mesh(size: int, seed: int = 0) -> Problem:
    """PyAMG's airfoil triangle mesh, uniformly refined towards `size` vertices, Dirichlet boundary.

    The matrix is the graph Laplacian of the mesh edges with weight 1/length**2 (relative to the
    mean), restricted to the interior vertices: boundary vertices are held at zero, so interior
    vertices next to the boundary carry diagonal excess. The mesh is graded, so weights vary by
    about two orders of magnitude.
    """
    from pyamg.gallery import load_example

    data = load_example("airfoil")
    vertices = np.asarray(data["vertices"], dtype=np.float64)
    triangles = np.asarray(data["elements"], dtype=np.int64)
    # Each refinement multiplies the vertex count by about four: stop at the level nearest to
    # `size` on a logarithmic scale.
    while vertices.shape[0] * 2 < size:
        vertices, triangles = _refine(vertices, triangles)
    tri_edges = np.sort(np.concatenate([triangles[:, [0, 1]], triangles[:, [1, 2]], triangles[:, [2, 0]]]), axis=1)
    m = vertices.shape[0]
    keys, counts = np.unique(tri_edges[:, 0] * m + tri_edges[:, 1], return_counts=True)
    edges = np.stack([keys // m, keys % m], 1)
    boundary = np.zeros(vertices.shape[0], dtype=bool)
    boundary[edges[counts == 1].ravel()] = True
    length2 = ((vertices[edges[:, 0]] - vertices[edges[:, 1]]) ** 2).sum(axis=1)
    w = 1.0 / length2
    w /= w.mean()
    L = _laplacian(vertices.shape[0], edges[:, 0], edges[:, 1], w)
    interior = np.flatnonzero(~boundary)
    A = _canonical(L[interior][:, interior])
    n = interior.size
    return Problem(f"mesh:{n}", f"airfoil mesh (PyAMG gallery) refined, {n} interior vertices", A, _rhs(n, seed, False))


#: The generators by name, each called as ``KINDS[kind](size, seed)`` and returning a `Problem`.
KINDS: dict[Kind, Callable[[int, int], Problem]] = {
    "grid2d": grid2d,
    "grid3d": grid3d,
    "regular": regular,
    "powerlaw": powerlaw,
    "contrast": contrast,
    "mesh": mesh,
}

_SIZE = re.compile(r"(\d+(?:\.\d+)?)([kKmM]?)")


def parse_generate(text: str) -> tuple[Kind, int]:
    """Split ``"KIND:SIZE"`` into the kind and the number of unknowns.

    Parameters
    ----------
    text : str
        A kind of `KINDS`, a colon and a count: digits, with an optional decimal fraction and an
        optional suffix ``k`` (thousands) or ``M`` (millions), either case.

    Returns
    -------
    kind : str
        The kind, a key of `KINDS`.
    size : int
        The count, at least 1.

    Raises
    ------
    ValueError
        For an unknown kind, text that is not ``KIND:SIZE``, or a size below 1.

    See Also
    --------
    generate : the problem the text names.

    Examples
    --------
    >>> from morvane import problems
    >>> problems.parse_generate("grid3d:1M"), problems.parse_generate("regular:2.5k")
    (('grid3d', 1000000), ('regular', 2500))
    """
    kind, sep, size = text.partition(":")
    if kind not in KINDS:
        raise ValueError(f"unknown problem kind {kind!r}; expected one of {', '.join(KINDS)}")
    match = _SIZE.fullmatch(size) if sep else None
    if match is None:
        raise ValueError(f"expected KIND:SIZE such as grid2d:1M or regular:50000, got {text!r}")
    scale = {"": 1, "k": 1_000, "K": 1_000, "m": 1_000_000, "M": 1_000_000}[match[2]]
    count = int(float(match[1]) * scale)
    if count < 1:
        raise ValueError(f"problem size must be at least 1, got {text!r}")
    return kind, count


def make(kind: Kind, size: int, seed: int = 0) -> Problem:
    """The problem of a kind with about `size` unknowns.

    Parameters
    ----------
    kind : {"grid2d", "grid3d", "regular", "powerlaw", "contrast", "mesh"}
        A key of `KINDS`: grounded 2-D and 3-D grids, a random 8-regular graph, a power-law
        graph, a grounded 2-D grid with weights over twelve orders of magnitude, PyAMG's
        airfoil mesh refined (needs PyAMG).
    size : int
        About how many unknowns; the grids round it to a whole square or cube, the mesh to
        the nearest refinement.
    seed : int, default 0
        Seed of the random weights and graphs, and of the right-hand side.

    Returns
    -------
    Problem
        The same matrix and right-hand side for the same arguments.

    Raises
    ------
    KeyError
        For a kind that is not in `KINDS`.
    ImportError
        For ``"mesh"`` without PyAMG.

    See Also
    --------
    generate : the same from ``"KIND:SIZE"``.
    right_hand_sides : more right-hand sides for the problem.

    Examples
    --------
    >>> from morvane import problems
    >>> p = problems.make("regular", 1000, seed=3)
    >>> p.name, p.A.shape, bool(abs(p.b.sum()) < 1e-9)
    ('regular:1000', (1000, 1000), True)
    """
    return KINDS[kind](size, seed)


def right_hand_sides(problem: Problem, k: int, seed: int = 0) -> FloatArray:
    """k right-hand sides for a problem.

    Parameters
    ----------
    problem : Problem
        The problem; its own ``b`` is the first column.
    k : int
        How many columns.
    seed : int, default 0
        Seed of the other columns, drawn from a standard normal distribution.

    Returns
    -------
    numpy.ndarray
        float64, shape (n, k). Every column is made consistent the way ``b`` is: zero sum
        where A is singular (that is, where ``b`` sums to zero).

    See Also
    --------
    make : the problem.

    Examples
    --------
    >>> import numpy as np
    >>> from morvane import problems
    >>> p = problems.make("grid2d", 100)
    >>> B = problems.right_hand_sides(p, 3)
    >>> B.shape, bool(np.array_equal(B[:, 0], p.b))
    ((100, 3), True)
    """
    n = problem.A.shape[0]
    columns = [problem.b]
    singular = n > 0 and abs(float(problem.b.sum())) <= 1e-9 * float(np.abs(problem.b).sum())
    rng = np.random.default_rng([seed, 1])
    for _ in range(k - 1):
        column = rng.standard_normal(n)
        if singular:
            column -= column.mean()
        columns.append(column)
    return np.column_stack(columns)


def generate(text: str, seed: int = 0) -> Problem:
    """The problem named by ``"KIND:SIZE"``, as the command line's ``--generate`` takes it.

    Parameters
    ----------
    text : str
        ``"KIND:SIZE"``, for instance ``"grid3d:1M"`` (see `parse_generate`).
    seed : int, default 0
        Seed of the random weights and graphs, and of the right-hand side.

    Returns
    -------
    Problem
        ``make(kind, size, seed)``.

    Raises
    ------
    ValueError
        For text that names no problem (see `parse_generate`).

    See Also
    --------
    make : the same from the kind and size.

    Examples
    --------
    >>> from morvane import problems
    >>> problems.generate("contrast:10k").description
    'grounded 2-D grid, 100 x 100, weights 1e-6 to 1e6'
    """
    kind, size = parse_generate(text)
    return make(kind, size, seed)
