#include "eliminate/block_factorizer.hpp"

#include <algorithm>

#include "support/huge_pages.hpp"

#include "eliminate/sequence_builder.hpp"
#include "eliminate/dynamic_ordering.hpp"
#include "eliminate/star_builder.hpp"
#include "dense/exact_cholesky.hpp"
#include "support/prefetch.hpp"

namespace morvane::detail {

// Steps between two reports to the control: rare enough to cost nothing measurable, frequent
// enough that a cancellation is noticed within a millisecond or so.
constexpr u64 kReportSteps = 4096;

template <class M>
BlockFactorizer<M>::BlockFactorizer(const FactorConfig& config, Control* control)
    : m_seed(config.seed),
      m_exact(config.backend.kind == BackendChoice::Kind::ExactBelow),
      m_on_failure(config.backend.on_failure),
      m_max_dim(config.backend.max_dim),
      m_split(kSplitEdges<M> ? config.split.value_or(1) : 1),
      m_control(control) {}

template <class M>
BlockResult BlockFactorizer<M>::factor(const Ingestion& ingestion, const BlockView& block) {
  // Many small blocks never reach the in-loop check: look once per block as well.
  if (m_control != nullptr && m_control->cancel.load(std::memory_order_relaxed)) throw Cancelled();
  m_rng.seed_block(m_seed, block.first());
  const u64 c = block.length();
  if (c == 0) internal_error("a block has at least one vertex");
  const bool singular = !(ingestion.excess && block.last() == ingestion.matrix_dim());

  // A dense attempt that fell back leaves its record here, to travel with the approximate
  // result.
  std::optional<FallbackRecord> record;
  if (routes_to_exact(c)) {
    auto dense = exact::factor(ingestion, block, c, m_control);
    if (dense) {
      if (m_control != nullptr) m_control->done.fetch_add(c - 1, std::memory_order_relaxed);
      return FactoredBlock{Block{c, singular, DenseBlock{std::move(*dense)}}, std::nullopt};
    }
    record = std::move(dense.error());
    if (auto* invalid = std::get_if<fallback::InvalidPivot>(&*record)) {
      invalid->pivot.vertex = block.working(invalid->pivot.vertex);
      if (m_on_failure == ExactFailure::Error) {
        return std::unexpected(morvane_error::ExactFactorization{invalid->pivot});
      }
    }
    // WillNotFit is not the matrix's fault: it always falls back, whatever on_failure says.
  }

  EliminationRun<M> elimination = run(ingestion, block, {});
  return FactoredBlock{
      Block{c, singular, ApproximateBlock{std::move(elimination.sequence), *elimination.root}},
      record};
}

template <class M>
EliminationRun<M> BlockFactorizer<M>::eliminate_subset(const Ingestion& ingestion,
                                                       const BlockView& block,
                                                       std::span<const unsigned char> eligible) {
  if (m_control != nullptr && m_control->cancel.load(std::memory_order_relaxed)) throw Cancelled();
  if (block.length() == 0) internal_error("a block has at least one vertex");
  if (!eligible.empty() && eligible.size() != block.length()) {
    internal_error("one eligibility per vertex of the block");
  }
  m_rng.seed_block(m_seed, block.first());
  return run(ingestion, block, eligible);
}

template <class M>
EliminationRun<M> BlockFactorizer<M>::run(const Ingestion& ingestion, const BlockView& block,
                                          std::span<const unsigned char> eligible) {
  const u64 c = block.length();
  u64 queued = c;
  if (!eligible.empty()) queued = static_cast<u64>(std::count_if(
                             eligible.begin(), eligible.end(), [](unsigned char e) { return e != 0; }));
  // Every vertex eligible: all but the last, which is the root. Otherwise the last eligible
  // vertex is eliminated too, its star reaching the vertices that stay.
  const u64 steps = queued == c ? c - 1 : queued;
  AdjListGraph<M> graph = AdjListGraph<M>::from_block(ingestion, block, m_split);

  m_diagonal.clear();
  reserve_huge(m_diagonal, c);
  for (u64 j = 0; j < c; ++j) {
    const u32 g = block.working(j);
    check_index(g, ingestion.diagonal.size(), "block vertex outside the diagonal");
    m_diagonal.push_back(ingestion.diagonal[g]);
  }

  m_degrees.clear();
  reserve_huge(m_degrees, c);
  u64 total = 0;
  for (u64 v = 0; v < c; ++v) {
    m_degrees.push_back(graph.degree(static_cast<u32>(v)));
    total += m_degrees.back();
  }

  StarBuilder<M> star(c, m_split);
  DynamicOrdering ordering(m_degrees, c, m_split, eligible);
  SequenceBuilder sequence = SequenceBuilder::with_capacity(c, total);
  DegreeDeltas deltas(c);

  for (u64 step = 0; step < steps; ++step) {
    if (m_control != nullptr && step % kReportSteps == kReportSteps - 1) {
      m_control->done.fetch_add(kReportSteps, std::memory_order_relaxed);
      if (m_control->cancel.load(std::memory_order_relaxed)) throw Cancelled();
    }
    const u32 u = ordering.pop_min();
    // Every neighbour's per-vertex state is touched later in the step, and the removal of u
    // from the graph waits on three levels of scattered loads; asking for them now, one
    // level before each stage of the step, overlaps those loads with star formation and
    // sampling. Hints only.
    for (const Edge<M>& e : graph.lists[u]) {
      if (e.neighbor < c) prefetch(&m_diagonal[e.neighbor]);
      deltas.prefetch(e.neighbor);
      ordering.prefetch(e.neighbor);
    }
    graph.prefetch_elimination(u, 0);
    star.form_star(graph, u, ordering);
    graph.prefetch_elimination(u, 1);
    const SampledStep sampled = sample_clique_tree<M>(star.entries(), m_diagonal[u], m_rng, m_tree);
    graph.prefetch_elimination(u, 2);
    sequence.push_sampled(u, sampled.column, sampled.d);
    graph.eliminate_vertex(u);
    apply_sampled_edges<M>(graph, star.entries(), m_tree.edges, m_diagonal, deltas);
    deltas.flush(ordering);
  }
  std::optional<u32> root;
  if (queued == c) root = ordering.pop_min();
  if (m_control != nullptr) m_control->done.fetch_add(steps % kReportSteps, std::memory_order_relaxed);
  return EliminationRun<M>{sequence.take(), root, std::move(graph)};
}

template class BlockFactorizer<Single>;
template class BlockFactorizer<Multi>;

}  // namespace morvane::detail
