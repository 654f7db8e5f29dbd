// Ingestion throughput on a 2-D grid Laplacian of about 4 million vertices, canonical and
// with every row's entries shuffled (which forces the rewrite), and on a random 8-regular graph
// of a million vertices, whose mirrors lie in scattered rows. Prints stored entries per second,
// median of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "ingest/csr_ref.hpp"
#include "ingest/ingestion.hpp"
#include "fixtures/problems.hpp"

using namespace morvane;
using namespace morvane::detail;

namespace {

f64 median_seconds(const fixtures::OwnedCsr& m, int runs) {
  std::vector<f64> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    // The driver's two index copies are part of what a factorization pays for ingestion.
    const std::vector<u32> row_ptrs = cast_slice(m.row_ptrs);
    const std::vector<u32> cols = cast_slice(m.col_indices);
    const auto csr = CsrRef::create(row_ptrs, cols, m.values, m.n);
    if (!csr) return -1;
    const auto ing = ingest(*csr);
    const auto stop = std::chrono::steady_clock::now();
    if (!ing) {
      std::printf("ingestion failed: %s\n", to_message(ing.error()).c_str());
      return -1;
    }
    times.push_back(std::chrono::duration<f64>(stop - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const u32 side = 2048;
  fixtures::OwnedCsr grid = fixtures::grid2d(side, side, true);
  const int runs = 5;
  const f64 canonical = median_seconds(grid, runs);

  fixtures::TestRng rng(7);
  for (u32 i = 0; i < grid.n; ++i) {
    const u32 begin = grid.row_ptrs[i];
    const u32 len = grid.row_ptrs[i + 1] - begin;
    for (u32 k = len; k > 1; --k) {
      const u32 j = rng.below(k);
      std::swap(grid.col_indices[begin + k - 1], grid.col_indices[begin + j]);
      std::swap(grid.values[begin + k - 1], grid.values[begin + j]);
    }
  }
  const f64 shuffled = median_seconds(grid, runs);
  const f64 nnz = static_cast<f64>(grid.nnz());
  std::printf("grid %ux%u: n = %u, stored entries = %.0f, median of %d runs\n", side, side, grid.n,
              nnz, runs);
  std::printf("  canonical: %8.3f s  %8.1f M entries/s\n", canonical, nnz / canonical / 1e6);
  std::printf("  shuffled:  %8.3f s  %8.1f M entries/s\n", shuffled, nnz / shuffled / 1e6);

  const fixtures::OwnedCsr random = fixtures::random_regular(1u << 20, 8, 3);
  const f64 scattered = median_seconds(random, runs);
  const f64 random_nnz = static_cast<f64>(random.nnz());
  std::printf("random 8-regular: n = %u, stored entries = %.0f\n", random.n, random_nnz);
  std::printf("  scattered: %8.3f s  %8.1f M entries/s\n", scattered, random_nnz / scattered / 1e6);
  return 0;
}
