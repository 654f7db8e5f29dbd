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

// The inverse of an ordering (position[row] = k where ordering[k] = row), checking that it is a
// permutation of the rows; empty for no ordering.
std::vector<u32> positions_of(std::span<const u32> ordering, u64 matrix_dim) {
  if (ordering.empty()) return {};
  if (ordering.size() != matrix_dim) internal_error("ordering length differs from the matrix dimension");
  std::vector<u32> position(matrix_dim, UINT32_MAX);
  for (u64 k = 0; k < matrix_dim; ++k) {
    const u32 row = ordering[k];
    check_index(row, matrix_dim, "ordering entry outside the matrix");
    if (position[row] != UINT32_MAX) internal_error("ordering repeats a row");
    position[row] = static_cast<u32>(k);
  }
  return position;
}

}  // namespace

Factorization::Factorization(StreamedFactor factor, std::optional<u64> matrix_edges, std::vector<u32> ordering,
                             Precision precision)
    : m_factor(std::move(factor)),
      m_matrix_edges(matrix_edges),
      m_ordering(std::move(ordering)),
      m_position(positions_of(m_ordering, matrix_dim())) {
  round_if_asked(precision);
}

Factorization::Factorization(PartitionedFactor factor, std::optional<u64> matrix_edges,
                             std::vector<u32> ordering, Precision precision)
    : m_factor(std::move(factor)),
      m_matrix_edges(matrix_edges),
      m_ordering(std::move(ordering)),
      m_position(positions_of(m_ordering, matrix_dim())) {
  round_if_asked(precision);
}

void Factorization::round_if_asked(Precision precision) {
  if (precision != Precision::Single) return;
  std::visit(
      [](auto& f) {
        if (f.fits_single()) f.make_single();
      },
      m_factor);
}

Precision Factorization::precision() const {
  return std::visit([](const auto& f) { return f.precision(); }, m_factor);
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
  return std::visit([](const auto& f) { return f.byte_size(); }, m_factor) +
         sizeof(u32) * (m_ordering.size() + m_position.size());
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

std::optional<IndefiniteFactor> Factorization::indefinite() const {
  std::optional<IndefiniteFactor> found = streamed() != nullptr ? streamed()->indefinite() : partitioned()->indefinite();
  // Row k of the factored matrix is row ordering[k] of A.
  if (found && !found->ground && !m_ordering.empty()) found->row = m_ordering[found->row];
  return found;
}

void Factorization::blocks(std::span<u32> labels, std::vector<bool>& grounded) const {
  const u64 N = matrix_dim();
  if (labels.size() != N) internal_error("one label per row of the matrix");
  // own[k]: the block of row k of the factored matrix, in the kind's own numbering of blocks;
  // singular[b]: whether that block is singular.
  std::vector<u32> own(N);
  std::vector<bool> singular;
  if (const StreamedFactor* s = streamed()) {
    s->block_labels(own);
    for (const StreamedFactor::BlockSpan& span : s->blocks())
      singular.push_back(span.singular);
  } else {
    // The singular components, then one grounded block of every other row.
    const PartitionedFactor& p = *partitioned();
    const std::span<const u32> rows = p.singular_rows();
    const std::span<const u64> ends = p.singular_ends();
    const u32 grounded_block = static_cast<u32>(ends.size());
    std::fill(own.begin(), own.end(), grounded_block);
    u64 begin = 0;
    for (u64 c = 0; c < ends.size(); ++c) {
      for (u64 i = begin; i < ends[c]; ++i)
        own[rows[i]] = static_cast<u32>(c);
      begin = ends[c];
    }
    singular.assign(ends.size(), true);
    singular.push_back(false);
  }
  // Blocks numbered by their smallest row of A: in the order rows of A first meet them.
  constexpr u32 kUnseen = UINT32_MAX;
  std::vector<u32> number(singular.size(), kUnseen);
  u32 next = 0;
  grounded.clear();
  for (u64 i = 0; i < N; ++i) {
    const u32 b = own[m_ordering.empty() ? i : m_position[i]];
    if (number[b] == kUnseen) {
      number[b] = next++;
      grounded.push_back(!singular[b]);
    }
    labels[i] = number[b];
  }
}

void Factorization::block_labels(std::span<u32> labels) const {
  std::vector<bool> grounded;
  blocks(labels, grounded);
}

std::vector<bool> Factorization::grounded() const {
  std::vector<u32> labels(matrix_dim());
  std::vector<bool> out;
  blocks(labels, out);
  return out;
}

std::span<const FallbackRecord> Factorization::fallbacks() const {
  if (const StreamedFactor* s = streamed()) return s->fallbacks();
  return {};
}

std::expected<void, ApplyError> Factorization::apply(std::span<const f64> rhs, std::span<f64> out,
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
  std::expected<void, ApplyError> applied;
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
    return Factorization(std::move(*made), with_stats.stats->matrix_edges, {}, plan.precision);
  }
  if (plan.ordering.empty()) {
    auto made = factorize_view(csr, config, with_stats);
    if (!made) return std::unexpected(std::move(made.error()));
    return Factorization(StreamedFactor(std::move(*made)), with_stats.stats->matrix_edges, {}, plan.precision);
  }
  const PermutedCsr permuted = permuted_csr(csr, plan.ordering);
  auto made = factorize_view(permuted.view(), config, with_stats);
  if (!made) {
    // The renumbered matrix fails exactly when A does, but its errors name renumbered rows:
    // A's own ingestion names them as the caller knows them.
    auto own = ingest(csr, options.threads);
    if (!own) return std::unexpected(std::move(own.error()));
    MorvaneError error = std::move(made.error());
    if (auto* exact = std::get_if<morvane_error::ExactFactorization>(&error)) {
      if (exact->pivot.vertex < plan.ordering.size()) exact->pivot.vertex = plan.ordering[exact->pivot.vertex];
    }
    return std::unexpected(std::move(error));
  }
  return Factorization(StreamedFactor(std::move(*made)), with_stats.stats->matrix_edges, plan.ordering,
                       plan.precision);
}

}  // namespace morvane
