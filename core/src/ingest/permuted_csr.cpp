/*
 * Builds the renumbered copy of the matrix. Position inverts ordering and checks on the way that
 * ordering is a permutation. Then each new row k copies old row ordering[k], with its entries
 * renumbered and stably sorted by their new column.
 */
#include "ingest/permuted_csr.hpp"

#include <algorithm>
#include <numeric>

#include "support/check.hpp"

namespace morvane::detail {

PermutedCsr permuted_csr(const CsrRef& a, std::span<const u32> ordering) {
  const u32 n = a.n;
  if (ordering.size() != n) internal_error("ordering length differs from the matrix dimension");
  // UINT32_MAX marks an unfilled slot, so a second write to the same slot shows a repeated row.
  std::vector<u32> position(n, UINT32_MAX);
  for (u32 k = 0; k < n; ++k) {
    check_index(ordering[k], n, "ordering entry outside the matrix");
    if (position[ordering[k]] != UINT32_MAX) internal_error("ordering repeats a row");
    position[ordering[k]] = k;
  }
  PermutedCsr out;
  out.n = n;
  out.row_ptrs.resize(u64{n} + 1, 0);
  out.col_indices.resize(a.nnz());
  out.values.resize(a.nnz());
  std::vector<u32> order;  // a row's entries, sorted by their new column
  u32 at = 0;
  for (u32 k = 0; k < n; ++k) {
    const u32 row = ordering[k];
    const u32 begin = a.row_begin(row);
    const u32 count = a.row_end(row) - begin;
    order.resize(count);
    std::iota(order.begin(), order.end(), begin);
    // The stable sort keeps entries of equal new column in stored order. For example, stored
    // columns 5 then 2, with position[5] = 1 and position[2] = 0, come out as new columns 0 then
    // 1.
    std::stable_sort(order.begin(), order.end(), [&](u32 p, u32 q) {
      return position[a.col_indices[p]] < position[a.col_indices[q]];
    });
    for (const u32 p : order) {
      out.col_indices[at] = position[a.col_indices[p]];
      out.values[at] = a.values[p];
      ++at;
    }
    out.row_ptrs[u64{k} + 1] = at;
  }
  return out;
}

}  // namespace morvane::detail
