#include "ingest/ingestion.hpp"

#include <algorithm>
#include <cmath>

#include "ingest/disjoint_sets.hpp"
#include "ingest/mirrors.hpp"
#include "ingest/ranged_ingestion.hpp"
#include "support/huge_pages.hpp"
#include "support/prefetch.hpp"
#include "support/worker_pool.hpp"

namespace morvane::detail {
namespace {

// Relative symmetry tolerance: eight times the double-precision machine epsilon.
constexpr f64 kSymmetryTolerance = 0x1p-49;
// Per stored entry of a row, the dominance tolerance grows by one unit of roundoff.
constexpr f64 kDominanceUnit = 0x1p-52;

// attach_ground with the rows of positive excess handed to join(k) by each_grounded(join), in
// ascending order; ing.excess already holds `excess` then.
template <class EachGrounded>
void attach_ground_to(Ingestion& ing, DisjointSets& sets, u32 n, std::vector<f64> excess,
                      f64 total, u64 count, EachGrounded&& each_grounded) {
  ing.n_total = n;
  if (count > 0) {
    ing.diagonal.push_back(total);
    ing.excess = std::move(excess);
    const u32 ground = sets.push();
    u32 root = ground;
    each_grounded([&](u32 k) { root = sets.union_resolved(root, k); });
    ing.grounded_count = count;
    ing.n_total = u64{n} + 1;
  }
  ing.layout = sets.layout();
}

}  // namespace

std::vector<f64> Ingestion::take_block_diagonal(std::optional<std::span<const u32>> vertices) {
  if (!vertices) return std::move(diagonal);
  std::vector<f64> out;
  out.reserve(vertices->size());
  for (const u32 v : *vertices) {
    check_index(v, diagonal.size(), "block vertex outside the diagonal");
    out.push_back(diagonal[v]);
  }
  return out;
}

std::expected<Ingestion, MorvaneError> ingest(const CsrRef& csr, u32 threads) {
  const u64 pool_threads = std::min<u64>(threads, csr.nnz() / kRangedIngestionEntries);
  if (pool_threads > 1) {
    WorkerPool pool(static_cast<u32>(pool_threads));
    return ingest_in_ranges(csr, static_cast<u32>(kRangesPerThread * pool_threads), pool);
  }
  if (is_canonical(csr)) return ingest_rows(csr, std::nullopt);
  // The rewrite sums duplicates, so non-finite input is reported first, by lowest storage
  // position, before anything else is examined.
  for (u64 p = 0; p < csr.nnz(); ++p) {
    if (!is_finite(csr.values[p])) return std::unexpected(morvane_error::NonFiniteValue{p});
  }
  auto canonical = rewrite(csr);
  if (!canonical) return std::unexpected(canonical.error());
  return ingest_rows(csr, std::move(*canonical));
}

std::expected<Ingestion, MorvaneError> ingest_rows(const CsrRef& csr,
                                                   std::optional<CanonicalCsr> canonical) {
  using namespace morvane_error;
  const u32 n = csr.n;
  Ingestion ing;
  ing.input = csr;
  ing.canonical = std::move(canonical);
  const CsrRef a = ing.arrays();

  Mirrors mirrors(a);
  ing.diagonal = huge_filled(u64{n}, 0.0);
  std::vector<f64> offsum = huge_filled(u64{n}, 0.0);
  DisjointSets sets(n, u64{n} + 1);

  // Every upper entry (i, j) claims its mirror in row j and updates offsum[j] and j's set:
  // scattered loads, one chain of them per entry. They are asked for ahead of time over the
  // stream of entries, whatever the row lengths: row j's cursor, row end, sum and set
  // kFarAhead entries ahead, and the entry under the cursor (which needs the cursor)
  // kNearAhead entries ahead. Hints only.
  constexpr u64 kFarAhead = 48;
  constexpr u64 kNearAhead = 24;
  struct Stage {
    u64 at = 0;   // next entry to hint
    u32 row = 0;  // the row holding it
  } far, near;
  const auto hint = [&](Stage& stage, u64 until, auto&& each) {
    until = std::min(until, a.nnz());
    for (; stage.at < until; ++stage.at) {
      while (a.row_end(stage.row) <= stage.at) ++stage.row;
      const u32 j = a.col_indices[stage.at];
      if (j > stage.row) each(j);
    }
  };

  // Row pass: every off-diagonal pair is visited once, from its upper entry (i, j), j > i,
  // whose mirror (j, i) is consumed at the same time.
  for (u32 i = 0; i < n; ++i) {
    hint(far, u64{a.row_end(i)} + kFarAhead, [&](u32 j) {
      mirrors.prefetch_cursor(j);
      prefetch(&offsum[j]);
      sets.prefetch(j);
    });
    hint(near, u64{a.row_end(i)} + kNearAhead, [&](u32 j) { mirrors.prefetch_entry(j); });
    const auto d = mirrors.claim(i, i);
    if (!d) return std::unexpected(d.error());
    ing.diagonal[i] = *d;
    u32 root = sets.find(i);
    const u32 end = a.row_end(i);
    for (u32 p = mirrors.cursor(i); p < end; ++p) {
      const f64 value = a.values[p];
      if (!is_finite(value)) return std::unexpected(NonFiniteValue{p});
      if (value == 0.0) continue;
      const u32 j = a.col_indices[p];
      const auto mirror = mirrors.claim(j, i);
      if (!mirror) return std::unexpected(mirror.error());
      const f64 m = *mirror;
      if (value != m &&
          std::fabs(value - m) > kSymmetryTolerance * std::fmax(std::fabs(value), std::fabs(m))) {
        return std::unexpected(NotSymmetric{i, j});
      }
      if (value > 0.0) return std::unexpected(PositiveOffDiagonal{i, j});
      offsum[i] += value;
      offsum[j] += m;
      root = sets.union_resolved(root, j);
      ++ing.edge_count;
    }
  }

  // Diagonal dominance: excess e = d + s must not fall below -tol, where tol scales with
  // the row's magnitude |d| + |s| and its number of stored input entries.
  std::vector<f64> excess = huge_filled(u64{n}, 0.0);
  f64 total = 0.0;
  u64 count = 0;
  for (u32 k = 0; k < n; ++k) {
    const f64 d = ing.diagonal[k];
    const f64 e = d + offsum[k];
    const f64 magnitude = d + (std::fabs(d) - e);  // |d| + |s|, in exactly this form
    if (!is_finite(magnitude)) return std::unexpected(NonFiniteRowSum{k});
    const f64 entries = static_cast<f64>(csr.row_end(k) - csr.row_begin(k));
    const f64 tol = (magnitude * kDominanceUnit) * entries;
    if (e < -tol) return std::unexpected(NotDiagonallyDominant{k});
    if (e > tol) {
      excess[k] = e;
      total += e;
      ++count;
    }
  }

  if (count > 0 && u64{n} + 1 > kNone) {
    return std::unexpected(Csr{csr_error::DimensionCapacity{u64{n} + 1}});
  }
  attach_ground(ing, sets, n, std::move(excess), total, count);
  return ing;
}

void attach_ground(Ingestion& ing, DisjointSets& sets, u32 n, std::vector<f64> excess, f64 total,
                   u64 count) {
  attach_ground_to(ing, sets, n, std::move(excess), total, count, [&](const auto& join) {
    for (u32 k = 0; k < n; ++k) {
      if ((*ing.excess)[k] > 0.0) join(k);
    }
  });
}

void attach_ground(Ingestion& ing, DisjointSets& sets, u32 n, std::vector<f64> excess, f64 total,
                   std::span<const std::vector<u32>> grounded) {
  u64 count = 0;
  for (const std::vector<u32>& rows : grounded)
    count += rows.size();
  attach_ground_to(ing, sets, n, std::move(excess), total, count, [&](const auto& join) {
    for (const std::vector<u32>& rows : grounded) {
      for (const u32 k : rows)
        join(k);
    }
  });
}

}  // namespace morvane::detail
