// Canonical rows: columns strictly increasing, duplicates merged. Built only when some row
// of the input is not already in this form.
#pragma once

#include <algorithm>
#include <expected>
#include <utility>
#include <vector>

#include "morvane/morvane.hpp"
#include "support/check.hpp"
#include "support/scalars.hpp"

namespace morvane::detail {

struct CanonicalCsr {
  std::vector<u32> row_ptrs;
  std::vector<u32> col_indices;
  std::vector<f64> values;

  // View over the owned arrays; valid while this object lives (moves keep the buffers).
  CsrRef view(u32 n) const { return CsrRef{row_ptrs, col_indices, values, n}; }
};

// True when every row with two or more entries has strictly increasing columns.
bool is_canonical(const CsrRef& csr);
// The same for rows first .. last - 1 alone.
bool rows_canonical(const CsrRef& csr, u32 first, u32 last);

// Stable sort of each row by column, runs of equal columns summed left to right from their
// first value (explicit zeros and zero sums stay). A sum that is not finite fails with
// NonFiniteRowSum for its row. Expects finite values. Cost O(nnz log(row length)).
std::expected<CanonicalCsr, MorvaneError> rewrite(const CsrRef& csr);

// Row i of rewrite's output: emit(column, sum) for each merged column in increasing order.
// Returns false at the first sum that is not finite (emitting nothing for it or after it).
// `row` is scratch, reused from row to row. Cost O(len log len) for a row of len entries.
template <class Emit>
bool merge_row(const CsrRef& csr, u32 i, std::vector<std::pair<u32, f64>>& row, Emit&& emit) {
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
    if (!is_finite(sum)) return false;
    emit(column, sum);
  }
  return true;
}

}  // namespace morvane::detail
