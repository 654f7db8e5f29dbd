// Partial elimination: the randomized elimination of a chosen subset of one block's vertices,
// and the approximate Schur complement it leaves on the others. The subset is eliminated by
// the block factorizer's own loop (same star, sampling, ordering and random stream), so with
// every vertex chosen the steps are the ordinary factor of the block bit for bit.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "eliminate/block_factorizer.hpp"
#include "morvane/morvane.hpp"
#include "support/scalars.hpp"

namespace morvane::detail {

// One edge of a Schur complement between two remaining vertices, a < b, local to the block.
struct SchurEdge {
  u32 a;
  u32 b;
  f64 weight;
};

// The graph the elimination leaves on the vertices that stay, the ground vertex aside: an
// SDDM matrix whose off-diagonal entries are minus the summed weights of the edges joining
// two vertices and whose diagonal excess is the weight joining a vertex to the ground vertex.
//   vertices[r]: the remaining vertices, local to the block, ascending (the ground vertex,
//                when the block holds it and it stays, is not listed);
//   edges:       every remaining edge once, from the list of its lower end, lower ends in
//                ascending order and each list in its order: the original edges among the
//                remaining vertices and the sampled ones; parallel edges are kept apart, so
//                that whoever merges them fixes the order of the sums;
//   excess[r]:   the weights of vertices[r]'s edges to the ground vertex, summed in list
//                order from 0.0 (0.0 without the ground vertex).
struct SchurComplement {
  std::vector<u32> vertices;
  std::vector<SchurEdge> edges;
  std::vector<f64> excess;
};

// A block with the subset eliminated: the steps of the eliminated vertices in elimination
// order (pivots and targets local to the block, targets may be remaining vertices), the root
// when every vertex was eliminated, and the Schur complement on the rest (empty then).
struct PartialBlock {
  EliminationSequence sequence;
  std::optional<u32> root;
  SchurComplement remaining;
};

// Eliminates the vertices of `block` whose eligible[local] is not 0 (eligible has one entry
// per vertex of the block; empty: every vertex) with `factorizer`, which reseeds its stream
// from its seed and the block's first vertex, as factor() does. A ground vertex left out of
// the subset stays and turns its edges into excess. O(work of the elimination + remaining
// entries).
template <class M>
PartialBlock eliminate_partially(BlockFactorizer<M>& factorizer, const Ingestion& ingestion,
                                 const BlockView& block, std::span<const unsigned char> eligible);

// The Schur complement on the vertices `graph` has not eliminated; `ground` is the block's
// ground vertex (kNone without one).
template <class M>
SchurComplement remaining_graph(const AdjListGraph<M>& graph, u32 ground);

extern template PartialBlock eliminate_partially<Single>(BlockFactorizer<Single>&, const Ingestion&,
                                                         const BlockView&,
                                                         std::span<const unsigned char>);
extern template PartialBlock eliminate_partially<Multi>(BlockFactorizer<Multi>&, const Ingestion&,
                                                        const BlockView&,
                                                        std::span<const unsigned char>);

}  // namespace morvane::detail
