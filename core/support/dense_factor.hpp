// A factor made of exact dense blocks only, and a CSR product to check solves against.
// For tests and benchmarks; header-only, not part of the library.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "graph/blocks.hpp"
#include "graph/ingest.hpp"
#include "morvane/factorization/exact.hpp"
#include "morvane/factorization/factor.hpp"

namespace morvane::support {

// One block: dense Cholesky from two vertices on, an approximate block without steps for a
// single vertex (which has no variable once grounded).
inline std::expected<Block, ExactError> dense_block(const Ingestion& ing, const BlockView& view) {
  const bool singular = !ing.excess || view.last() != ing.n();
  if (view.length() < 2) return Block{view.length(), singular, ApproximateBlock{}};
  auto lower = exact::factor(ing, view, view.length());
  if (!lower) return std::unexpected(lower.error());
  return Block{view.length(), singular, DenseBlock{std::move(*lower)}};
}

// Every block of the ingested matrix factored exactly, in layout order, with the layout's
// vertex list as the permutation. The first failing block's error is returned.
inline std::expected<Factor, ExactError> dense_factor(const Ingestion& ing) {
  std::vector<Block> blocks;
  std::optional<std::vector<u32>> permutation;
  if (ing.n_total == 0) return Factor();
  if (!ing.layout) {
    auto block = dense_block(ing, BlockView::whole(ing.n_total));
    if (!block) return std::unexpected(block.error());
    blocks.push_back(std::move(*block));
  } else {
    BlockWalk walk(*ing.layout, ing.n_total);
    for (u64 b = 0; b < walk.count(); ++b) {
      auto block = dense_block(ing, walk.view(b));
      if (!block) return std::unexpected(block.error());
      blocks.push_back(std::move(*block));
    }
    permutation = ing.layout->vertices;
  }
  return Factor(std::move(blocks), {}, std::move(permutation), ing.n_total);
}

// y = A x for the n x n CSR matrix A; every stored entry counts, in storage order.
inline void multiply(const CsrRef& a, std::span<const f64> x, std::span<f64> y) {
  for (u32 i = 0; i < a.n; ++i) {
    f64 s = 0.0;
    for (u32 p = a.row_begin(i); p < a.row_end(i); ++p) {
      s = s + a.values[p] * x[a.col_indices[p]];
    }
    y[i] = s;
  }
}

// Bound on ‖b - A x‖∞ for x from a Cholesky solve with the packed factor of an m x m
// symmetric positive definite A. The computed x solves (A + E) x = b with
// |E| <= γ(3m+1) |L||Lᵀ|, γ(k) = k u / (1 - k u), u = 2^-53; by Cauchy-Schwarz every entry
// of |L||Lᵀ| is at most max_i a_ii, so ‖E‖∞ <= γ(3m+1) m max_i a_ii. The factor 2 covers
// the denominator of γ and the few roundings of preparing b and normalising x, each at
// most u relative to ‖x‖ or ‖b‖ per entry of a row; `b_norm` carries the latter.
inline f64 dense_residual_bound(u64 m, f64 max_diagonal, f64 x_norm, f64 b_norm) {
  const f64 u = 0x1p-53;
  const f64 k = static_cast<f64>(3 * m + 1);
  return 2 * k * static_cast<f64>(m) * u * max_diagonal * x_norm +
         2 * static_cast<f64>(m + 1) * u * b_norm;
}

}  // namespace morvane::support
