"""Timings of morvane's graph functions against the real clients' own solvers, as
bench/CLIENTS.md reports them. Run with one BLAS thread on an idle machine:

    OPENBLAS_NUM_THREADS=1 python scripts/bench_clients.py [segmentation] [spectral] [resistance]

segmentation: random walker on scikit-image's 512 x 512 ``camera`` image, morvane against
scikit-image's ``cg_mg`` (PyAMG) and ``cg_j`` modes; agreement with its exact ``bf`` mode.
spectral: the 8 smallest eigenpairs of the normalized Laplacian of a 10-nearest-neighbour
graph of 50,000 swiss-roll points by scipy's LOBPCG, with morvane's preconditioner, with PyAMG's
smoothed aggregation on N + 1e-5 I (scikit-learn's 'amg' set-up), and without.
resistance: effective resistances of 100 pairs on a 4,000-node random geometric graph, against
``networkx.resistance_distance`` for one pair.
"""

from __future__ import annotations

import sys
import time
import warnings

import numpy as np
import scipy.sparse as sp

import morvane


class Seconds(float):
    """A wall time that also carries the process's CPU time over the same run: on a machine
    shared with other work, CPU time is the steadier of the two."""

    cpu: float

    def __format__(self, fmt: str) -> str:
        return f"{float(self):{fmt}} s wall, {self.cpu:{fmt}} s CPU"


def best_of(runs, call):
    """The result of the last run and the run with the smallest CPU time of `runs` runs."""
    best = None
    out = None
    for _ in range(runs):
        wall, cpu = time.perf_counter(), time.process_time()
        out = call()
        seconds = Seconds(time.perf_counter() - wall)
        seconds.cpu = time.process_time() - cpu
        if best is None or seconds.cpu < best.cpu:
            best = seconds
    return out, best


def segmentation() -> None:
    from skimage import data
    from skimage.segmentation import random_walker

    image = data.camera()
    dense = np.zeros(image.shape, dtype=np.int32)
    dense[image < 30] = 1  # the coat, the tripod
    dense[image > 200] = 2  # the sky
    # Scribbles rather than regions: one marker pixel in a hundred, drawn with a fixed seed.
    sparse = np.where(np.random.default_rng(0).random(image.shape) < 0.01, dense, 0).astype(np.int32)
    for title, markers in [("markers by threshold", dense), ("1% of them", sparse)]:
        print(f"camera {image.shape}, {title}: {(markers == 1).sum()} and {(markers == 2).sum()} pixels")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            exact, t = best_of(1, lambda: random_walker(image, markers, mode="bf"))
            print(f"  scikit-image bf (exact)        {t:6.2f}")
            rows = []
            for name, call in [
                ("morvane (default: factor)", lambda: morvane.random_walker(image, markers, threads=1)),
                ("morvane (auto)", lambda: morvane.random_walker(image, markers, mode="auto", threads=1)),
                ("scikit-image cg_mg", lambda: random_walker(image, markers, mode="cg_mg")),
                ("scikit-image cg_j", lambda: random_walker(image, markers, mode="cg_j")),
            ]:
                out, t = best_of(3, call)
                rows.append((name, t, (out == exact).mean()))
        for name, t, agree in rows:
            print(f"  {name:30s} {t:6.2f};  agrees with bf on {agree:.4%} of pixels")


def spectral() -> None:
    import pyamg
    from scipy.sparse.linalg import lobpcg
    from sklearn.datasets import make_swiss_roll
    from sklearn.neighbors import kneighbors_graph

    points, _ = make_swiss_roll(50_000, random_state=0)
    A = kneighbors_graph(points, 10, include_self=False)
    W = sp.csr_array(0.5 * (A + A.T))
    L = morvane.laplacian(W, weights_are="conductance")
    d = L.diagonal()
    N = sp.csr_array(sp.diags_array(d**-0.5) @ L @ sp.diags_array(d**-0.5))
    k = 8
    X = np.random.default_rng(0).standard_normal((N.shape[0], k))
    print(f"swiss roll kNN graph: {N.shape[0]} vertices, {W.nnz // 2} edges; {k} smallest eigenpairs, tol 1e-6")

    def morvane_setup():
        return morvane.normalized_laplacian_preconditioner(L, 1e-5, threads=1)

    def pyamg_setup():
        shifted = sp.csr_matrix(N + 1e-5 * sp.eye_array(N.shape[0]))
        return pyamg.smoothed_aggregation_solver(shifted).aspreconditioner()

    reference = None
    for name, setup in [("morvane", morvane_setup), ("pyamg", pyamg_setup), ("none", lambda: None)]:
        M, t_setup = best_of(1, setup)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            (values, _, history), t_solve = best_of(1, lambda: lobpcg(
                N, X, M=M, largest=False, tol=1e-6, maxiter=2000, retResidualNormsHistory=True))
        values = np.sort(values)
        if reference is None:
            reference = values
        print(f"  {name:8s} set-up {t_setup:6.2f}; LOBPCG {len(history):5d} iterations {t_solve:7.2f}; "
              f"largest eigenvalue difference to morvane's {np.max(np.abs(values - reference)):.1e}")


def resistance() -> None:
    import networkx as nx

    G = nx.random_geometric_graph(4_000, 0.03, seed=1)
    G = G.subgraph(max(nx.connected_components(G), key=len)).copy()
    nodes = list(G)
    rng = np.random.default_rng(0)
    pairs = [(nodes[i], nodes[j]) for i, j in rng.integers(0, len(nodes), size=(100, 2))]
    print(f"random geometric graph: {len(G)} nodes, {G.number_of_edges()} edges; 100 pairs")
    ours, t = best_of(3, lambda: morvane.effective_resistance(G, pairs, threads=1))
    print(f"  morvane.effective_resistance, 100 pairs: {t:.2f}")
    a, b = pairs[0]
    theirs, t = best_of(1, lambda: nx.resistance_distance(G, a, b))
    print(f"  networkx.resistance_distance, 1 pair: {t:.2f}; relative difference {abs(ours[0] - theirs) / theirs:.1e}")


if __name__ == "__main__":
    parts = sys.argv[1:] or ["segmentation", "spectral", "resistance"]
    for part in parts:
        {"segmentation": segmentation, "spectral": spectral, "resistance": resistance}[part]()
