// Matrices for tests, benchmarks and demos: owned CSR arrays built from triplets, and
// generated graph Laplacians. Header-only; not part of the library.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <tuple>
#include <vector>

#include "csr.hpp"
#include "types.hpp"

namespace morvane::support {

struct OwnedCsr {
  std::vector<u32> row_ptrs;
  std::vector<u32> col_indices;
  std::vector<f64> values;
  u32 n = 0;

  // Assumes the arrays are structurally valid (built by the helpers below).
  CsrRef view() const { return CsrRef{row_ptrs, col_indices, values, n}; }
  u64 nnz() const { return col_indices.size(); }
};

struct Triplet {
  u32 row;
  u32 col;
  f64 value;
};

// Rows in order; within a row the triplets keep their given order (so unsorted rows and
// duplicates survive).
inline OwnedCsr from_triplets(u32 n, const std::vector<Triplet>& triplets) {
  OwnedCsr m;
  m.n = n;
  m.row_ptrs.assign(u64{n} + 1, 0);
  for (const Triplet& t : triplets)
    ++m.row_ptrs[u64{t.row} + 1];
  for (u64 i = 0; i < n; ++i)
    m.row_ptrs[i + 1] += m.row_ptrs[i];
  m.col_indices.resize(triplets.size());
  m.values.resize(triplets.size());
  std::vector<u32> next(m.row_ptrs.begin(), m.row_ptrs.end() - 1);
  for (const Triplet& t : triplets) {
    const u32 p = next[t.row]++;
    m.col_indices[p] = t.col;
    m.values[p] = t.value;
  }
  return m;
}

// Weighted undirected edges (a, b, w > 0) and per-vertex diagonal excess to a Laplacian
// plus diag(excess), in canonical form (columns sorted, no duplicates unless edges repeat).
inline OwnedCsr laplacian(u32 n, const std::vector<std::tuple<u32, u32, f64>>& edges,
                          const std::vector<f64>& excess = {}) {
  std::vector<f64> diag(n, 0.0);
  std::vector<Triplet> triplets;
  triplets.reserve(2 * edges.size() + n);
  for (const auto& [a, b, w] : edges) {
    triplets.push_back({a, b, -w});
    triplets.push_back({b, a, -w});
    diag[a] += w;
    diag[b] += w;
  }
  for (u32 i = 0; i < n; ++i) {
    triplets.push_back({i, i, diag[i] + (i < excess.size() ? excess[i] : 0.0)});
  }
  std::stable_sort(triplets.begin(), triplets.end(), [](const Triplet& x, const Triplet& y) {
    return x.row != y.row ? x.row < y.row : x.col < y.col;
  });
  return from_triplets(n, triplets);
}

// nx x ny 4-neighbour grid with unit weights; vertex (x, y) is x + nx*y. With `grounded`,
// vertex 0 gets a diagonal excess of 1 (the matrix becomes SDDM and nonsingular).
inline OwnedCsr grid2d(u32 nx, u32 ny, bool grounded) {
  std::vector<std::tuple<u32, u32, f64>> edges;
  edges.reserve(2 * u64{nx} * ny);
  for (u32 y = 0; y < ny; ++y) {
    for (u32 x = 0; x < nx; ++x) {
      const u32 v = x + nx * y;
      if (x + 1 < nx) edges.emplace_back(v, v + 1, 1.0);
      if (y + 1 < ny) edges.emplace_back(v, v + nx, 1.0);
    }
  }
  std::vector<f64> excess;
  if (grounded) excess = {1.0};
  return laplacian(nx * ny, edges, excess);
}

inline OwnedCsr grid3d(u32 nx, u32 ny, u32 nz, bool grounded) {
  std::vector<std::tuple<u32, u32, f64>> edges;
  edges.reserve(3 * u64{nx} * ny * nz);
  for (u32 z = 0; z < nz; ++z) {
    for (u32 y = 0; y < ny; ++y) {
      for (u32 x = 0; x < nx; ++x) {
        const u32 v = x + nx * (y + ny * z);
        if (x + 1 < nx) edges.emplace_back(v, v + 1, 1.0);
        if (y + 1 < ny) edges.emplace_back(v, v + nx, 1.0);
        if (z + 1 < nz) edges.emplace_back(v, v + nx * ny, 1.0);
      }
    }
  }
  std::vector<f64> excess;
  if (grounded) excess = {1.0};
  return laplacian(nx * ny * nz, edges, excess);
}

// Small deterministic generator for test data (SplitMix64); never used by the library.
class TestRng {
 public:
  explicit TestRng(u64 seed) : m_state(seed) {}
  u64 next() {
    u64 z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  f64 uniform() { return static_cast<f64>(next() >> 11) * 0x1p-53; }
  u32 below(u32 bound) { return static_cast<u32>(next() % bound); }

 private:
  u64 m_state;
};

// Sorts edges (a < b) and sums the weights of repeated pairs, so that laplacian() yields
// canonical rows.
inline std::vector<std::tuple<u32, u32, f64>> merge_parallel(
    std::vector<std::tuple<u32, u32, f64>> edges) {
  std::sort(edges.begin(), edges.end());
  std::vector<std::tuple<u32, u32, f64>> merged;
  for (const auto& e : edges) {
    if (!merged.empty() && std::get<0>(merged.back()) == std::get<0>(e) &&
        std::get<1>(merged.back()) == std::get<1>(e)) {
      std::get<2>(merged.back()) += std::get<2>(e);
    } else {
      merged.push_back(e);
    }
  }
  return merged;
}

// Union of d random perfect matchings (self-loops dropped, repeated edges merged into one
// heavier edge): a nearly d-regular singular Laplacian with unit weights, canonical.
inline OwnedCsr random_regular(u32 n, u32 d, u64 seed) {
  TestRng rng(seed);
  std::vector<std::tuple<u32, u32, f64>> edges;
  std::vector<u32> perm(n);
  for (u32 round = 0; round < d; ++round) {
    std::iota(perm.begin(), perm.end(), 0u);
    for (u32 i = n; i > 1; --i)
      std::swap(perm[i - 1], perm[rng.below(i)]);
    for (u32 i = 0; i + 1 < n; i += 2) {
      if (perm[i] != perm[i + 1]) {
        edges.emplace_back(std::min(perm[i], perm[i + 1]), std::max(perm[i], perm[i + 1]), 1.0);
      }
    }
  }
  return laplacian(n, merge_parallel(std::move(edges)));
}

// A connected random graph: a random spanning tree plus `extra` random edges, with weights
// 10^(decades * U) spread over `decades` orders of magnitude. Vertex 0 gets excess
// `ground` when it is positive.
inline OwnedCsr random_weighted(u32 n, u32 extra, f64 decades, f64 ground, u64 seed) {
  TestRng rng(seed);
  std::vector<std::tuple<u32, u32, f64>> edges;
  for (u32 v = 1; v < n; ++v)
    edges.emplace_back(rng.below(v), v, std::pow(10.0, decades * rng.uniform()));
  for (u32 k = 0; k < extra; ++k) {
    const u32 a = rng.below(n);
    const u32 b = rng.below(n);
    if (a != b)
      edges.emplace_back(std::min(a, b), std::max(a, b), std::pow(10.0, decades * rng.uniform()));
  }
  std::vector<f64> excess;
  if (ground > 0) excess = {ground};
  return laplacian(n, merge_parallel(std::move(edges)), excess);
}

}  // namespace morvane::support
