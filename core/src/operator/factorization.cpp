// Factorization: one object for every kind of factor the package makes. It delegates the
// application to the kind it holds, and handles the one thing the kinds do not: a factor made of
// A renumbered, whose application gathers the right-hand side into the factor's numbering and
// scatters the result back, so that callers always speak A's own numbering.
#include <algorithm>
#include <numeric>

#include "ingest/ingestion.hpp"
#include "ingest/permuted_csr.hpp"
#include "morvane/morvane.hpp"
#include "support/check.hpp"

namespace morvane {

using namespace detail;

namespace {

void check_ordering(std::span<const u32> ordering, u64 matrix_dim) {
  if (ordering.empty()) return;
  if (ordering.size() != matrix_dim) internal_error("ordering length differs from the matrix dimension");
  std::vector<bool> seen(matrix_dim, false);
  for (const u32 row : ordering) {
    check_index(row, matrix_dim, "ordering entry outside the matrix");
    if (seen[row]) internal_error("ordering repeats a row");
    seen[row] = true;
  }
}

}  // namespace

Factorization::Factorization(StreamedFactor factor, std::optional<u64> matrix_edges, std::vector<u32> ordering)
    : m_factor(std::move(factor)), m_matrix_edges(matrix_edges), m_ordering(std::move(ordering)) {
  check_ordering(m_ordering, matrix_dim());
}

Factorization::Factorization(PartitionedFactor factor, std::optional<u64> matrix_edges,
                             std::vector<u32> ordering)
    : m_factor(std::move(factor)), m_matrix_edges(matrix_edges), m_ordering(std::move(ordering)) {
  check_ordering(m_ordering, matrix_dim());
}

u64 Factorization::matrix_dim() const {
  return std::visit([](const auto& f) { return f.matrix_dim(); }, m_factor);
}

u64 Factorization::n() const {
  if (const StreamedFactor* s = streamed()) return s->n();
  const PartitionedFactor& p = *partitioned();
  return p.matrix_dim() + (p.singular_rows().size() < p.matrix_dim() ? 1 : 0);
}

u64 Factorization::step_count() const {
  return std::visit([](const auto& f) { return f.step_count(); }, m_factor);
}

u64 Factorization::entry_count() const {
  return std::visit([](const auto& f) { return f.entry_count(); }, m_factor);
}

u64 Factorization::byte_size() const {
  return std::visit([](const auto& f) { return f.byte_size(); }, m_factor) + sizeof(u32) * m_ordering.size();
}

u64 Factorization::part_count() const {
  const PartitionedFactor* p = partitioned();
  return p == nullptr ? 1 : p->parts().size();
}

u64 Factorization::levels() const {
  const PartitionedFactor* p = partitioned();
  return p == nullptr ? 0 : p->levels();
}

u64 Factorization::interface_row_count() const {
  const PartitionedFactor* p = partitioned();
  return p == nullptr ? 0 : p->interface_rows().size();
}

void Factorization::factored_labels(std::span<u32> own) const {
  if (const StreamedFactor* s = streamed()) {
    s->block_labels(own);
  } else {
    // The singular components, and every other row in the one grounded block; numbered by
    // their smallest row, as the ordinary factor's layout numbers its blocks.
    const PartitionedFactor& p = *partitioned();
    const std::span<const u32> rows = p.singular_rows();
    const std::span<const u64> ends = p.singular_ends();
    constexpr u32 kGrounded = UINT32_MAX;
    std::fill(own.begin(), own.end(), kGrounded);
    std::vector<std::pair<u32, u32>> first_rows;  // (smallest row, block) per block
    u64 begin = 0;
    for (u64 c = 0; c < ends.size(); ++c) {
      u32 smallest = UINT32_MAX;
      for (u64 i = begin; i < ends[c]; ++i) {
        own[rows[i]] = static_cast<u32>(c);
        smallest = std::min(smallest, rows[i]);
      }
      first_rows.emplace_back(smallest, static_cast<u32>(c));
      begin = ends[c];
    }
    const auto grounded_row = std::find(own.begin(), own.end(), kGrounded);
    const u32 grounded_block = static_cast<u32>(ends.size());
    if (grounded_row != own.end()) {
      first_rows.emplace_back(static_cast<u32>(grounded_row - own.begin()), grounded_block);
    }
    std::sort(first_rows.begin(), first_rows.end());
    std::vector<u32> number(first_rows.size() + 1);
    for (u64 b = 0; b < first_rows.size(); ++b)
      number[first_rows[b].second] = static_cast<u32>(b);
    for (u32& label : own)
      label = number[label == kGrounded ? grounded_block : label];
  }
}

void Factorization::block_labels(std::span<u32> labels) const {
  const u64 N = matrix_dim();
  if (labels.size() != N) internal_error("one label per row of the matrix");
  std::vector<u32> own(N);
  factored_labels(own);
  if (m_ordering.empty()) {
    std::copy(own.begin(), own.end(), labels.begin());
  } else {
    for (u64 k = 0; k < N; ++k)
      labels[m_ordering[k]] = own[k];
  }
}

std::vector<bool> Factorization::grounded() const {
  std::vector<bool> out;
  if (const StreamedFactor* s = streamed()) {
    for (const StreamedFactor::BlockSpan& span : s->blocks())
      out.push_back(!span.singular);
    return out;
  }
  // Blocks numbered as block_labels numbers them: by their smallest row.
  const PartitionedFactor& p = *partitioned();
  const u64 N = p.matrix_dim();
  std::vector<u32> labels(N);
  factored_labels(labels);
  const u64 blocks = p.singular_ends().size() + (p.singular_rows().size() < N ? 1 : 0);
  out.assign(blocks, true);
  for (const u32 row : p.singular_rows())
    out[labels[row]] = false;
  return out;
}

std::span<const FallbackRecord> Factorization::fallbacks() const {
  if (const StreamedFactor* s = streamed()) return s->fallbacks();
  return {};
}

std::expected<void, SolveError> Factorization::apply(std::span<const f64> rhs, std::span<f64> out,
                                                     u64 k, u32 threads, Workspace& work) const {
  const u64 N = matrix_dim();
  if (k == 0 || rhs.size() != N * k || out.size() != N * k) {
    internal_error("right-hand sides and results differ from N x k");
  }
  if (rhs.data() != out.data() && rhs.data() < out.data() + out.size() &&
      out.data() < rhs.data() + rhs.size()) {
    internal_error("right-hand sides and results overlap");
  }
  std::span<const f64> in = rhs;
  std::span<f64> result = out;
  if (!m_ordering.empty()) {
    // Row ordering[i] of A is row i of the factored matrix: gathered whole before anything is
    // written, so that out may be rhs.
    work.ordered.resize(N * k);
    for (u64 i = 0; i < N; ++i) {
      const f64* from = rhs.data() + u64{m_ordering[i]} * k;
      std::copy(from, from + k, work.ordered.data() + i * k);
    }
    in = work.ordered;
    result = work.ordered;
  }
  std::expected<void, SolveError> applied;
  threads = std::max<u32>(threads, 1);
  if (const StreamedFactor* s = streamed()) {
    if (threads > 1) {
      applied = s->apply_block_threaded(in, result, k, threads);
    } else if (k == 1) {
      work.values.resize(s->n());
      applied = s->apply(in, result, work.values);
    } else {
      work.values.resize(s->work_values(k));
      applied = s->apply_block(in, result, k, work.values);
    }
  } else {
    applied = partitioned()->apply_block(in, result, k, threads, &work.partitioned);
  }
  if (!applied) return applied;
  if (!m_ordering.empty()) {
    for (u64 i = 0; i < N; ++i) {
      const f64* from = work.ordered.data() + i * k;
      std::copy(from, from + k, out.data() + u64{m_ordering[i]} * k);
    }
  }
  return {};
}

std::expected<Factorization, MorvaneError> factorize_planned(const CsrRef& csr, const FactorConfig& config,
                                                             const FactorPlan& plan,
                                                             const FactorizeOptions& options) {
  FactorStats own_stats;
  FactorizeOptions with_stats = options;
  if (with_stats.stats == nullptr) with_stats.stats = &own_stats;
  if (!plan.part_of.empty()) {
    if (!plan.ordering.empty()) internal_error("a plan with both an ordering and parts");
    auto made = factorize_partitioned(csr, config, plan.part_of, plan.parts, with_stats, plan.repartition_rows);
    if (!made) return std::unexpected(std::move(made.error()));
    return Factorization(std::move(*made), with_stats.stats->matrix_edges);
  }
  if (plan.ordering.empty()) {
    auto made = factorize_view(csr, config, with_stats);
    if (!made) return std::unexpected(std::move(made.error()));
    return Factorization(StreamedFactor(std::move(*made)), with_stats.stats->matrix_edges);
  }
  const PermutedCsr permuted = permuted_csr(csr, plan.ordering);
  auto made = factorize_view(permuted.view(), config, with_stats);
  if (!made) {
    // The renumbered matrix fails exactly when A does, but its errors name renumbered rows:
    // A's own ingestion names them as the caller knows them.
    auto own = ingest(csr);
    if (!own) return std::unexpected(std::move(own.error()));
    MorvaneError error = std::move(made.error());
    if (auto* exact = std::get_if<morvane_error::ExactFactorization>(&error)) {
      if (exact->pivot.vertex < plan.ordering.size()) exact->pivot.vertex = plan.ordering[exact->pivot.vertex];
    }
    return std::unexpected(std::move(error));
  }
  return Factorization(StreamedFactor(std::move(*made)), with_stats.stats->matrix_edges, plan.ordering);
}

}  // namespace morvane
