"""
Spectral embedding with LOBPCG
==============================

A spectral embedding places the points of a data set by the eigenvectors of the smallest
eigenvalues of their neighbourhood graph's normalized Laplacian
N = I - D^-1/2 W D^-1/2. scipy's LOBPCG finds them quickly with a good preconditioner, but N
is not diagonally dominant, so morvane cannot factor it as it stands:
`morvane.normalized_laplacian_preconditioner` factors L + s D, which is, and scales the factor
into an approximate inverse of N + s I.

The data: 3,000 points on scikit-learn's swiss roll, a rolled-up sheet whose embedding unrolls it.
"""

import time

import matplotlib.pyplot as plt
import numpy as np
import scipy.sparse as sp
from scipy.sparse.linalg import lobpcg
from sklearn.datasets import make_swiss_roll
from sklearn.neighbors import kneighbors_graph

import morvane

points, position = make_swiss_roll(3_000, random_state=0)
A = kneighbors_graph(points, 10, include_self=False)
W = sp.csr_array(0.5 * (A + A.T))  # symmetric: i and j are neighbours if either says so
L = morvane.laplacian(W, weights_are="conductance")
d = L.diagonal()
N = sp.csr_array(sp.diags_array(d**-0.5) @ L @ sp.diags_array(d**-0.5))

k = 3
start_vectors = np.random.default_rng(0).standard_normal((N.shape[0], k))
runs = {}
for name in ("morvane", "none"):
    start = time.perf_counter()
    M = morvane.normalized_laplacian_preconditioner(L) if name == "morvane" else None
    values, vectors, history = lobpcg(
        N, start_vectors, M=M, largest=False, tol=1e-6, maxiter=1000, retResidualNormsHistory=True
    )
    seconds = time.perf_counter() - start
    runs[name] = (values, vectors, history)
    print(f"preconditioner {name}: {len(history)} iterations, {seconds:.2f} s, eigenvalues {np.sort(values)}")

# %%
# The first eigenvector is D^1/2 times a constant; the next two, scaled back by D^-1/2 as
# scikit-learn's ``spectral_embedding`` does, are the coordinates of the unrolled sheet.

values, vectors, _ = runs["morvane"]
order = np.argsort(values)
embedding = vectors[:, order[1:]] / np.sqrt(d)[:, None]

fig = plt.figure(figsize=(10, 4))
ax = fig.add_subplot(1, 2, 1, projection="3d")
ax.scatter(points[:, 0], points[:, 1], points[:, 2], c=position, s=3, cmap="viridis")
ax.set_title("swiss roll")
ax = fig.add_subplot(1, 2, 2)
ax.scatter(embedding[:, 0], embedding[:, 1], c=position, s=3, cmap="viridis")
ax.set_title("spectral embedding")
fig.tight_layout()

# %%
# The largest residual of the three eigenpairs at every iteration.

fig, ax = plt.subplots(figsize=(6, 3.5))
for name, (_, _, history) in runs.items():
    ax.semilogy([np.max(h) for h in history], label=f"preconditioner: {name}")
ax.set_xlabel("LOBPCG iteration")
ax.set_ylabel("largest residual norm")
ax.legend()
fig.tight_layout()
plt.show()
