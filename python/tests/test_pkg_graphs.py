"""Graphs in: morvane.laplacian from every kind of input and its errors; effective resistances,
potentials and the shifted and normalized Laplacian preconditioners against dense references."""

import doctest
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.linalg import LinearOperator, cg

import morvane

nx = pytest.importorskip("networkx", reason="networkx is part of the 'graphs' extra")


def dense_laplacian(n, edges):
    """The reference, entry by entry: L[i, i] += c, L[j, j] += c, L[i, j] = L[j, i] -= c."""
    L = np.zeros((n, n))
    for i, j, c in edges:
        L[i, i] += c
        L[j, j] += c
        L[i, j] -= c
        L[j, i] -= c
    return L


# A weighted 5-vertex graph: a 4-cycle with a chord, vertex 4 hangs off 3. Weights 1, 2, 4, 0.5, 8.
EDGES = np.array([[0, 1], [1, 2], [2, 3], [3, 0], [3, 4]])
WEIGHTS = np.array([1.0, 2.0, 4.0, 0.5, 8.0])


def as_dense(L):
    assert isinstance(L, sp.csr_array)
    assert L.dtype == np.float64
    assert L.has_sorted_indices
    return L.toarray()


class TestLaplacianInputs:
    @pytest.mark.parametrize("kind", ["conductance", "resistance"])
    def test_edge_list(self, kind):
        c = WEIGHTS if kind == "conductance" else 1 / WEIGHTS
        expected = dense_laplacian(5, [(i, j, cc) for (i, j), cc in zip(EDGES, c)])
        assert np.allclose(as_dense(morvane.laplacian(EDGES, WEIGHTS, weights_are=kind)), expected, rtol=1e-15)

    def test_edge_list_unweighted_with_isolated_vertices_and_parallel_edges(self):
        # Edge (0, 1) twice and once reversed: conductances add; vertices 3 and 4 have no edge.
        edges = np.array([[0, 1], [1, 0], [0, 1], [1, 2]], dtype=np.uint8)
        L = morvane.laplacian(edges, n=5)
        assert np.array_equal(as_dense(L), dense_laplacian(5, [(0, 1, 3.0), (1, 2, 1.0)]))
        assert np.diff(L.indptr)[3:].tolist() == [0, 0]  # empty rows, no stored zeros

    def test_edge_list_without_edges(self):
        assert morvane.laplacian(np.empty((0, 2), dtype=int), n=3).shape == (3, 3)
        assert morvane.laplacian([], n=0).shape == (0, 0)

    def test_zero_conductance_is_no_edge(self):
        L = morvane.laplacian(EDGES[:2], np.array([0.0, 2.0]), weights_are="conductance")
        assert L.nnz == 4 and np.array_equal(as_dense(L), dense_laplacian(3, [(1, 2, 2.0)]))

    @pytest.mark.parametrize("fmt", ["csr", "coo", "csc", "lil"])
    def test_adjacency_matrix(self, fmt):
        W = sp.coo_array((np.r_[WEIGHTS, WEIGHTS], (np.r_[EDGES[:, 0], EDGES[:, 1]], np.r_[EDGES[:, 1], EDGES[:, 0]])),
                         shape=(5, 5)).asformat(fmt)
        expected = dense_laplacian(5, [(i, j, c) for (i, j), c in zip(EDGES, WEIGHTS)])
        assert np.allclose(as_dense(morvane.laplacian(W, weights_are="conductance")), expected, rtol=1e-15)

    def test_boolean_adjacency_is_a_pattern(self):
        W = sp.csr_array(np.array([[False, True], [True, False]]))
        assert np.array_equal(as_dense(morvane.laplacian(W, weights_are="resistance")), dense_laplacian(2, [(0, 1, 1.0)]))

    def test_adjacency_with_duplicates_and_explicit_zeros(self):
        # COO duplicates sum to the weight; a stored zero is no edge (no self-loop either).
        W = sp.coo_array(([1.0, 2.0, 3.0, 0.0, 0.0], ([0, 0, 1, 2, 1], [1, 1, 0, 2, 2])), shape=(3, 3))
        L = morvane.laplacian(W, weights_are="resistance")
        assert np.allclose(as_dense(L), dense_laplacian(3, [(0, 1, 1 / 3)]))

    @pytest.mark.parametrize("kind", ["conductance", "resistance"])
    def test_networkx_graph(self, kind):
        G = nx.Graph()
        G.add_nodes_from(["e", "a", "b", "c", "d"])  # rows follow list(G), not sorted labels
        names = "abcde"
        for (i, j), w in zip(EDGES, WEIGHTS):
            G.add_edge(names[i], names[j], weight=w)
        nodes = list(G)
        position = {node: r for r, node in enumerate(nodes)}
        c = WEIGHTS if kind == "conductance" else 1 / WEIGHTS
        expected = dense_laplacian(5, [(position[names[i]], position[names[j]], cc) for (i, j), cc in zip(EDGES, c)])
        assert np.allclose(as_dense(morvane.laplacian(G, weights_are=kind)), expected, rtol=1e-15)
        if kind == "conductance":  # networkx's own reading of the weights
            assert np.allclose(nx.laplacian_matrix(G).toarray(), expected)

    def test_networkx_nodelist_weight_attribute_and_unweighted(self):
        G = nx.Graph([(0, 1, {"cap": 3.0, "weight": 7.0}), (1, 2, {"weight": 5.0})])
        # weight="cap": the edge without it weighs 1; nodelist reorders the rows.
        L = morvane.laplacian(G, weights_are="conductance", weight="cap", nodelist=[2, 1, 0])
        assert np.array_equal(as_dense(L), dense_laplacian(3, [(2, 1, 3.0), (0, 1, 1.0)]))
        # weight=None: every edge weighs 1, and no weights_are is needed.
        assert np.array_equal(as_dense(morvane.laplacian(G, weight=None)), dense_laplacian(3, [(0, 1, 1), (1, 2, 1)]))
        assert np.array_equal(as_dense(morvane.laplacian(nx.path_graph(3))), dense_laplacian(3, [(0, 1, 1), (1, 2, 1)]))

    @pytest.mark.parametrize(("kind", "expected"), [("conductance", 6.0), ("resistance", 1 / 2 + 1 / 4)])
    def test_networkx_multigraph_parallel_edges_in_parallel(self, kind, expected):
        G = nx.MultiGraph([(0, 1, {"weight": 2.0}), (0, 1, {"weight": 4.0})])
        assert np.allclose(as_dense(morvane.laplacian(G, weights_are=kind)), dense_laplacian(2, [(0, 1, expected)]))

    def test_importing_morvane_imports_no_optional_library(self):
        code = ("import sys, morvane; "
                "print(sorted(m for m in ('networkx', 'skimage', 'sklearn', 'pyamg') if m in sys.modules))")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        assert out.stdout.strip() == "[]"


