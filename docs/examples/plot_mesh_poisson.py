"""
Poisson's equation on a triangle mesh
=====================================

Solve −Δu = 1 on a perforated plate, a disk with three round holes, with u = 0 on the rim
and around every hole: the deflection of a membrane under uniform pressure, or the
temperature of a plate heated evenly and cooled along all its edges.

Linear finite elements on a Delaunay triangulation turn the equation into a sparse system
A u = b whose matrix is SDDM, which is what morvane factors.
"""

# %%
# The mesh
# --------
# Points on a jittered hexagonal lattice of spacing ``h`` fill the plate; points spaced ``h``
# apart trace the rim and the holes. ``scipy.spatial.Delaunay`` triangulates them all, and
# the triangles inside the holes are dropped.

import matplotlib.pyplot as plt
import numpy as np
import scipy.sparse as sp
from matplotlib.tri import Triangulation
from scipy.spatial import Delaunay

import morvane

h = 0.005
holes = [((-0.35, 0.3), 0.22), ((0.4, 0.25), 0.15), ((0.05, -0.4), 0.28)]
rng = np.random.default_rng(0)


def circle(center, radius):
    count = int(np.ceil(2 * np.pi * radius / h))
    t = np.linspace(0.0, 2 * np.pi, count, endpoint=False)
    x, y = center[0] + radius * np.cos(t), center[1] + radius * np.sin(t)
    return np.column_stack([x, y])


def in_holes(p, margin=0.0):
    inside = np.zeros(len(p), dtype=bool)
    for (cx, cy), r in holes:
        inside |= np.hypot(p[:, 0] - cx, p[:, 1] - cy) < r + margin
    return inside


# Every other row of the lattice is shifted by half a spacing.
X, Y = np.meshgrid(np.arange(-1.0, 1.0 + h, h),
                   np.arange(-1.0, 1.0 + h, h * np.sqrt(3) / 2))
X[1::2] += h / 2
lattice = np.column_stack([X.ravel(), Y.ravel()])
lattice += rng.uniform(-0.15 * h, 0.15 * h, lattice.shape)
# Lattice points keep half a spacing away from every boundary, so that no
# triangle is a sliver.
keep = np.hypot(lattice[:, 0], lattice[:, 1]) < 1.0 - h / 2
keep &= ~in_holes(lattice, margin=h / 2)
points = np.concatenate([lattice[keep], circle((0.0, 0.0), 1.0)]
                        + [circle(c, r) for c, r in holes])

triangles = Delaunay(points).simplices
triangles = triangles[~in_holes(points[triangles].mean(axis=1))]
print(f"{len(points):,} vertices, {len(triangles):,} triangles")

# %%
# The finite-element system
# -------------------------
# With piecewise-linear elements the stiffness matrix couples the two ends of every mesh edge
# with the weight (cot α + cot β) / 2, where α and β are the angles opposite the edge in its
# two triangles, and its diagonal makes every row sum to zero: it is the Laplacian of the
# mesh with these *cotangent weights*. On a Delaunay mesh α + β ≤ π for every interior edge,
# so every weight is non-negative.
#
# The matrix is assembled as a weighted graph Laplacian, its diagonal the sum of its row's
# weights, so that rows sum to zero up to rounding. The boundary values are zero, so the
# system keeps only the interior vertices: their rows lose the couplings to the boundary,
# which leaves them diagonal excess, and the matrix is SDDM. The right-hand side is the load
# f = 1 lumped to the vertices, a third of each triangle's area to each of its corners.

corners = points[triangles]                  # (triangles, 3 corners, x and y)
u1 = corners[:, 1] - corners[:, 0]
u2 = corners[:, 2] - corners[:, 0]
doubled_area = np.abs(u1[:, 0] * u2[:, 1] - u1[:, 1] * u2[:, 0])

i_parts, j_parts, w_parts = [], [], []
for c in range(3):
    p, q = (c + 1) % 3, (c + 2) % 3
    # The cotangent of the angle at corner c, between its edges u and v, is
    # (u . v) / |u x v|; its weight goes to the opposite edge, from p to q.
    u = corners[:, p] - corners[:, c]
    v = corners[:, q] - corners[:, c]
    i_parts.append(triangles[:, p])
    j_parts.append(triangles[:, q])
    w_parts.append(0.5 * (u * v).sum(axis=1) / doubled_area)
i, j, w = (np.concatenate(parts) for parts in (i_parts, j_parts, w_parts))

