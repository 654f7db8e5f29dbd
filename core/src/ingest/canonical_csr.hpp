// Canonical rows: columns strictly increasing, duplicates merged. Built only when some row
// of the input is not already in this form.
#pragma once

#include <expected>
#include <vector>

#include "morvane/morvane.hpp"
#include "support/check.hpp"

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

// Stable sort of each row by column, runs of equal columns summed left to right from their
// first value (explicit zeros and zero sums stay). A sum that is not finite fails with
// NonFiniteRowSum for its row. Expects finite values. Cost O(nnz log(row length)).
std::expected<CanonicalCsr, MorvaneError> rewrite(const CsrRef& csr);

}  // namespace morvane::detail