@pytest.mark.parametrize(
    "name",
    ["laplacian", "effective_resistance", "potentials", "normalized_laplacian_preconditioner",
     "shifted_laplacian_preconditioner", "random_walker", "spectral_embedding"],
)
def test_docstring_example_runs(name):
    """The documentation is generated from these docstrings: their examples must hold."""
    function = getattr(morvane, name)
    (test,) = doctest.DocTestFinder(recurse=False).find(function, name, globs={})
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    result = runner.run(test)
    assert result.attempted > 0 and result.failed == 0


DIRECTED = nx.DiGraph([(0, 1)])
LOOPED = nx.Graph([(0, 1), (1, 1)])
NX_WEIGHTED = nx.Graph([(0, 1, {"weight": 2.0})])
ASYMMETRIC = sp.csr_array(np.array([[0.0, 1.0], [2.0, 0.0]]))
# Symmetric but for the last bit of one pair, as kernels evaluated on each triangle leave it.
ROUNDED = sp.csr_array(np.array([[0.0, 0.1, 0.0], [np.nextafter(0.1, 1.0), 0.0, 2.0], [0.0, 2.0, 0.0]]))


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "text"),
    [
        ((EDGES, -WEIGHTS), {"weights_are": "conductance"}, ValueError,
         "weights[0] is -1.0; conductances must be non-negative"),
        ((EDGES, 0 * WEIGHTS), {"weights_are": "resistance"}, ValueError,
         "weights[0] is 0.0; resistances must be positive"),
        ((EDGES, np.r_[1.0, np.nan, 1, 1, 1]), {"weights_are": "conductance"}, ValueError,
         "weights[1] is nan; weights must be finite"),
        ((EDGES, WEIGHTS[:4]), {"weights_are": "conductance"}, ValueError,
         "weights must have one entry per edge: shape (5,), got shape (4,)"),
        ((EDGES, WEIGHTS), {}, TypeError,
         "weights_are must say what the weights are, 'conductance' or 'resistance' (weights were given)"),
        ((EDGES, WEIGHTS), {"weights_are": "ohm"}, ValueError,
         "weights_are must be 'conductance' or 'resistance', got 'ohm'"),
        ((EDGES, WEIGHTS.astype(complex)), {"weights_are": "conductance"}, TypeError,
         "weights must have a real floating-point or integer dtype, got complex128"),
        ((np.array([[0, 1], [2, 2]]),), {}, ValueError,
         "graph has a self-loop at edge 1 (vertex 2); a Laplacian has no place for one"),
        ((np.array([[0, 1], [-1, 2]]),), {}, ValueError, "graph has a negative vertex index at edge 1: [-1, 2]"),
        ((np.array([[0, 1], [1, 5]]),), {"n": 4}, ValueError, "graph has vertex index 5 at edge 1, but n is 4"),
        ((np.array([[0.0, 1.0]]),), {}, TypeError,
         "graph as an edge list must be an integer array of shape (m, 2), got dtype float64"),
        ((np.array([[0, 1, 2]]),), {}, ValueError, "graph as an edge list must have shape (m, 2), got shape (1, 3)"),
        ((EDGES,), {"n": 5.0}, TypeError, "n must be an integer or None, got float"),
        ((EDGES,), {"n": 2**32}, ValueError, "n must be between 0 and 4294967295, got 4294967296"),
        ((np.array([[0, 2**32]]),), {}, ValueError,
         "graph has vertex index 4294967296; at most 4294967295 vertices fit morvane's indices"),
        (((EDGES, WEIGHTS),), {}, TypeError, "graph as an edge list must be an integer array of shape (m, 2)"),
        (("edges",), {}, TypeError,
         "graph must be a networkx graph, an (m, 2) integer edge array or a scipy.sparse adjacency matrix, got str"),
        ((DIRECTED,), {}, ValueError,
         "graph is directed (DiGraph); a Laplacian needs an undirected graph, e.g. graph.to_undirected()"),
        ((LOOPED,), {}, ValueError, "graph has a self-loop at node 1; a Laplacian has no place for one"),
        ((NX_WEIGHTED,), {}, TypeError,
         "weights_are must say what the weights are, 'conductance' or 'resistance' (graph has 'weight' attributes: "
         "networkx's laplacian_matrix reads them as conductances, its resistance_distance as resistances); "
         "or weight=None to ignore them"),
        ((nx.Graph([(0, 1, {"weight": "heavy"})]),), {"weights_are": "conductance"}, TypeError,
         "graph edge (0, 1) has 'weight' = 'heavy', which is not a number"),
        ((nx.Graph([(0, 1, {"weight": -2})]),), {"weights_are": "conductance"}, ValueError,
         "graph edge (0, 1) 'weight' is -2.0; conductances must be non-negative"),
        ((NX_WEIGHTED,), {"weights_are": "resistance", "nodelist": [0, 7]}, ValueError,
         "nodelist holds 7, which is not a node of graph"),
        ((NX_WEIGHTED,), {"weights_are": "resistance", "nodelist": [0, 0]}, ValueError, "nodelist holds 0 twice"),
        ((NX_WEIGHTED,), {"weights_are": "resistance", "nodelist": [1]}, ValueError,
         "nodelist must list every node of graph: 0 is missing"),
        ((NX_WEIGHTED, [1.0]), {}, TypeError,
         "weights applies to an edge list; a networkx graph carries its weights as edge attributes"),
        ((EDGES,), {"nodelist": [0]}, TypeError, "nodelist applies to a networkx graph"),
        ((ASYMMETRIC,), {"weights_are": "conductance"}, ValueError,
         "graph is not symmetric: entry (0, 1) is 1.0 but (1, 0) is 2.0"),
        ((sp.csr_array(np.array([[0.0, 1.0], [0.0, 0.0]])),), {"weights_are": "conductance"}, ValueError,
         "graph is not symmetric: entry (0, 1) is 1.0 but (1, 0) is 0.0"),
        ((sp.csr_array(np.array([[1.0, 1.0], [1.0, 0.0]])),), {"weights_are": "conductance"}, ValueError,
         "graph has a self-loop at (0, 0); a Laplacian has no place for one"),
        ((sp.csr_array(np.array([[0.0, -1.0], [-1.0, 0.0]])),), {"weights_are": "conductance"}, ValueError,
         "graph entry (0, 1) is -1.0; conductances must be non-negative"),
        ((sp.csr_array(np.ones((2, 3))),), {"weights_are": "conductance"}, ValueError,
         "graph must be square, got shape (2, 3)"),
        ((sp.csr_array(np.array([[0.0, 1.0], [1.0, 0.0]])),), {}, TypeError,
         "weights_are must say what the weights are, 'conductance' or 'resistance' "
         "(every stored entry of an adjacency matrix is a weight)"),
        ((ROUNDED,), {"weights_are": "conductance", "symmetry_rtol": 0}, ValueError,
         "graph is not symmetric: entry (0, 1) is 0.1 but (1, 0) is 0.10000000000000002"),
        ((sp.csr_array(np.array([[0.0, 1.0], [1.0 + 2e-10, 0.0]])),), {"weights_are": "conductance"}, ValueError,
         "graph is not symmetric: entry (0, 1) is 1.0 but (1, 0) is 1.0000000002"),
        ((ROUNDED,), {"weights_are": "conductance", "symmetry_rtol": -1.0}, ValueError,
         "symmetry_rtol must be finite and non-negative, got -1.0"),
        ((EDGES,), {"symmetry_rtol": "tight"}, TypeError, "symmetry_rtol must be a real number, got str"),
    ],
)
def test_laplacian_errors(args, kwargs, error, text):
    with pytest.raises(error) as excinfo:
        morvane.laplacian(*args, **kwargs)
    assert str(excinfo.value) == text


