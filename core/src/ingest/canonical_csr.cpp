/*
 * Detects CSR rows that are not canonical and builds a canonical copy by running each row through
 * merge_row into freshly reserved arrays.
 */
#include "ingest/canonical_csr.hpp"

#include "support/huge_pages.hpp"

namespace morvane::detail {

bool is_canonical(const CsrRef& csr) {
  return rows_canonical(csr, 0, csr.n);
}

bool rows_canonical(const CsrRef& csr, u32 first, u32 last) {
  for (u32 i = first; i < last; ++i) {
    const u32 begin = csr.row_begin(i);
    const u32 end = csr.row_end(i);
    // Starting at begin + 1 lets rows of zero or one entries pass. Using <= rejects duplicates as
    // well as descents, so columns 2, 2 fail.
    for (u32 p = begin + 1; p < end; ++p) {
      if (csr.col_indices[p] <= csr.col_indices[p - 1]) return false;
    }
  }
  return true;
}

std::expected<CanonicalCsr, MorvaneError> rewrite(const CsrRef& csr) {
  CanonicalCsr out;
  reserve_huge(out.row_ptrs, u64{csr.n} + 1);
  // nnz is an upper bound, since merging only shrinks rows.
  reserve_huge(out.col_indices, csr.nnz());
  reserve_huge(out.values, csr.nnz());
  out.row_ptrs.push_back(0);

  // One scratch array of (column, value) pairs reused across rows.
  std::vector<std::pair<u32, f64>> row;
  const auto emit = [&](u32 column, f64 sum) {
    out.col_indices.push_back(column);
    out.values.push_back(sum);
  };
  for (u32 i = 0; i < csr.n; ++i) {
    if (!merge_row(csr, i, row, emit)) return std::unexpected(morvane_error::NonFiniteRowSum{i});
    // The entry count so far becomes row i's exclusive end.
    out.row_ptrs.push_back(static_cast<u32>(out.col_indices.size()));
  }
  return out;
}

}  // namespace morvane::detail
