/*
 * Builds an Ingestion from rows that are already canonical, checking only their sizes. It unions
 * the endpoints of every nonzero upper entry into connected sets, counting each such pair once as
 * an edge. It then totals the positive excess and passes it to attach_ground.
 */
#include "partitioned/assembled_ingestion.hpp"

#include "ingest/disjoint_sets.hpp"
#include "support/check.hpp"

namespace morvane::detail {

Ingestion assembled_ingestion(CanonicalCsr rows, u32 n, std::vector<f64> diagonal,
                              std::vector<f64> excess) {
  if (rows.row_ptrs.size() != u64{n} + 1 || diagonal.size() != n) {
    internal_error("assembled rows differ from their dimension");
  }
  if (!excess.empty() && excess.size() != n) internal_error("one excess per assembled row");
  Ingestion ing;
  ing.canonical = std::move(rows);
  ing.input = CsrRef{{}, {}, {}, n};
  ing.diagonal = std::move(diagonal);
  const CsrRef a = ing.arrays();

  DisjointSets sets(n, u64{n} + 1);
  for (u32 i = 0; i < n; ++i) {
    // The root is carried along the row; each union returns the merged root for the next entry.
    u32 root = sets.find(i);
    for (u32 p = a.row_begin(i); p < a.row_end(i); ++p) {
      const u32 j = a.col_indices[p];
      check_index(j, n, "assembled column outside the matrix");
      // Only nonzero entries above the diagonal are read, so each symmetric pair becomes one edge.
      if (j <= i || a.values[p] == 0.0) continue;
      root = sets.union_resolved(root, j);
      ++ing.edge_count;
    }
  }

  f64 total = 0.0;
  u64 count = 0;
  for (const f64 e : excess) {
    if (e > 0.0) {
      total += e;
      ++count;
    }
  }
  // The ground vertex is number n, so n + 1 must fit below kNone.
  if (count > 0 && u64{n} + 1 > kNone) internal_error("assembled dimension exceeds u32 capacity");
  attach_ground(ing, sets, n, std::move(excess), total, count);
  return ing;
}

}  // namespace morvane::detail