@pytest.mark.parametrize("rtol", [1e-10, 1e-15, 1.0])
def test_adjacency_symmetric_to_rounding_is_averaged(rtol):
    L = morvane.laplacian(ROUNDED, weights_are="conductance", symmetry_rtol=rtol)
    average = 0.1 / 2 + np.nextafter(0.1, 1.0) / 2
    expected = dense_laplacian(3, [(0, 1, average), (1, 2, 2.0)])
    assert np.array_equal(as_dense(L), expected)
    assert ROUNDED[1, 0] == np.nextafter(0.1, 1.0)  # the caller's matrix is left as it was


# ---- electrical networks -------------------------------------------------------------------------


def pinv_resistance(L, u, v):
    b = np.zeros(L.shape[0])
    b[u] += 1.0
    b[v] -= 1.0
    return b @ np.linalg.pinv(L) @ b


def random_graph(n, m, seed):
    """A connected weighted graph: a random spanning tree plus random extra edges."""
    rng = np.random.default_rng(seed)
    order = rng.permutation(n)
    tree = np.column_stack([order[1:], order[rng.integers(0, np.arange(1, n))]])
    extra = rng.integers(0, n, size=(m, 2))
    edges = np.vstack([tree, extra[extra[:, 0] != extra[:, 1]]])
    return edges, rng.uniform(0.1, 10.0, size=edges.shape[0])


