/*
 * Implements Mirrors: the constructor copies each row's start offset into the cursor array, and
 * claim advances row r's cursor past the entries left of column t. It returns the value at t, or
 * 0.0, and stops at the first unconsumed nonzero entry to the left of t.
 */
#include "ingest/mirrors.hpp"

#include "support/huge_pages.hpp"

namespace morvane::detail {

Mirrors::Mirrors(const CsrRef& csr) : m_csr(csr), m_cursor(huge_copy(csr.row_ptrs.first(csr.n))) {}

std::expected<f64, MorvaneError> Mirrors::claim(u32 r, u32 t) {
  check_index(r, m_cursor.size(), "mirror row out of range");
  const u32 end = m_csr.row_end(r);
  if (end > m_csr.nnz()) internal_error("row slice outside the CSR arrays");
  u32 p = m_cursor[r];
  while (true) {
    if (p >= end) {
      m_cursor[r] = end;
      return 0.0;
    }
    const u32 c = m_csr.col_indices[p];
    if (c > t) {
      m_cursor[r] = p;
      return 0.0;
    }
    const f64 value = m_csr.values[p];
    if (!is_finite(value)) return std::unexpected(morvane_error::NonFiniteValue{p});
    if (c == t) {
      m_cursor[r] = p + 1;
      return value;
    }
    // c < t: an entry that no earlier row claimed. Zeros need no mirror.
    if (value == 0.0) {
      ++p;
      continue;
    }
    // The cursor moves past the offending entry, so a later claim on row r starts after it rather
    // than meeting it again.
    m_cursor[r] = p + 1;
    return std::unexpected(morvane_error::NotSymmetric{c, r});
  }
}

}  // namespace morvane::detail
