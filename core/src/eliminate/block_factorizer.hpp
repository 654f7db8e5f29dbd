// Factors one connected block of the ingested matrix: reseeds the random source for the
// block, then eliminates the block approximately in dynamic minimum-degree order, one star,
// one sampled clique tree and one recorded step per vertex, until the root is left.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "support/check.hpp"
#include "eliminate/adj_list_graph.hpp"
#include "ingest/block_layout.hpp"
#include "ingest/ingestion.hpp"
#include "morvane/morvane.hpp"
#include "eliminate/clique_tree.hpp"
#include "eliminate/xoshiro256pp.hpp"
#include "support/scalars.hpp"

namespace morvane::detail {

// A factored block, with the record of a dense attempt that fell back, if any.
struct FactoredBlock {
  Block block;
  std::optional<FallbackRecord> fallback;
};

using BlockResult = std::expected<FactoredBlock, MorvaneError>;

// What the elimination of some of a block's vertices leaves: the steps of the eliminated
// vertices in elimination order (pivots and targets local to the block), the root when every
// vertex was eligible (the ordinary factor's last vertex), and the block's graph with the
// eliminated vertices removed: the original edges among the others plus the sampled edges.
template <class M>
struct EliminationRun {
  EliminationSequence sequence;
  std::optional<u32> root;
  AdjListGraph<M> graph;
};

// One per factorization, used for every block in layout order. Between blocks only its
// configuration and its scratch storage (kept at its grown size) persist; the generator is
// reseeded for every block, so a block's result does not depend on the blocks before it.
template <class M>
class BlockFactorizer {
 public:
  // control, when given, is told of every 4096 steps done and polled for cancellation then.
  explicit BlockFactorizer(const FactorConfig& config, Control* control = nullptr);

  BlockResult factor(const Ingestion& ingestion, const BlockView& block);

  // Whether a block of c vertices is meant for dense Cholesky: c - 2 < max_dim in unsigned
  // 64-bit arithmetic, so a single vertex never qualifies and max_dim = 0 disables it.
  bool routes_to_exact(u64 c) const { return m_exact && c - 2 < m_max_dim; }

  // The randomized elimination of the block's vertices whose eligible[local] is not 0 (every
  // vertex when eligible is empty; else it has one entry per vertex of the block), in the
  // dynamic minimum-degree order restricted to them, with the block's random stream. Never
  // routes to dense Cholesky. With every vertex eligible the steps and root are factor()'s
  // approximate block bit for bit: c - 1 steps, then the root. Otherwise every eligible
  // vertex is eliminated and none is the root.
  EliminationRun<M> eliminate_subset(const Ingestion& ingestion, const BlockView& block,
                                     std::span<const unsigned char> eligible);

 private:
  // The loop of both: the block's graph, eliminated until the eligible vertices are gone
  // (all but the root when every vertex is eligible); the generator seeded for the block.
  EliminationRun<M> run(const Ingestion& ingestion, const BlockView& block,
                        std::span<const unsigned char> eligible);

  u64 m_seed;
  Xoshiro256pp m_rng;
  bool m_exact;
  ExactFailure m_on_failure;
  u64 m_max_dim;
  u32 m_split;  // copies per matrix edge; Multi only
  Control* m_control;

  CliqueTreeScratch m_tree;
  std::vector<f64> m_diagonal;  // the block's tracked weighted degrees, local order
  std::vector<u64> m_degrees;
};

extern template class BlockFactorizer<Single>;
extern template class BlockFactorizer<Multi>;

}  // namespace morvane::detail