# The solve's relative residual 1e-8 squared, times the condition numbers of these small graphs.
RESISTANCE_RTOL = 1e-10


class TestEffectiveResistance:
    def test_many_pairs_in_one_call_against_the_pseudo_inverse(self):
        edges, w = random_graph(60, 90, seed=1)
        L = morvane.laplacian(edges, w, weights_are="conductance")
        rng = np.random.default_rng(2)
        pairs = rng.integers(0, 60, size=(40, 2))
        pairs[5] = pairs[4][::-1]  # the same pair reversed, and a vertex with itself
        pairs[6] = [7, 7]
        got = morvane.effective_resistance(L, pairs)
        Ld = L.toarray()
        expected = [pinv_resistance(Ld, u, v) for u, v in pairs]
        assert got.shape == (40,)
        assert np.allclose(got, expected, rtol=RESISTANCE_RTOL, atol=0)
        assert got[6] == 0.0 and got[4] == got[5]

    def test_disconnected_pairs_are_infinite(self):
        # Two triangles; a pair across them has no path.
        L = morvane.laplacian(np.array([[0, 1], [1, 2], [2, 0], [3, 4], [4, 5], [5, 3]]))
        got = morvane.effective_resistance(L, [[0, 1], [0, 4], [4, 5], [2, 2]])
        assert np.allclose(got, [2 / 3, np.inf, 2 / 3, 0.0], rtol=1e-12)

    def test_grounded_network_joins_components_through_ground(self):
        # Two separate edges, each grounded through a conductance 1 at one end: the ground joins them.
        L = morvane.laplacian(np.array([[0, 1], [2, 3]])) + sp.diags_array([1.0, 0, 1.0, 0])
        augmented = dense_laplacian(5, [(0, 1, 1), (2, 3, 1), (0, 4, 1), (2, 4, 1)])
        got = morvane.effective_resistance(sp.csr_array(L), np.array([[1, 3], [0, 1]]))
        assert np.allclose(got, [pinv_resistance(augmented, 1, 3), 1.0], rtol=1e-12)
        assert got[0] == pytest.approx(4.0)

    def test_networkx_labels_and_resistance_weights(self):
        G = nx.Graph()
        G.add_edge("a", "b", weight=2.0)
        G.add_edge("b", "c", weight=3.0)
        G.add_edge("a", "c", weight=5.0)
        got = morvane.effective_resistance(G, [("a", "b"), ("c", "a")], weights_are="resistance")
        assert np.allclose(got, [2 * 8 / 10, 5 * 5 / 10], rtol=1e-12)

    def test_no_pairs(self):
        assert morvane.effective_resistance(morvane.laplacian(EDGES), np.empty((0, 2), int)).shape == (0,)


