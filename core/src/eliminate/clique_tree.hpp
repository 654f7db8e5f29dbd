// Clique-tree sampling. Exact elimination of u would join every pair of its neighbours;
// instead u's column is recorded in a product form driven by the sorted star, and the clique
// is replaced by a random tree: each star entry but the last is joined to later entries
// drawn with probability proportional to weight.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "eliminate/adj_list_graph.hpp"
#include "eliminate/dynamic_ordering.hpp"
#include "eliminate/star_builder.hpp"
#include "eliminate/xoshiro256pp.hpp"
#include "support/scalars.hpp"

namespace morvane::detail {

struct SampledEdge {
  u32 from;  // the star neighbour being processed
  u32 to;    // the neighbour drawn for it
  f64 weight;
};

// The column of one step: targets t_0 .. t_{k-2} with their fractions, and the last star
// neighbour, whose fraction is the remainder. Views into a CliqueTreeScratch.
struct SampledColumn {
  std::span<const u32> targets;
  std::span<const f64> fractions;
  u32 last;
};

// The buffers of the sampling loop, owned by the block factorizer and reused from step to
// step and block to block; each call refills them.
struct CliqueTreeScratch {
  std::vector<u32> neighbors;   // star neighbours, star order
  std::vector<f64> cumulative;  // running sums of the star weights, left to right from 0.0
  std::vector<u32> targets;
  std::vector<f64> fractions;
  std::vector<SampledEdge> edges;  // the step's sampled edges, in the order made
};

struct SampledStep {
  std::optional<SampledColumn> column;  // absent for an empty star
  f64 d;                                // the step's diagonal value
};

// star: sorted (StarBuilder); diagonal_u: u's tracked weighted degree. Fills
// scratch.targets, fractions and edges and returns the column and d. A star of at least two
// entries whose total weight is finite and positive draws sum(m_j) times at most (Single:
// k - 1), each draw a search of O(log k); otherwise nothing is drawn. O(k) besides.
template <class M>
SampledStep sample_clique_tree(std::span<const StarEntry<M>> star, f64 diagonal_u,
                               Xoshiro256pp& rng, CliqueTreeScratch& scratch);

// After u is eliminated from the graph: subtracts every star weight from its neighbour's
// diagonal, adds every sampled edge to the graph (one copy) and to both ends' diagonals, and
// batches +1 for both ends of each sampled edge, then -copies for every star entry.
template <class M>
void apply_sampled_edges(AdjListGraph<M>& graph, std::span<const StarEntry<M>> star,
                         std::span<const SampledEdge> edges, std::span<f64> diagonal,
                         DegreeDeltas& deltas);

extern template SampledStep sample_clique_tree<Single>(std::span<const StarEntry<Single>>, f64,
                                                       Xoshiro256pp&, CliqueTreeScratch&);
extern template SampledStep sample_clique_tree<Multi>(std::span<const StarEntry<Multi>>, f64,
                                                      Xoshiro256pp&, CliqueTreeScratch&);
extern template void apply_sampled_edges<Single>(AdjListGraph<Single>&,
                                                 std::span<const StarEntry<Single>>,
                                                 std::span<const SampledEdge>, std::span<f64>,
                                                 DegreeDeltas&);
extern template void apply_sampled_edges<Multi>(AdjListGraph<Multi>&,
                                                std::span<const StarEntry<Multi>>,
                                                std::span<const SampledEdge>, std::span<f64>,
                                                DegreeDeltas&);

}  // namespace morvane::detail
