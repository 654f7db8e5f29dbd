/*
 * Runs the factorizer's subset elimination on one block and, unless every vertex went, reads the
 * surviving adjacency lists back as a Schur complement. remaining_graph walks the vertices in
 * ascending order, so vertices, excess and edges come out in the order SchurComplement promises.
 */
#include "eliminate/partial_elimination.hpp"

#include "support/check.hpp"

namespace morvane::detail {

template <class M>
SchurComplement remaining_graph(const AdjListGraph<M>& graph, u32 ground) {
  SchurComplement out;
  const u64 c = graph.lists.size();
  for (u64 v = 0; v < c; ++v) {
    if (graph.eliminated.get(v) || v == ground) continue;
    f64 excess = 0.0;
    for (const Edge<M>& e : graph.lists[v]) {
      // A Multi entry's weight is the total of its copies.
      if (e.neighbor == ground) {
        excess = excess + e.weight;
      } else if (e.neighbor > v) {
        out.edges.push_back(SchurEdge{static_cast<u32>(v), e.neighbor, e.weight});
      }
    }
    out.vertices.push_back(static_cast<u32>(v));
    out.excess.push_back(excess);
  }
  return out;
}

template <class M>
PartialBlock eliminate_partially(BlockFactorizer<M>& factorizer, const Ingestion& ingestion,
                                 const BlockView& block, std::span<const unsigned char> eligible) {
  EliminationRun<M> run = factorizer.eliminate_subset(ingestion, block, eligible);
  PartialBlock out{std::move(run.sequence), run.root, {}};
  // A root means every vertex was eliminated, so the complement stays empty.
  if (run.root) return out;
  // The ground is the block's last local vertex, and only when the ingestion has excess and the
  // block ends at the matrix dimension.
  const bool grounded = ingestion.excess && block.last() == ingestion.matrix_dim();
  const u32 ground = grounded ? static_cast<u32>(block.length() - 1) : kNone;
  out.remaining = remaining_graph(run.graph, ground);
  return out;
}

template SchurComplement remaining_graph<Single>(const AdjListGraph<Single>&, u32);
template SchurComplement remaining_graph<Multi>(const AdjListGraph<Multi>&, u32);
template PartialBlock eliminate_partially<Single>(BlockFactorizer<Single>&, const Ingestion&,
                                                  const BlockView&, std::span<const unsigned char>);
template PartialBlock eliminate_partially<Multi>(BlockFactorizer<Multi>&, const Ingestion&,
                                                 const BlockView&, std::span<const unsigned char>);

}  // namespace morvane::detail