class TestPotentials:
    def test_dirichlet_problem_with_currents_against_a_dense_solve(self):
        edges, w = random_graph(40, 60, seed=3)
        L = morvane.laplacian(edges, w, weights_are="resistance")
        boundary = np.array([3, 17, 29])
        values = np.array([1.0, -2.0, 0.5])
        currents = np.random.default_rng(4).standard_normal(40)
        x = morvane.potentials(L, boundary, values, currents=currents)
        inner = np.setdiff1d(np.arange(40), boundary)
        Ld = L.toarray()
        reference = np.linalg.solve(Ld[np.ix_(inner, inner)], currents[inner] - Ld[np.ix_(inner, boundary)] @ values)
        assert np.array_equal(x[boundary], values)
        assert np.allclose(x[inner], reference, rtol=1e-7, atol=1e-7)
        assert np.allclose((Ld @ x)[inner], currents[inner], atol=1e-6)

    def test_k_problems_at_once_equal_one_by_one(self):
        L = morvane.laplacian(*random_graph(30, 40, seed=5), weights_are="conductance")
        values = np.random.default_rng(6).standard_normal((2, 3))
        X = morvane.potentials(L, [0, 1], values, rtol=1e-12)
        assert X.shape == (30, 3)
        for j in range(3):
            assert np.allclose(X[:, j], morvane.potentials(L, [0, 1], values[:, j], rtol=1e-12), atol=1e-9)
        # values for one problem, currents for three: the values hold in all three.
        Y = morvane.potentials(L, [0, 1], values[:, 0], currents=np.zeros((30, 3)))
        assert Y.shape == (30, 3) and np.allclose(Y[:, 2], X[:, 0], atol=1e-6)

    def test_a_part_that_reaches_no_boundary_has_no_potential(self):
        # A path 0-1-2 with its ends held, and an edge 3-4 apart from it.
        L = morvane.laplacian(np.array([[0, 1], [1, 2], [3, 4]]))
        x = morvane.potentials(L, [0, 2], [2.0, 0.0])
        assert np.allclose(x[:3], [2.0, 1.0, 0.0])
        assert np.isnan(x[3:]).all()

    def test_networkx_nodes_and_every_vertex_held(self):
        G = nx.grid_2d_graph(3, 3)
        nodes = list(G)
        x = morvane.potentials(G, [(0, 0), (2, 2)], [1.0, 0.0])
        assert x[nodes.index((1, 1))] == pytest.approx(0.5)
        assert x[nodes.index((0, 2))] == pytest.approx(0.5)
        everything = morvane.potentials(G, nodes, np.arange(9.0))
        assert np.array_equal(everything, np.arange(9.0))

    @pytest.mark.parametrize(
        ("boundary", "values", "kwargs", "error", "text"),
        [
            ([0, 0], [1.0, 2.0], {}, ValueError, "boundary holds vertex 0 twice"),
            ([0, 9], [1.0, 2.0], {}, ValueError, "boundary has vertex index 9, outside 0 .. 4"),
            ([0.5], [1.0], {}, TypeError, "boundary must hold integer vertex indices, got dtype float64"),
            ([0, 1], [1.0], {}, ValueError, "values has 1 rows but boundary has 2"),
            ([0, 1], [1.0, 2.0], {"currents": np.ones(4)}, ValueError, "currents has 4 rows but graph has 5"),
            ([0, 1], [1.0, np.inf], {}, ValueError, "values has a non-finite entry at 1"),
            ([0, 1], np.ones((2, 2)), {"currents": np.ones((5, 3))}, ValueError,
             "values and currents must have the same number of columns, got shapes (2, 2) and (5, 3)"),
            ([0, 1], [1.0, 2.0], {"currents": ["a"] * 5}, TypeError,
             "currents must have a real floating-point or integer dtype, got <U1"),
        ],
    )
    def test_errors(self, boundary, values, kwargs, error, text):
        with pytest.raises(error) as excinfo:
            morvane.potentials(morvane.laplacian(EDGES), boundary, values, **kwargs)
        assert str(excinfo.value) == text


