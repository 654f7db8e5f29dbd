// Ingestion: proves a validated CSR matrix SDDM (finite, symmetric within 2^-49 relative,
// non-positive off-diagonals, diagonally dominant within a row tolerance), brings its rows
// into canonical form when needed, grounds the diagonal excess on one extra vertex and finds
// the connected blocks.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "morvane/morvane.hpp"
#include "support/check.hpp"
#include "ingest/block_layout.hpp"
#include "ingest/canonical_csr.hpp"

namespace morvane::detail {

// The ingested matrix. Borrows `input` (the driver's index copies and the caller's values),
// so those must outlive it. The ground vertex, when present, has number n and is the last
// vertex of its block.
struct Ingestion {
  // diagonal[i] = stored a_ii (0.0 when absent); when grounded, diagonal[n] = total excess.
  std::vector<f64> diagonal;
  // The rewritten rows; absent when the input was canonical already.
  std::optional<CanonicalCsr> canonical;
  CsrRef input;
  // Present exactly when some vertex has positive excess (the ground vertex exists).
  // excess[k] > 0 is the weight of k's edge to the ground vertex, 0.0 otherwise.
  std::optional<std::vector<f64>> excess;
  u64 grounded_count = 0;
  // Accepted off-diagonal pairs: upper entries (i, j), j > i, with a nonzero value.
  u64 edge_count = 0;
  // Absent when all n_total vertices form one block.
  std::optional<BlockLayout> layout;
  u64 n_total = 0;

  // The CSR arrays in effect: `canonical` when present, else `input`.
  CsrRef arrays() const { return canonical ? canonical->view(input.n) : input; }
  // N, the matrix dimension (n_total is the working dimension).
  u32 matrix_dim() const { return input.n; }

  // diagonal[v] for each listed v, in list order. Without a list, moves the whole diagonal
  // out (possible once; leaves it empty).
  std::vector<f64> take_block_diagonal(std::optional<std::span<const u32>> vertices);
};

// Checks run in a fixed order and the first failure is returned; see ingestion.cpp for it.
// With threads > 1 and a matrix large enough for it to pay (kRangedIngestionEntries), the rows
// are checked in contiguous ranges side by side (ranged_ingestion.cpp); the Ingestion, or the
// error, is the same bit for bit whatever the thread count. threads = 0 counts as 1.
std::expected<Ingestion, MorvaneError> ingest(const CsrRef& csr, u32 threads = 1);

// Stored entries per thread for the ranged ingestion to pay: ingest uses one thread per
// kRangedIngestionEntries (at most `threads`), the serial pass below two. Measured with
// `ingest_bench threshold` on 2-D grids, two threads against the serial pass (best of 100 calls
// each, a shared 2-core host): 0.70 at 5,000 entries and 0.86 at 58,000 (starting the thread
// and the pass's setup cost more than the second thread saves), 1.05 to 1.19 at 131,000 and
// 1.3 to 1.5 at 294,000.
inline constexpr u64 kRangedIngestionEntries = 1u << 16;
// Ranges per thread of the ranged ingestion: a thread that starts late, on a busy host, still
// finds some left to take; more would only add edges between ranges, which the caller unions
// alone.
inline constexpr u32 kRangesPerThread = 4;

// The serial pass of ingest over the rows in effect: `canonical` when present (the rewrite of
// `input`, done already), else `input`, which must then be canonical. Everything after the
// rewrite: values, symmetry, signs, dominance, the ground vertex and the blocks.
std::expected<Ingestion, MorvaneError> ingest_rows(const CsrRef& input,
                                                   std::optional<CanonicalCsr> canonical);

class DisjointSets;

// The last step of every ingestion, once `sets` holds the edges of all n rows: sets n_total,
// attaches the ground vertex (number n, its diagonal `total`, joined to the rows in row order)
// when `count` rows have positive excess, and takes the block layout from `sets`. `excess`
// holds one value per row (positive where the row reaches ground) or nothing when count is 0;
// `total` is the sum of its positive values in row order. The caller has checked that n + 1
// vertices fit when count > 0, since ingest and the assembled ingestions report that
// differently.
void attach_ground(Ingestion& ing, DisjointSets& sets, u32 n, std::vector<f64> excess, f64 total,
                   u64 count);
// The same with the rows of positive excess given as lists, ascending over the lists in turn,
// so that `excess` is not scanned.
void attach_ground(Ingestion& ing, DisjointSets& sets, u32 n, std::vector<f64> excess, f64 total,
                   std::span<const std::vector<u32>> grounded);

}  // namespace morvane::detail
