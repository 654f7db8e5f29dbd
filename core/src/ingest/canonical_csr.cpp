#include "ingest/canonical_csr.hpp"

#include <algorithm>
#include <utility>

#include "support/huge_pages.hpp"

namespace morvane::detail {

bool is_canonical(const CsrRef& csr) {
  for (u32 i = 0; i < csr.n; ++i) {
    const u32 begin = csr.row_begin(i);
    const u32 end = csr.row_end(i);
    for (u32 p = begin + 1; p < end; ++p) {
      if (csr.col_indices[p] <= csr.col_indices[p - 1]) return false;
    }
  }
  return true;
}

std::expected<CanonicalCsr, MorvaneError> rewrite(const CsrRef& csr) {
  CanonicalCsr out;
  reserve_huge(out.row_ptrs, u64{csr.n} + 1);
  reserve_huge(out.col_indices, csr.nnz());
  reserve_huge(out.values, csr.nnz());
  out.row_ptrs.push_back(0);

  // One scratch array of (column, value) pairs reused across rows.
  std::vector<std::pair<u32, f64>> row;
  for (u32 i = 0; i < csr.n; ++i) {
    row.clear();
    for (u32 p = csr.row_begin(i); p < csr.row_end(i); ++p) {
      row.emplace_back(csr.col_indices[p], csr.values[p]);
    }
    std::stable_sort(row.begin(), row.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (u64 k = 0; k < row.size();) {
      const u32 column = row[k].first;
      f64 sum = row[k].second;
      for (++k; k < row.size() && row[k].first == column; ++k)
        sum += row[k].second;
      if (!is_finite(sum)) return std::unexpected(morvane_error::NonFiniteRowSum{i});
      out.col_indices.push_back(column);
      out.values.push_back(sum);
    }
    out.row_ptrs.push_back(static_cast<u32>(out.col_indices.size()));
  }
  return out;
}

}  // namespace morvane::detail
