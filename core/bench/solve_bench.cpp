// The dense path on many small blocks: exact factorization of every block and the solve
// with the resulting all-dense factor, against a product with the same CSR matrix. Each
// matrix is 100000 random connected components of m + 1 vertices (a random spanning tree
// plus m/2 further edges, distinct, unit weights), so that every dense system has order m;
// the first component is grounded through one vertex with excess 1 (its block, with the
// ground vertex, has order m + 1). Vertex labels are
// shuffled, so the factor carries a real permutation. Prints medians of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <vector>

#include "fixtures/dense_factor.hpp"
#include "ingest/ingestion.hpp"
#include "fixtures/problems.hpp"

using namespace morvane;
using namespace morvane::detail;

namespace {

constexpr u32 kComponents = 100000;

// Canonical CSR of the components' Laplacian, built row by row (no triplet sort).
fixtures::OwnedCsr components(u32 m, u64 seed) {
  const u32 c = m + 1;
  const u32 n = kComponents * c;
  fixtures::TestRng rng(seed);
  std::vector<u32> label(n);
  std::iota(label.begin(), label.end(), 0u);
  for (u32 i = n; i > 1; --i)
    std::swap(label[i - 1], label[rng.below(i)]);

  std::vector<std::vector<u32>> adjacency(n);
  std::vector<unsigned char> present(u64{c} * c);
  for (u32 b = 0; b < kComponents; ++b) {
    std::fill(present.begin(), present.end(), 0);
    const auto add = [&](u32 x, u32 y) {
      if (x == y || present[u64{x} * c + y]) return false;
      present[u64{x} * c + y] = present[u64{y} * c + x] = 1;
      adjacency[label[b * c + x]].push_back(label[b * c + y]);
      adjacency[label[b * c + y]].push_back(label[b * c + x]);
      return true;
    };
    for (u32 v = 1; v < c; ++v)
      add(v, rng.below(v));
    for (u32 extra = 0; extra < m / 2;)
      extra += add(rng.below(c), rng.below(c)) ? 1 : 0;
  }

  fixtures::OwnedCsr a;
  a.n = n;
  a.row_ptrs.reserve(u64{n} + 1);
  a.row_ptrs.push_back(0);
  for (u32 v = 0; v < n; ++v) {
    std::vector<u32>& row = adjacency[v];
    row.push_back(v);
    std::sort(row.begin(), row.end());
    const f64 degree = static_cast<f64>(row.size() - 1);
    for (const u32 col : row) {
      a.col_indices.push_back(col);
      a.values.push_back(col != v ? -1.0 : degree + (v == label[0] ? 1.0 : 0.0));
    }
    a.row_ptrs.push_back(static_cast<u32>(a.col_indices.size()));
    std::vector<u32>().swap(row);
  }
  return a;
}

template <class F>
f64 median_seconds(int runs, F&& run) {
  std::vector<f64> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const auto stop = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<f64>(stop - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int bench(u32 m) {
  const fixtures::OwnedCsr a = components(m, 17 + m);
  const auto ing = ingest(a.view());
  if (!ing) {
    std::printf("ingestion failed: %s\n", to_message(ing.error()).c_str());
    return 1;
  }
  if (!ing->layout || ing->layout->ends.size() != kComponents) {
    std::printf("unexpected block layout\n");
    return 1;
  }

  // Each run releases the previous factor before the clock starts.
  std::expected<Factor, ExactError> factor;
  std::vector<f64> factor_times;
  for (int r = 0; r < 3; ++r) {
    factor = Factor();
    const auto start = std::chrono::steady_clock::now();
    factor = fixtures::dense_factor(*ing);
    const auto stop = std::chrono::steady_clock::now();
    factor_times.push_back(std::chrono::duration<f64>(stop - start).count());
  }
  std::sort(factor_times.begin(), factor_times.end());
  const f64 factor_time = factor_times[1];
  if (!factor) {
    std::printf("dense factorization failed: %s\n", to_message(factor.error()).c_str());
    return 1;
  }

  const u64 n = factor->n();
  std::vector<f64> b(a.n);
  fixtures::TestRng rng(3);
  for (f64& v : b)
    v = rng.uniform() - 0.5;
  std::vector<f64> out(n);
  std::vector<f64> y(a.n);
  const int runs = 9;
  const f64 solve_time = median_seconds(runs, [&] {
    if (!factor->solve_into(b, out)) std::printf("solve failed\n");
  });
  // The same block solves on a vector taken as already in canonical order: the solve
  // without its padding, gather and scatter.
  std::vector<f64> canonical(n);
  const f64 blocks_time = median_seconds(runs, [&] {
    std::copy(b.begin(), b.end(), canonical.begin());
    canonical[n - 1] = 0.0;
    u64 offset = 0;
    for (const Block& block : factor->blocks()) {
      block.solve_canonical(std::span<f64>(canonical).subspan(offset, block.dim));
      offset += block.dim;
    }
  });
  const f64 spmv_time = median_seconds(runs, [&] { fixtures::multiply(a.view(), b, y); });

  const f64 blocks = static_cast<f64>(kComponents);
  std::printf("dense order m = %u: %u components of %u vertices, n = %llu, stored entries = %llu\n",
              m, kComponents, m + 1, static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(a.nnz()));
  std::printf("  factor (all blocks)   %9.3f ms  %8.1f ns per block\n", factor_time * 1e3,
              factor_time / blocks * 1e9);
  std::printf("  solve_into            %9.3f ms  %8.1f ns per block  %6.2f x SpMV\n",
              solve_time * 1e3, solve_time / blocks * 1e9, solve_time / spmv_time);
  std::printf("  block solves only     %9.3f ms  %8.1f ns per block  %6.2f x SpMV\n",
              blocks_time * 1e3, blocks_time / blocks * 1e9, blocks_time / spmv_time);
  std::printf("  SpMV, same matrix     %9.3f ms  %8.1f ns per block\n", spmv_time * 1e3,
              spmv_time / blocks * 1e9);
  return 0;
}

}  // namespace

int main() {
  for (const u32 m : {8u, 16u, 24u}) {
    if (const int status = bench(m)) return status;
  }
  return 0;
}