@pytest.mark.parametrize(
    ("graph", "kwargs", "error", "text"),
    [
        (sp.csr_array(np.array([[1.0, 1.0], [1.0, 1.0]])), {}, ValueError,
         "graph has a positive off-diagonal at (0, 1): a Laplacian holds minus the conductances there "
         "(an adjacency matrix goes through morvane.laplacian first)"),
        (sp.csr_array(np.array([[1.0, -1.0], [-2.0, 2.0]])), {}, ValueError,
         "graph is not symmetric: entry (0, 1) is -1.0 but (1, 0) is -2.0"),
        (sp.csr_array(np.array([[1.0, -1.0], [-1.0 - 2e-10, 1.0]])), {}, ValueError,
         "graph is not symmetric: entry (0, 1) is -1.0 but (1, 0) is -1.0000000002"),
        (sp.csr_array(np.array([[1.0, -2.0], [-2.0, 2.0]])), {}, ValueError,
         "graph is not diagonally dominant at row 0: its diagonal 1 is less than the sum 2 of its off-diagonal magnitudes"),
        (sp.csr_array(np.array([[1.0, -1.0], [-1.0, 1.0]])), {"weights_are": "resistance"}, TypeError,
         "weights_are applies to a networkx graph; graph is a Laplacian, whose entries are conductances"),
        ([[1.0, -1.0], [-1.0, 1.0]], {}, TypeError,
         "graph must be a networkx graph or a graph Laplacian (a scipy.sparse matrix), got list; "
         "morvane.laplacian builds one from an edge list or an adjacency matrix"),
        (sp.csr_array(np.array([[1.0, -1.0], [-1.0, 1.0]])), {"pairs": [[0, 1, 1]]}, ValueError,
         "pairs must have shape (k, 2), got shape (1, 3)"),
        (nx.path_graph(2), {"pairs": [(0, 5)]}, ValueError, "pairs holds 5, which is not a node of graph"),
        (nx.path_graph(2), {"pairs": [(0,)]}, ValueError, "pairs[0] must be a pair of nodes, got (0,)"),
    ],
)
def test_graph_argument_errors(graph, kwargs, error, text):
    pairs = kwargs.pop("pairs", [[0, 1]])
    with pytest.raises(error) as excinfo:
        morvane.effective_resistance(graph, pairs, **kwargs)
    assert str(excinfo.value) == text


