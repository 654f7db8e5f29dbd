"""
Potentials and currents in a resistor network
=============================================

A plate with holes cut in it, modelled as a grid of resistors, carries a current from its left
edge, held at 1 volt, to its right edge, held at 0. The potential at every other node follows
from Kirchhoff's laws: the current into each node sums to zero, so each node sits at the
conductance-weighted mean of its neighbours. `morvane.potentials` solves that Dirichlet
problem: the rows of the free nodes form an SDDM system in which each node keeps its
conductance to the held ones as diagonal excess.

A second problem, solved in the same call as a second column, injects a current at one point
instead and grounds both edges.
"""

import matplotlib.pyplot as plt
import numpy as np

import morvane

ny, nx_ = 120, 240
yy, xx = np.mgrid[0:ny, 0:nx_]
plate = np.ones((ny, nx_), dtype=bool)
for cy, cx, r in [(40, 70, 18), (85, 120, 22), (35, 170, 15)]:
    plate &= (yy - cy) ** 2 + (xx - cx) ** 2 > r**2  # the holes

index = np.full((ny, nx_), -1)
index[plate] = np.arange(plate.sum())
edges = []
for a, b in [(index[:, :-1], index[:, 1:]), (index[:-1, :], index[1:, :])]:
    both = (a >= 0) & (b >= 0)
    edges.append(np.column_stack([a[both], b[both]]))
edges = np.vstack(edges)
# The plate is thinner (more resistive) in its upper half.
upper = (yy[plate] < ny // 2)[edges[:, 0]]
resistance = np.where(upper, 3.0, 1.0)
L = morvane.laplacian(edges, resistance, weights_are="resistance")

left, right = index[:, 0][plate[:, 0]], index[:, -1][plate[:, -1]]
boundary = np.concatenate([left, right])
values = np.zeros((boundary.size, 2))
values[: left.size, 0] = 1.0  # problem 0: 1 V on the left, 0 V on the right
currents = np.zeros((L.shape[0], 2))
currents[index[60, 200], 1] = 1.0  # problem 1: 1 A injected, both edges grounded
x = morvane.potentials(L, boundary, values, currents=currents)

# The current through each edge, and its magnitude per node (half the sum over its edges).
flow = (x[edges[:, 0], 0] - x[edges[:, 1], 0]) / resistance
per_node = 0.5 * (np.bincount(edges[:, 0], np.abs(flow), L.shape[0]) + np.bincount(edges[:, 1], np.abs(flow), L.shape[0]))
total = (L @ x[:, 0])[left].sum()
print(f"{L.shape[0]} nodes, {edges.shape[0]} resistors; current from the left edge: {total:.4f} A, "
      f"plate resistance {1 / total:.4f} ohm")


def on_plate(v):
    image = np.full((ny, nx_), np.nan)
    image[plate] = v
    return image


# %%
# The potential with 1 V across the plate, and where the current flows.

fig, axes = plt.subplots(1, 2, figsize=(11, 3))
shown = axes[0].imshow(on_plate(x[:, 0]), cmap="viridis")
axes[0].contour(on_plate(x[:, 0]), levels=15, colors="w", linewidths=0.5)
fig.colorbar(shown, ax=axes[0], label="potential (V)")
shown = axes[1].imshow(on_plate(per_node), cmap="inferno")
fig.colorbar(shown, ax=axes[1], label="current (A)")
for ax in axes:
    ax.set_axis_off()
fig.tight_layout()

# %%
# The second problem: the potential around a point where 1 A enters, both edges grounded.

fig, ax = plt.subplots(figsize=(6, 3))
shown = ax.imshow(on_plate(x[:, 1]), cmap="magma")
fig.colorbar(shown, ax=ax, label="potential (V)")
ax.set_axis_off()
fig.tight_layout()
plt.show()
