"""Spectral embedding: morvane.spectral_embedding against scikit-learn's eigen_solver="amg"
(LOBPCG preconditioned by PyAMG) and "arpack" (shift-invert), then LOBPCG with each
preconditioner and setting to the same tolerance, then the preconditioned spectra behind the
iteration counts.

    OPENBLAS_NUM_THREADS=1 python bench/eigenmaps.py --n 100000 --repeat 3
    python bench/eigenmaps.py --graph grid --n 90000 --parts tolerance
    python bench/eigenmaps.py --parts spectrum

The graph: `--graph knn` (the default), scikit-learn's kneighbors_graph of n uniform random points
in the unit cube of `--dim` dimensions, `--neighbors` each, symmetrized as scikit-learn's
SpectralEmbedding does (0.5 (A + A^T)); `--graph grid`, the 4-neighbour grid graph of
sqrt(n) x sqrt(n) vertices. Every embedding has 8 components (LOBPCG iterates on 10 vectors).

"end-to-end": each solver as a user calls it, eigen_tol at its default ("auto": scipy's
n sqrt(eps)) and at 1e-6, in turns (the order rotates between repeats); per repeat the time over
PyAMG's, then the median of those ratios. ARPACK (shift-invert through a sparse LU, to machine
precision) runs once, in the first repeat. LOBPCG iterations count the preconditioner's
applications. "residual" is the largest relative eigen-residual ||N x - lambda x|| / ||x|| of
the embedding's vectors (x = D^1/2 u): how converged the result is.

"tolerance": LOBPCG (scipy's, maxiter 1000) from one random start on N to a fixed tolerance
with each preconditioner: set-up and LOBPCG time (best of --repeat), iterations, and the
smallest eigenvalue found (0 when the null vector D^1/2 1 was found).

"spectrum": the extreme eigenvalues of M (N + 1e-5 I) for each preconditioner M on a small
graph of the same kind (--spectrum-n vertices), dense.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
import warnings

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from scipy.sparse.linalg import LinearOperator, lobpcg  # noqa: E402

import morvane  # noqa: E402
from morvane import _eigenmaps  # noqa: E402

COMPONENTS = 8
SHIFT = 1e-5


def knn_graph(n: int, dim: int, neighbors: int, seed: int = 0) -> sp.csr_array:
    from sklearn.neighbors import kneighbors_graph

    points = np.random.default_rng(seed).random((n, dim))
    A = kneighbors_graph(points, neighbors, include_self=False)
    return sp.csr_array(0.5 * (A + A.T))


def grid_graph(n: int) -> sp.csr_array:
    side = int(round(n**0.5))
    path = sp.diags_array([np.ones(side - 1), np.ones(side - 1)], offsets=[-1, 1])
    eye = sp.eye_array(side)
    return sp.csr_array(sp.kron(path, eye) + sp.kron(eye, path))


def make_graph(args: argparse.Namespace, n: int) -> sp.csr_array:
    return grid_graph(n) if args.graph == "grid" else knn_graph(n, args.dim, args.neighbors)


def normalized(W: sp.csr_array) -> tuple[sp.csr_array, sp.csr_array, np.ndarray]:
    """L, N = I - D^-1/2 W D^-1/2 and D^1/2 1."""
    L = morvane.laplacian(W, weights_are="conductance")
    dd = np.sqrt(L.diagonal())
    S = sp.diags_array(1.0 / dd)
    N = sp.csr_array(sp.eye_array(W.shape[0], format="csr") - S @ W @ S)
    return L, N, dd


class Counted(LinearOperator):
    """A preconditioner that counts its applications (one per LOBPCG iteration)."""

    def __init__(self, inner) -> None:
        self.inner = inner
        self.count = 0
        super().__init__(np.dtype(np.float64), inner.shape)

    def _matmat(self, X):
        self.count += 1
        return self.inner @ X

    def _matvec(self, x):
        self.count += 1
        return self.inner @ x


def residual(N: sp.csr_array, dd: np.ndarray, embedding: np.ndarray) -> float:
    X = embedding * dd[:, None]
    lam = np.einsum("ij,ij->j", X, N @ X) / np.einsum("ij,ij->j", X, X)
    R = N @ X - X * lam
    return float(np.max(np.linalg.norm(R, axis=0) / np.linalg.norm(X, axis=0)))


# ---- end to end ----------------------------------------------------------------------------------


def end_to_end(W: sp.csr_array, repeat: int) -> None:
    from sklearn.manifold import _spectral_embedding as theirs
    from sklearn.manifold import spectral_embedding as sklearn_embedding

    _, N, dd = normalized(W)
    applications: list[int] = []

    def spy(module):
        real = module.lobpcg

        def counting(A, X, M=None, **kwargs):
            M = Counted(M) if M is not None else None
            try:
                return real(A, X, M=M, **kwargs)
            finally:
                applications.append(M.count if M is not None else 0)

        return real, counting

    solvers = {
        "morvane": lambda tol: _eigenmaps.spectral_embedding(W, n_components=COMPONENTS, random_state=0, eigen_tol=tol),
        "morvane split=2": lambda tol: _eigenmaps.spectral_embedding(
            W, n_components=COMPONENTS, random_state=0, eigen_tol=tol, config=morvane.Config(split=2)
        ),
        "scikit-learn amg (PyAMG)": lambda tol: sklearn_embedding(
            W, n_components=COMPONENTS, eigen_solver="amg", random_state=0, eigen_tol=tol
        ),
        "scikit-learn arpack": lambda tol: sklearn_embedding(
            W, n_components=COMPONENTS, eigen_solver="arpack", random_state=0
        ),
    }
    names = list(solvers)
    reference = "scikit-learn amg (PyAMG)"
    for tol in ("auto", 1e-6):
        rows: dict[str, dict[str, list[float]]] = {
            k: {"wall": [], "cpu": [], "it": [], "res": [], "capped": []} for k in names
        }
        for r in range(repeat):
            order = names[r % len(names):] + names[: r % len(names)]
            for name in order:
                # ARPACK's shift-invert (a sparse LU of N) to machine precision is the slow
                # reference: once, at its own default.
                if name == "scikit-learn arpack" and (tol != "auto" or r > 0):
                    continue
                del applications[:]
                patched = []
                for module in (theirs, _eigenmaps):
                    real, counting = spy(module)
                    module.lobpcg = counting
                    patched.append((module, real))
                try:
                    with warnings.catch_warnings(record=True) as caught:
                        warnings.simplefilter("always")
                        w0, c0 = time.perf_counter(), time.process_time()
                        embedding = solvers[name](tol)
                        wall, cpu = time.perf_counter() - w0, time.process_time() - c0
                finally:
                    for module, real in patched:
                        module.lobpcg = real
                rows[name]["wall"].append(wall)
                rows[name]["cpu"].append(cpu)
                rows[name]["it"].append(sum(applications))
                rows[name]["res"].append(residual(N, dd, embedding))
                capped = any("not reaching the requested tolerance" in str(w.message) for w in caught)
                rows[name]["capped"].append(capped)
        print(f"\n### eigen_tol={tol!r}, n={W.shape[0]:,}, {repeat} repeats, load {os.getloadavg()[0]:.2f}\n")
        print("| solver | wall s | CPU s | wall / PyAMG's | CPU / PyAMG's | LOBPCG iterations | "
              "stopped at maxiter | residual |")
        print("|---|---:|---:|---:|---:|---:|---|---:|")
        for name in names:
            row = rows[name]
            if not row["wall"]:
                continue
            # Per repeat, then the median (ARPACK's: the first repeat's).
            ratios = [w / p for w, p in zip(row["wall"], rows[reference]["wall"])]
            cpu_ratios = [c / p for c, p in zip(row["cpu"], rows[reference]["cpu"])]
            its = sorted(set(int(i) for i in row["it"]))
            print(
                f"| {name} | {statistics.median(row['wall']):.2f} | {statistics.median(row['cpu']):.2f} | "
                f"{statistics.median(ratios):.2f} | {statistics.median(cpu_ratios):.2f} | "
                f"{'–' if name.endswith('arpack') else ', '.join(map(str, its))} | "
                f"{'yes' if any(row['capped']) else 'no'} | {max(row['res']):.1e} |"
            )


# ---- to a fixed tolerance ------------------------------------------------------------------------


def preconditioners(L: sp.csr_array, N: sp.csr_array, dd: np.ndarray):
    """name -> (build, problem): problem 'N' runs LOBPCG on N from scikit-learn's start (random
    vectors, the first replaced by N's null vector D^1/2 1), 'N, random' from the random vectors
    alone, 'L, D' on the generalized L u = lambda D u from scikit-learn's start."""
    from pyamg import smoothed_aggregation_solver

    n = N.shape[0]
    cases = {
        "PyAMG smoothed aggregation of N + 1e-5 I": (
            lambda: smoothed_aggregation_solver(sp.csr_matrix(N + SHIFT * sp.eye_array(n))).aspreconditioner(), "N"),
        "morvane normalized, shift 1e-5 (the default)": (
            lambda: morvane.normalized_laplacian_preconditioner(L, SHIFT), "N"),
        "morvane normalized, shift 1e-5, split=2": (
            lambda: morvane.normalized_laplacian_preconditioner(L, SHIFT, config=morvane.Config(split=2)), "N"),
        "morvane normalized, shift 1e-5, split=3": (
            lambda: morvane.normalized_laplacian_preconditioner(L, SHIFT, config=morvane.Config(split=3)), "N"),
        "morvane normalized, shift 1e-3": (lambda: morvane.normalized_laplacian_preconditioner(L, 1e-3), "N"),
        "morvane normalized, shift 1e-2": (lambda: morvane.normalized_laplacian_preconditioner(L, 1e-2), "N"),
        "morvane shifted L + 1e-5 D, on L x = lambda D x": (
            lambda: morvane.shifted_laplacian_preconditioner(L, SHIFT), "L, D"),
        "morvane Preconditioner(L), singular, scaled by D^1/2": (
            lambda: _Scaled(morvane.Preconditioner(L), dd), "N"),
        # From random vectors alone: the null vector must come through the preconditioner.
        "morvane normalized, shift 1e-5, start without D^1/2 1": (
            lambda: morvane.normalized_laplacian_preconditioner(L, SHIFT), "N, random"),
        "morvane Preconditioner(L), singular, start without D^1/2 1": (
            lambda: _Scaled(morvane.Preconditioner(L), dd), "N, random"),
    }
    return cases