def test_laplacian_symmetric_to_rounding_is_taken_as_its_average():
    # scipy's csgraph.laplacian of an affinity that is symmetric to rounding only keeps the
    # rounding: each pair of mirrored entries differs in its last bit.
    edges, w = random_graph(30, 40, seed=5)
    exact = morvane.laplacian(edges, w, weights_are="conductance")
    rounded = exact.copy()
    rounded.data[rounded.data < 0] = np.nextafter(rounded.data[rounded.data < 0], 0.0)
    upper = sp.triu(rounded, k=1).tocsr()
    rounded = sp.csr_array(upper + sp.triu(exact, k=1).T + sp.diags_array(exact.diagonal()))
    assert (rounded != rounded.T).nnz == 2 * upper.nnz
    pairs = np.array([[0, 29], [3, 17], [5, 5]])
    ours = morvane.effective_resistance(rounded, pairs, rtol=1e-12)
    assert np.allclose(ours, [pinv_resistance(exact.toarray(), u, v) for u, v in pairs], rtol=RESISTANCE_RTOL, atol=0)


# ---- preconditioners for spectral problems -------------------------------------------------------


def ring_with_chords(n=200):
    edges = np.array([[i, (i + 1) % n] for i in range(n)] + [[i, (i + 7) % n] for i in range(0, n, 5)])
    w = np.random.default_rng(7).uniform(0.5, 2.0, size=edges.shape[0])
    return morvane.laplacian(edges, w, weights_are="conductance")


