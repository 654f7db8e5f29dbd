"""
Effective resistances on a graph
================================

Read a graph as an electrical network, every edge a resistor: the effective resistance
between two vertices is the voltage that drives a unit current from one to the other. It is a
distance (the resistance distance) that counts every path between the two, not only the
shortest, and it equals the commute time of a random walk divided by twice the total
conductance.

Each resistance is one Laplacian solve. `morvane.effective_resistance` solves all the pairs
asked for in one blocked solve; networkx's ``resistance_distance`` computes a dense
pseudo-inverse of the Laplacian for every call, which grows as the cube of the graph's size.
Here: a random geometric graph of 2,000 nodes, and the resistances from a node in its corner
to 400 others, drawn at random.
"""

import time

import matplotlib.pyplot as plt
import networkx as nx
import numpy as np

import morvane

G = nx.random_geometric_graph(2_000, 0.045, seed=1)
G = G.subgraph(max(nx.connected_components(G), key=len)).copy()
nodes = list(G)
where = np.array([G.nodes[v]["pos"] for v in nodes])
source = nodes[int(np.argmin(where.sum(axis=1)))]  # the node nearest the corner (0, 0)

rng = np.random.default_rng(2)
targets = rng.choice(len(nodes), size=400, replace=False)

start = time.perf_counter()
pairs = [(source, nodes[t]) for t in targets]
resistance = morvane.effective_resistance(G, pairs)  # unit resistors: no weights to read
ours = time.perf_counter() - start
print(f"{len(G)} nodes, {G.number_of_edges()} edges: {len(pairs)} resistances in {ours:.2f} s")

far = int(np.argmax(resistance))
start = time.perf_counter()
one = nx.resistance_distance(G, source, nodes[targets[far]])
theirs = time.perf_counter() - start
print(f"networkx.resistance_distance, one pair: {theirs:.2f} s; R = {one:.6f} there, morvane {resistance[far]:.6f}")

# %%
# Resistance from the corner node: it grows with distance, but more slowly where the graph is
# dense (many parallel paths) and faster through its narrow passages.

fig, ax = plt.subplots(figsize=(6, 5))
nx.draw_networkx_edges(G, dict(zip(nodes, where)), ax=ax, alpha=0.15, width=0.5)
shown = ax.scatter(where[targets, 0], where[targets, 1], c=resistance, s=14, cmap="plasma", zorder=2)
ax.scatter(*where[nodes.index(source)], marker="*", s=250, c="cyan", edgecolors="k", zorder=3)
fig.colorbar(shown, ax=ax, label="effective resistance from the star")
ax.set_aspect("equal")
ax.set_axis_off()

# %%
# Against the distance along the shortest path: the resistance is at most the number of
# hops (a single path of unit resistors) and usually far below it.

hops = nx.single_source_shortest_path_length(G, source)
fig, ax = plt.subplots(figsize=(5, 3.5))
ax.scatter([hops[nodes[t]] for t in targets], resistance, s=6, alpha=0.6)
ax.set_xlabel("hops from the star")
ax.set_ylabel("effective resistance")
fig.tight_layout()
plt.show()