class _Scaled(LinearOperator):
    def __init__(self, inner, scale) -> None:
        self.inner, self.scale = inner, scale
        super().__init__(np.dtype(np.float64), inner.shape)

    def _matmat(self, X):
        return self.scale[:, None] * (self.inner @ (self.scale[:, None] * X))

    def _matvec(self, x):
        x = np.asarray(x).reshape(-1)
        return self.scale * (self.inner @ (self.scale * x))


def fixed_tolerance(W: sp.csr_array, tols: list[float], repeat: int) -> None:
    L, N, dd = normalized(W)
    n = N.shape[0]
    D = sp.diags_array(dd**2).tocsr()
    random = np.random.RandomState(0).standard_normal((n, COMPONENTS + 2))
    start = random.copy()
    start[:, 0] = dd
    print(f"\n### LOBPCG to a fixed tolerance, n={n:,}, {COMPONENTS + 2} vectors, best of {repeat}, "
          f"load {os.getloadavg()[0]:.2f}\n")
    print("| preconditioner | tol | set-up s | LOBPCG s | total s | total / PyAMG's | iterations | "
          "smallest eigenvalue | LOBPCG warned |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for tol in tols:
        results = {}
        for name, (build, problem) in preconditioners(L, N, dd).items():
            setups, solves = [], []
            for _ in range(repeat):
                t0 = time.perf_counter()
                M = Counted(build())
                t1 = time.perf_counter()
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    if problem.startswith("N"):
                        X = start.copy() if problem == "N" else random.copy()
                        values, _ = lobpcg(N, X, M=M, tol=tol, largest=False, maxiter=1000)
                    else:
                        # The same start in the generalized problem's variables u = D^-1/2 x, and
                        # its residuals measured as N's: ||L u - lambda D u|| = ||D^1/2 (N x - lambda x)||.
                        values, _ = lobpcg(L, start / dd[:, None], B=D, M=M, tol=tol, largest=False, maxiter=1000)
                t2 = time.perf_counter()
                setups.append(t1 - t0)
                solves.append(t2 - t1)
            results[name] = (min(setups), min(solves), M.count, float(np.min(values)), bool(caught))
        base = sum(results["PyAMG smoothed aggregation of N + 1e-5 I"][:2])
        for name, (setup, solve, count, smallest, warned) in results.items():
            total = setup + solve
            print(f"| {name} | {tol:g} | {setup:.2f} | {solve:.2f} | {total:.2f} | {total / base:.2f} | "
                  f"{count} | {smallest:.2e} | {'yes' if warned else 'no'} |")


# ---- spectra -------------------------------------------------------------------------------------


def spectrum(W: sp.csr_array) -> None:
    from pyamg import smoothed_aggregation_solver

    L, N, dd = normalized(W)
    n = N.shape[0]
    target = (N + SHIFT * sp.eye_array(n)).toarray()
    cases = {
        "PyAMG smoothed aggregation (V-cycle)": smoothed_aggregation_solver(
            sp.csr_matrix(N + SHIFT * sp.eye_array(n))).aspreconditioner(),
        "morvane, shift 1e-5": morvane.normalized_laplacian_preconditioner(L, SHIFT),
    }
    for split in (2, 3, 4):
        cases[f"morvane, shift 1e-5, split={split}"] = morvane.normalized_laplacian_preconditioner(
            L, SHIFT, config=morvane.Config(split=split))
    print(f"\n### Spectrum of M (N + 1e-5 I), n={n:,}\n")
    print("| preconditioner M | smallest | largest | ratio |")
    print("|---|---:|---:|---:|")
    for name, M in cases.items():
        values = np.sort(np.linalg.eigvals((M @ np.eye(n)) @ target).real)
        print(f"| {name} | {values[0]:.3f} | {values[-1]:.3f} | {values[-1] / values[0]:.2f} |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--graph", choices=("knn", "grid"), default="knn")
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=3)
    parser.add_argument("--neighbors", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--tol", type=float, nargs="+", default=[1e-6, 1e-8])
    parser.add_argument("--spectrum-n", type=int, default=2_000)
    parser.add_argument("--parts", default="end-to-end,tolerance,spectrum")
    args = parser.parse_args()
    parts = args.parts.split(",")
    if "end-to-end" in parts or "tolerance" in parts:
        W = make_graph(args, args.n)
        print(f"graph: {args.graph}, {W.shape[0]:,} vertices, {W.nnz // 2:,} edges")
        if "end-to-end" in parts:
            end_to_end(W, args.repeat)
        if "tolerance" in parts:
            fixed_tolerance(W, args.tol, args.repeat)
    if "spectrum" in parts:
        spectrum(make_graph(args, args.spectrum_n))


if __name__ == "__main__":
    main()
