// Borrowed, validated view of a CSR matrix. Nothing downstream looks at a matrix that has
// not passed CsrRef::create.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "error.hpp"
#include "types.hpp"

namespace morvane {

// Invariants once built: row_ptrs has n + 1 entries, row_ptrs[0] = 0, row_ptrs is
// non-decreasing, row_ptrs[n] = nnz = len(col_indices) = len(values), every column < n.
// Not guaranteed: sorted or unique columns within a row, diagonal entries, any value.
struct CsrRef {
  std::span<const u32> row_ptrs;
  std::span<const u32> col_indices;
  std::span<const f64> values;
  u32 n = 0;

  // Structural checks in a fixed order, first failure returned; allocates nothing.
  static std::expected<CsrRef, CsrError> create(std::span<const u32> row_ptrs,
                                                std::span<const u32> col_indices,
                                                std::span<const f64> values, u32 n);

  u64 nnz() const { return col_indices.size(); }
  u32 row_begin(u32 row) const { return row_ptrs[row]; }
  u32 row_end(u32 row) const { return row_ptrs[u64{row} + 1]; }
};

// Element-for-element copy of an index array into owned storage.
std::vector<u32> cast_slice(std::span<const u32> source);

}  // namespace morvane
