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

#include "support/check.hpp"
#include "ingest/block_layout.hpp"
#include "ingest/ingestion.hpp"
#include "support/scalars.hpp"

namespace morvane::detail {

// The dense path's failure: InvalidPivot with the first column, in increasing order, whose
// pivot failed (`pivot.vertex` is the LOCAL column j < dim - 1, which the block factorizer
// maps to the working index), or WillNotFit with the dim - 1 variables whose packed array
// could not be allocated.
using ExactError = FallbackRecord;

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
//   control:   when given, polled for cancellation once per row of every column (Cancelled
//              is thrown, the array released); never changes an operation of the factor.
std::expected<std::vector<f64>, ExactError> factor(const Ingestion& ingestion,
                                                   const BlockView& block, u64 dim,
                                                   Control* control = nullptr);

}  // namespace exact
}  // namespace morvane::detail
