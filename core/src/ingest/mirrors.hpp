// Symmetry bookkeeping of the validation pass: every accepted upper entry (i, j) consumes its
// mirror (j, i), so the whole pass reads each stored entry exactly once.
#pragma once

#include <expected>
#include <vector>

#include "morvane/morvane.hpp"
#include "support/check.hpp"
#include "support/prefetch.hpp"

namespace morvane::detail {

// cursor[r] is the position in row r of the next entry not yet consumed. Rows are consumed
// from the left: entries left of the diagonal by claim, entries right of it by row r's own
// pass. Requires canonical rows (columns strictly increasing).
class Mirrors {
 public:
  explicit Mirrors(const CsrRef& csr);

  // Value of entry (r, t) when row r stores it, 0.0 when it does not. An unconsumed nonzero
  // entry (r, c) with c < t means its upper mirror (c, r) was missing or zero: NotSymmetric
  // (c, r). A non-finite value met on the way: NonFiniteValue at its position.
  std::expected<f64, MorvaneError> claim(u32 r, u32 t);

  u32 cursor(u32 r) const { return m_cursor[r]; }

  // Memory hints for a later claim on row r: first its cursor and its row end, then, once
  // those have arrived, the entry the cursor points at (which reads the cursor). No effect on
  // the bookkeeping.
  void prefetch_cursor(u32 r) const {
    if (r >= m_cursor.size()) return;
    detail::prefetch(&m_cursor[r]);
    detail::prefetch(&m_csr.row_ptrs[u64{r} + 1]);
  }
  void prefetch_entry(u32 r) const {
    if (r >= m_cursor.size() || m_cursor[r] >= m_csr.nnz()) return;
    detail::prefetch(&m_csr.col_indices[m_cursor[r]]);
    detail::prefetch(&m_csr.values[m_cursor[r]]);
  }

 private:
  CsrRef m_csr;
  std::vector<u32> m_cursor;
};

}  // namespace morvane::detail