n_points = len(points)
# Both directions of every edge; converting to CSR sums the contributions of
# the two triangles that share an edge.
W = sp.coo_array((np.concatenate([w, w]),
                  (np.concatenate([i, j]), np.concatenate([j, i]))),
                 shape=(n_points, n_points)).tocsr()
L = sp.diags_array(W.sum(axis=1)) - W

# A boundary edge lies in one triangle only; its ends are the boundary
# vertices.
edges = np.sort(np.column_stack([i, j]), axis=1)
_, first, count = np.unique(edges[:, 0] * n_points + edges[:, 1],
                            return_index=True, return_counts=True)
boundary = np.zeros(n_points, dtype=bool)
boundary[edges[first[count == 1]].ravel()] = True
interior = np.flatnonzero(~boundary)

A = sp.csr_array(L[interior][:, interior])
A.eliminate_zeros()
load = np.zeros(n_points)
np.add.at(load, triangles.ravel(), np.repeat(doubled_area / 6, 3))
b = load[interior]

entries = A.tocoo()
off_diagonal = entries.data[entries.row != entries.col]
print(f"{A.shape[0]:,} unknowns, {A.nnz:,} stored entries, off-diagonals "
      f"from {off_diagonal.min():.3g} to {off_diagonal.max():.3g}")

# %%
# Solving with morvane
# --------------------
# :func:`morvane.solve` factors the matrix and runs conjugate gradient preconditioned by the
# factor. Forcing ``method="jacobi"`` instead solves the same system with the inverse
# diagonal as the preconditioner, for comparison; ``residual_history`` holds every
# iteration's relative residual.

result = morvane.solve(A, b, rtol=1e-10, method="factor")
print(result)
jacobi = morvane.solve(A, b, rtol=1e-10, method="jacobi")
print(jacobi)

u = np.zeros(n_points)
u[interior] = result.x

# %%
# The solution
# ------------
# The membrane bulges most in the widest parts of the plate, away from the rim and the
# holes. On the right, a close-up of the mesh at the edge of a hole.

mesh = Triangulation(points[:, 0], points[:, 1], triangles)
x0, x1, y0, y1 = -0.05, 0.05, -0.17, -0.07       # the close-up's window
centroids = points[triangles].mean(axis=1)
near = ((centroids[:, 0] > x0 - h) & (centroids[:, 0] < x1 + h)
        & (centroids[:, 1] > y0 - h) & (centroids[:, 1] < y1 + h))
close_up = Triangulation(points[:, 0], points[:, 1], triangles[near])

fig, (whole, detail) = plt.subplots(1, 2, figsize=(11, 5),
                                    layout="constrained")
shaded = whole.tripcolor(mesh, u, shading="gouraud", cmap="viridis")
whole.tricontour(mesh, u, levels=8, colors="white", linewidths=0.6)
whole.add_patch(plt.Rectangle((x0, y0), x1 - x0, y1 - y0, fill=False,
                              edgecolor="red", linewidth=1.5))
whole.set_title(r"$-\Delta u = 1$, $u = 0$ on every boundary")
detail.tripcolor(close_up, u, shading="gouraud", cmap="viridis",
                 norm=shaded.norm)
detail.triplot(close_up, color="black", linewidth=0.3)
detail.set_xlim(x0, x1)
detail.set_ylim(y0, y1)
detail.set_title("the mesh, close up")
for ax in (whole, detail):
    ax.set_aspect("equal")
    ax.set_xticks([])
    ax.set_yticks([])
fig.colorbar(shaded, ax=[whole, detail], shrink=0.8, label="u")
plt.show()

# %%
# Convergence
# -----------
# The factor brings the residual down by ten orders of magnitude in a few dozen iterations.
# Refine the mesh (halve ``h`` at the top of this script) and Jacobi's count doubles, as it
# grows like 1 / h, while the factor's grows by a few iterations.

fig, ax = plt.subplots(figsize=(7, 4), layout="constrained")
for run, label in ((result, "morvane factor"), (jacobi, "Jacobi")):
    history = run.residual_history[0]
    ax.semilogy(history, label=f"{label}: {len(history) - 1} iterations")
ax.axhline(1e-10, color="gray", linestyle=":", linewidth=1)
ax.set_xlabel("iteration")
ax.set_ylabel("relative residual ||r|| / ||b||")
ax.set_title("preconditioned conjugate gradient")
ax.legend()
plt.show()
