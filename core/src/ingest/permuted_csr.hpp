// A matrix renumbered for locality: the copy that a factor of A renumbered is made of, and
// that conjugate gradient runs on beside that factor.
#pragma once

#include <vector>

#include "morvane/morvane.hpp"

namespace morvane::detail {

// Row and column ordering[k] of the matrix become row and column k; every row's entries in
// increasing column order, entries of equal column in their stored order (so that duplicates
// are summed as the original's are). Owns its arrays; view() borrows them.
struct PermutedCsr {
  std::vector<u32> row_ptrs;
  std::vector<u32> col_indices;
  std::vector<f64> values;
  u32 n = 0;

  CsrRef view() const { return CsrRef{row_ptrs, col_indices, values, n}; }
};

// a: a validated view; ordering: a permutation of 0 .. a.n - 1 (InternalError otherwise).
// O(nnz log(row length)) time, nnz + n extra memory.
PermutedCsr permuted_csr(const CsrRef& a, std::span<const u32> ordering);

}  // namespace morvane::detail
