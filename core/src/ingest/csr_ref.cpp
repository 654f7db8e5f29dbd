/*
 * Checks raw CSR arrays before wrapping them in a CsrRef. Checks run in a fixed order, and the
 * first failure is returned: pointer count, column/value lengths, first and last pointer, monotone
 * pointers, then column bounds. A helper copies index arrays into owned storage.
 */
#include "ingest/csr_ref.hpp"

#include "support/huge_pages.hpp"

namespace morvane {

std::expected<CsrRef, CsrError> CsrRef::create(std::span<const u32> row_ptrs,
                                               std::span<const u32> col_indices,
                                               std::span<const f64> values, u32 n) {
  using namespace csr_error;
  // Computed in u64 so that n = UINT32_MAX does not wrap to zero.
  const u64 rows_plus_one = u64{n} + 1;
  if (row_ptrs.size() != rows_plus_one) {
    return std::unexpected(RowPtrsLength{rows_plus_one, row_ptrs.size()});
  }
  if (col_indices.size() != values.size()) {
    return std::unexpected(LengthMismatch{col_indices.size(), values.size()});
  }
  // Indexing is safe here because the length check guarantees at least one pointer.
  if (row_ptrs[0] != 0) return std::unexpected(RowPtrsStart{row_ptrs[0]});
  if (row_ptrs[n] != col_indices.size()) {
    return std::unexpected(RowPtrsEnd{row_ptrs[n], col_indices.size()});
  }
  // Compares each adjacent pair of pointers; with n = 0 the loop is skipped.
  for (u64 k = 1; k <= n; ++k) {
    if (row_ptrs[k - 1] > row_ptrs[k]) {
      return std::unexpected(RowPtrsDecreasing{k - 1, row_ptrs[k - 1], row_ptrs[k]});
    }
  }
  // Storage order, independent of rows: the first bad position in the array is reported.
  for (u64 p = 0; p < col_indices.size(); ++p) {
    // Column bounds depend only on n, so rows need not be walked.
    if (col_indices[p] >= n) return std::unexpected(ColumnOutOfBounds{p, col_indices[p], n});
  }
  return CsrRef{row_ptrs, col_indices, values, n};
}

}  // namespace morvane

namespace morvane::detail {

std::vector<u32> cast_slice(std::span<const u32> source) {
  return huge_copy(source);
}

}  // namespace morvane::detail
