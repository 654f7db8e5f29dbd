#include "dense/exact_cholesky.hpp"

#include <cmath>
#include <limits>
#include <new>

#include "support/huge_pages.hpp"

namespace morvane::detail {

namespace exact {
namespace {

// Row i of the packed lower triangle starts at i(i+1)/2; i < m, and m(m+1)/2 is known to fit.
u64 row_start(u64 i) {
  return i * (i + 1) / 2;
}

// The zero-filled packed array, or nothing when it cannot be had. A refused allocation is a
// reported condition here (the block falls back to approximate elimination), so this one
// allocation must not throw.
std::optional<std::vector<f64>> allocate_packed(u64 dim) {
  const std::optional<u64> length = packed_length(dim);
  if (!length) return std::nullopt;
  if (*length > std::numeric_limits<u64>::max() / sizeof(f64)) return std::nullopt;
  std::vector<f64> packed;
  if (*length > packed.max_size()) return std::nullopt;
  try {
    // On huge pages, as the layout of the factor keeps it (it takes this array over).
    reserve_huge(packed, *length);
    packed.resize(*length);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return packed;
}

// A(j, j) from `diagonal`, and the strictly lower part from the upper entries of each row.
// Every symmetric pair is read once, from the row of its smaller index, so the lower
// entries of the matrix and explicit zeros (which may name vertices of other blocks) are
// never looked at; the grounded vertex's column (local m) is dropped.
void assemble(const Ingestion& ingestion, const BlockView& block, u64 m, std::vector<f64>& a) {
  const CsrRef csr = ingestion.arrays();
  for (u64 j = 0; j < m; ++j) {
    const u32 g = block.working(j);
    check_index(g, ingestion.diagonal.size(), "block vertex beyond the diagonal");
    a[row_start(j) + j] = ingestion.diagonal[g];
    if (u64{g} + 1 >= csr.row_ptrs.size()) continue;
    const u64 begin = csr.row_ptrs[g];
    const u64 end = csr.row_ptrs[u64{g} + 1];
    if (begin > end || end > csr.col_indices.size() || end > csr.values.size()) {
      internal_error("row range runs backwards or past the matrix arrays");
    }
    for (u64 p = begin; p < end; ++p) {
      const u32 c = csr.col_indices[p];
      const f64 w = csr.values[p];
      if (c <= g || w == 0.0) continue;
      const u32 l = block.local(c);
      // A nonzero entry joins its two vertices into one block, so c must be listed here.
      if (block.working(l) != c) internal_error("matrix column outside its block");
      if (l <= j) internal_error("column local index below that of its row");
      if (l >= m) continue;
      a[row_start(l) + j] += w;
    }
  }
}

}  // namespace

std::optional<u64> packed_length(u64 dim) {
  if (dim == 0) return 0;
  if (dim - 1 > std::numeric_limits<u64>::max() / dim) return std::nullopt;
  return dim * (dim - 1) / 2;
}

std::expected<std::vector<f64>, ExactError> factor(const Ingestion& ingestion,
                                                   const BlockView& block, u64 dim, Control* control) {
  if (dim == 0) internal_error("a block has at least one vertex");
  if (dim != block.length()) internal_error("dense block order differs from its block");
  const u64 m = dim - 1;
  std::optional<std::vector<f64>> packed = allocate_packed(dim);
  if (!packed) return std::unexpected(fallback::WillNotFit{m});
  std::vector<f64>& a = *packed;
  assemble(ingestion, block, m, a);

  // Column j: columns 0 .. j-1 of every row already hold L; column j on and below the
  // diagonal still holds A. Row prefixes are contiguous, so both dot products stream.
  for (u64 j = 0; j < m; ++j) {
    f64* const row_j = a.data() + row_start(j);
    f64 o = row_j[j];
    for (u64 k = 0; k < j; ++k) {
      o = o - row_j[k] * row_j[k];
    }
    // Finiteness first: -inf and NaN are not finite rather than non-positive.
    if (!is_finite(o)) {
      return std::unexpected(fallback::InvalidPivot{{j, DenseFailure::NonFinitePivot}});
    }
    if (o <= 0.0) {
      return std::unexpected(fallback::InvalidPivot{{j, DenseFailure::NonPositivePivot}});
    }
    const f64 pivot = std::sqrt(o);
    row_j[j] = pivot;
    if (j + 1 == m) break;
    // The column is scaled by the reciprocal, not divided by the pivot.
    const f64 r = 1.0 / pivot;
    for (u64 i = j + 1; i < m; ++i) {
      // A row costs j multiply-adds, a column up to m^2 / 4: polled per row, a cancellation
      // is seen within microseconds whatever the order.
      if (control != nullptr && control->cancel.load(std::memory_order_relaxed)) throw Cancelled();
      f64* const row_i = a.data() + row_start(i);
      f64 s = row_i[j];
      for (u64 k = 0; k < j; ++k) {
        s = s - row_i[k] * row_j[k];
      }
      row_i[j] = r * s;
    }
  }
  return std::move(*packed);
}

}  // namespace exact
}  // namespace morvane::detail