class TestSpectralPreconditioners:
    def test_normalized_operator_is_the_scaled_factor(self):
        L = ring_with_chords()
        d = L.diagonal()
        M = morvane.normalized_laplacian_preconditioner(L, 1e-3, config=morvane.Config(seed=4))
        assert isinstance(M, LinearOperator) and M.shape == L.shape
        inner = morvane.Preconditioner(L + sp.diags_array(1e-3 * d), morvane.Config(seed=4))
        X = np.random.default_rng(8).standard_normal((200, 3))
        expected = np.sqrt(d)[:, None] * (inner @ (np.sqrt(d)[:, None] * X))
        assert np.array_equal(M @ X, expected)
        assert np.array_equal(M @ X[:, 1], expected[:, 1])
        assert M.H is M

    def test_normalized_operator_preconditions_cg_on_n_plus_shift(self):
        L = ring_with_chords()
        d = L.diagonal()
        shift = 1e-2
        N = sp.diags_array(d**-0.5) @ L @ sp.diags_array(d**-0.5) + shift * sp.eye_array(200)
        b = np.random.default_rng(9).standard_normal(200)
        M = morvane.normalized_laplacian_preconditioner(L, shift)
        counts = []
        for m in (M, None):
            iterations = []
            x, info = cg(N, b, M=m, rtol=1e-10, callback=iterations.append)
            assert info == 0 and np.linalg.norm(N @ x - b) <= 1e-8 * np.linalg.norm(b)
            counts.append(len(iterations))
        assert counts[0] < counts[1] / 2

    def test_vertices_without_edges_count_as_degree_one(self):
        # Vertex 2 has no edge: N's row is zero there, so (N + s I)^-1 is 1 / s on it.
        L = morvane.laplacian(np.array([[0, 1]]), n=3)
        M = morvane.normalized_laplacian_preconditioner(L, 0.5)
        assert (M @ np.array([0.0, 0.0, 1.0]))[2] == pytest.approx(2.0)

    @pytest.mark.parametrize(("shift_by", "diagonal"), [("degree", "L"), ("identity", "I")])
    def test_shifted_is_the_preconditioner_of_the_shifted_matrix(self, shift_by, diagonal):
        L = ring_with_chords()
        shift = 0.25
        D = sp.diags_array(L.diagonal()) if diagonal == "L" else sp.eye_array(200)
        M = morvane.shifted_laplacian_preconditioner(L, shift, shift_by=shift_by, config=morvane.Config(seed=2))
        assert isinstance(M, morvane.Preconditioner)
        reference = morvane.Preconditioner(L + shift * D, morvane.Config(seed=2))
        x = np.random.default_rng(3).standard_normal(200)
        assert np.array_equal(M @ x, reference @ x)

    def test_shift_zero_factors_the_laplacian(self):
        L = ring_with_chords()
        M = morvane.shifted_laplacian_preconditioner(L, 0)
        x = M @ np.random.default_rng(5).standard_normal(200)
        assert abs(x.mean()) < 1e-12  # the zero-mean solution on the singular Laplacian

    @pytest.mark.parametrize(
        ("call", "error", "text"),
        [
            (lambda L: morvane.normalized_laplacian_preconditioner(L, -1.0), ValueError,
             "shift must be finite and non-negative, got -1.0"),
            (lambda L: morvane.normalized_laplacian_preconditioner(L, np.nan), ValueError,
             "shift must be finite and non-negative, got nan"),
            (lambda L: morvane.shifted_laplacian_preconditioner(L, "1"), TypeError,
             "shift must be a real number, got str"),
            (lambda L: morvane.shifted_laplacian_preconditioner(L, 1.0, shift_by="trace"), ValueError,
             "shift_by must be 'degree' or 'identity', got 'trace'"),
            (lambda L: morvane.normalized_laplacian_preconditioner(-L), ValueError,
             "graph has a positive off-diagonal at (0, 1): a Laplacian holds minus the conductances there "
             "(an adjacency matrix goes through morvane.laplacian first)"),
        ],
    )
    def test_errors(self, call, error, text):
        with pytest.raises(error) as excinfo:
            call(morvane.laplacian(EDGES))
        assert str(excinfo.value) == text
