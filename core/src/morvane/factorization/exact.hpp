// Exact dense Cholesky of one small block, with the block's last local vertex grounded (its
// row and column removed). For the block holding the ground vertex that leaves the input
// matrix restricted to the block's rows; for a Laplacian block it leaves the Laplacian minus
// its largest-index vertex, positive definite when the block is connected.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error.hpp"
#include "graph/blocks.hpp"
#include "graph/ingest.hpp"
#include "types.hpp"

namespace morvane {

namespace exact_error {
// The first column, in increasing order, whose pivot failed; `pivot.vertex` is the LOCAL
// column j < dim - 1. The block factorizer maps it to the working index.
struct Pivot {
  UnusablePivot pivot;
  bool operator==(const Pivot&) const = default;
};
// The packed array of a block with dim - 1 = `dim` variables could not be allocated.
struct WillNotFit {
  u64 dim;
  bool operator==(const WillNotFit&) const = default;
};
}  // namespace exact_error

using ExactError = std::variant<exact_error::Pivot, exact_error::WillNotFit>;

// "vertex {j}: {failure}" or "{m} variables do not fit in memory".
std::string to_message(const ExactError& error);

namespace exact {

// Values of the packed lower triangle of order dim - 1, dim(dim - 1)/2; absent when
// dim(dim - 1) does not fit in 64 bits.
std::optional<u64> packed_length(u64 dim);

// Packed Cholesky factor L of the grounded block matrix A (order m = dim - 1), L(i, j),
// j <= i, at i(i+1)/2 + j, so that A = L Lᵀ.
//   ingestion: `diagonal` (n_total values) and the CSR arrays in effect (canonical rows).
//   block:     the block's view; dim must equal its length, and be at least 1.
// A(j, j) = diagonal of local j; A(l, j), l > j, sums the nonzero stored entries (g, c),
// c > g, of global row g = local j whose column c has local index l < m. The factor is
// computed column by column without pivoting; every pivot must be finite (tested first),
// then positive. Cost about m³/6 multiply-adds; memory m(m+1)/2 values, the result itself,
// allocated once and never through an aborting path (failure is WillNotFit).
std::expected<std::vector<f64>, ExactError> factor(const Ingestion& ingestion,
                                                   const BlockView& block, u64 dim);

}  // namespace exact
}  // namespace morvane
