/*
 * Turns one vertex's sorted star into a recorded column and a random tree of replacement edges,
 * then applies that tree to the working graph. sample_clique_tree walks the star once, recording
 * each entry's fraction and drawing partners for it into scratch.edges. apply_sampled_edges then
 * takes those edges with the same star and updates the lists, the diagonal and the degree batch.
 * The returned spans point into the scratch and hold only until its next refill.
 */
#include "eliminate/clique_tree.hpp"

#include <limits>

#include "support/check.hpp"

namespace morvane::detail {

template <class M>
SampledStep sample_clique_tree(std::span<const StarEntry<M>> star, f64 diagonal_u,
                               Xoshiro256pp& rng, CliqueTreeScratch& scratch) {
  // Cleared first so that an early return leaves no edges from an earlier step for
  // apply_sampled_edges.
  scratch.targets.clear();
  scratch.fractions.clear();
  scratch.edges.clear();
  const u64 k = star.size();
  if (k == 0) return {std::nullopt, diagonal_u};
  // One neighbour takes the whole column as its remainder and needs no tree.
  if (k == 1) return {SampledColumn{{}, {}, star[0].neighbor}, diagonal_u};
  if (k > UINT32_MAX) internal_error("star exceeds u32 positions");

  // neighbors and cumulative serve the draws; cumulative[k-1] is the total, bit for bit.
  scratch.neighbors.clear();
  scratch.cumulative.clear();
  f64 total = 0.0;
  for (const StarEntry<M>& e : star) {
    total += e.weight;
    scratch.neighbors.push_back(e.neighbor);
    scratch.cumulative.push_back(total);
  }

  const u32 last = star[k - 1].neighbor;
  if (!(total > 0.0 && total < std::numeric_limits<f64>::infinity())) {
    // Degenerate star (zero, negative, infinite or NaN total): uniform fractions
    // (1/k)(1 - 1/k)^j, no draws.
    const f64 q = 1.0 / static_cast<f64>(k);
    // g is (1 - q)^j, so k = 3 gives fractions 1/3 and 2/9, leaving 4/9 to the last entry, and d
    // stays diagonal_u.
    f64 g = 1.0;
    for (u64 j = 0; j + 1 < k; ++j) {
      scratch.targets.push_back(star[j].neighbor);
      scratch.fractions.push_back(q * g);
      g = (1.0 - q) * g;
    }
    return {SampledColumn{scratch.targets, scratch.fractions, last}, diagonal_u};
  }

  const std::span<const f64> cumulative = scratch.cumulative;
  const std::span<const u32> neighbors = scratch.neighbors;
  f64 s = 1.0;    // column scale
  f64 w = total;  // remaining weighted degree
  // Entry j takes f = s*w_j / w. Its fraction is s*f, its edges share w*f*(1-f), s shrinks by
  // (1-f) and w by its square. Weights 1 and 3 give f = 0.25, edge weight 0.75, s = 0.75 and d =
  // 0.75 * 3 = 2.25.
  for (u32 j = 0; j + 1 < k; ++j) {
    const StarEntry<M>& e = star[j];
    scratch.targets.push_back(e.neighbor);
    const f64 f = (s * e.weight) / w;
    const f64 o = 1.0 - f;
    scratch.fractions.push_back(s * f);
    f64 ne = w * (f * o);
    u32 draws = 1;
    if constexpr (kSplitEdges<M>) {
      draws = e.copies.multiplicity;
      ne = ne / static_cast<f64>(draws);
    }
    // No draws happen when the edge weight or copy count is zero, or when no weight lies after
    // position j.
    if (ne > 0.0 && draws != 0 && cumulative[k - 1] - cumulative[j] > 0.0) {
      for (u32 r = 0; r < draws; ++r) {
        const u32 v = rng.sample_neighbor(cumulative, neighbors, j);
        // A draw of the entry itself is dropped; repeated partners stay separate edges.
        if (v != e.neighbor) scratch.edges.push_back(SampledEdge{e.neighbor, v, ne});
      }
    }
    w = o * (w * o);
    s = s * o;
  }
  return {SampledColumn{scratch.targets, scratch.fractions, last}, s * star[k - 1].weight};
}

template <class M>
void apply_sampled_edges(AdjListGraph<M>& graph, std::span<const StarEntry<M>> star,
                         std::span<const SampledEdge> edges, std::span<f64> diagonal,
                         DegreeDeltas& deltas) {
  for (const StarEntry<M>& e : star) {
    check_index(e.neighbor, diagonal.size(), "star neighbour outside the diagonal");
    diagonal[e.neighbor] = diagonal[e.neighbor] - e.weight;
  }
  for (const SampledEdge& se : edges) {
    // Draws never pick the entry itself, so a == b does not occur; were it to, the edge would
    // be a self-loop, which adds nothing to a Laplacian, so it changes nothing here either.
    if (se.from == se.to) continue;
    add_edge_pair(graph.lists, se.from, se.to, se.weight, copies_of<M>(1));
    check_index(se.from, diagonal.size(), "edge endpoint outside the diagonal");
    check_index(se.to, diagonal.size(), "edge endpoint outside the diagonal");
    diagonal[se.from] = se.weight + diagonal[se.from];
    diagonal[se.to] = se.weight + diagonal[se.to];
    deltas.add(se.from, 1);
    deltas.add(se.to, 1);
  }
  // Each neighbour's degree falls by the copies its star entry kept, since its edges to u are
  // gone.
  for (const StarEntry<M>& e : star)
    deltas.add(e.neighbor, -static_cast<i64>(e.copies.multiplicity));
}

template SampledStep sample_clique_tree<Single>(std::span<const StarEntry<Single>>, f64,
                                                Xoshiro256pp&, CliqueTreeScratch&);
template SampledStep sample_clique_tree<Multi>(std::span<const StarEntry<Multi>>, f64,
                                               Xoshiro256pp&, CliqueTreeScratch&);
template void apply_sampled_edges<Single>(AdjListGraph<Single>&, std::span<const StarEntry<Single>>,
                                          std::span<const SampledEdge>, std::span<f64>,
                                          DegreeDeltas&);
template void apply_sampled_edges<Multi>(AdjListGraph<Multi>&, std::span<const StarEntry<Multi>>,
                                         std::span<const SampledEdge>, std::span<f64>,
                                         DegreeDeltas&);

}  // namespace morvane::detail
