// Bit-for-bit reproducibility across revisions of the code: every number of a factor and of
// its solves, hashed, against values recorded from an earlier build. A factorization or a
// solve that changes the order of one floating-point operation, one draw or one tie-break
// changes a hash. When a hash changes on purpose (a deliberate change of the results), the
// new value is printed by the failing expectation.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fixtures/fingerprint.hpp"
#include "morvane/morvane.hpp"
#include "fixtures/problems.hpp"

namespace morvane::detail {
namespace {

using fixtures::factor_hash;
using fixtures::Hash;
using fixtures::OwnedCsr;

// Three right-hand sides: full length, half length (zero-padded by the solve) and a unit
// vector; every value of every result.
u64 solve_hash(const Factor& f) {
  const u64 n = f.matrix_dim();
  fixtures::TestRng rng(17);
  std::vector<std::vector<f64>> rhs(3);
  for (u64 i = 0; i < n; ++i)
    rhs[0].push_back(rng.uniform() - 0.5);
  for (u64 i = 0; i < n / 2; ++i)
    rhs[1].push_back(1e3 * (rng.uniform() - 0.25));
  rhs[2].assign(n, 0.0);
  if (n != 0) rhs[2][n / 3] = 1.0;
  Hash h;
  for (const std::vector<f64>& b : rhs) {
    std::vector<f64> out(f.n(), -1.0);
    const bool solved = f.solve_into(b, out).has_value();
    EXPECT_TRUE(solved);
    for (const f64 v : out)
      h.add(v);
  }
  return h.value();
}

using Edges = std::vector<std::tuple<u32, u32, f64>>;

// Distinct edges: a repeated pair keeps its first weight.
void add_edge(Edges& edges, std::set<std::pair<u32, u32>>& seen, u32 a, u32 b, f64 w) {
  if (a == b) return;
  const auto key = std::minmax(a, b);
  if (seen.insert(key).second) edges.emplace_back(key.first, key.second, w);
}

// One connected weighted graph: a random spanning tree, random extra edges, and a hub joined
// to a few hundred vertices (its list is merged by the dense accumulators and its draws
// search long tails by bisection). Every seventh vertex has diagonal excess.
OwnedCsr random_grounded(u32 n, u64 seed) {
  fixtures::TestRng rng(seed);
  Edges edges;
  std::set<std::pair<u32, u32>> seen;
  for (u32 v = 1; v < n; ++v)
    add_edge(edges, seen, v, rng.below(v), 0.1 + 10 * rng.uniform());
  for (u32 i = 0; i < 2 * n; ++i)
    add_edge(edges, seen, rng.below(n), rng.below(n), 0.01 + rng.uniform());
  for (u32 i = 0; i < 300; ++i)
    add_edge(edges, seen, 0, 1 + rng.below(n - 1), 0.5 + rng.uniform());
  std::vector<f64> excess(n, 0.0);
  for (u32 v = 0; v < n; v += 7)
    excess[v] = rng.uniform();
  return fixtures::laplacian(n, edges, excess);
}

// Vertices dealt at random to components of 1 (isolated), 2 to 25 (dense under the default
// backend), 26 to 60 and 700 vertices, so that the blocks interleave in the working numbering
// and the factor carries a permutation. Two components have grounded rows and thus share the
// block of the ground vertex.
OwnedCsr scattered_components(u64 seed) {
  const u32 sizes[] = {700, 1, 2, 3, 5, 1, 12, 25, 26, 40, 60, 1, 7, 33, 2, 19};
  u32 n = 0;
  for (const u32 s : sizes)
    n += s;
  fixtures::TestRng rng(seed);
  std::vector<u32> perm(n);
  for (u32 i = 0; i < n; ++i)
    perm[i] = i;
  for (u32 i = n; i > 1; --i)
    std::swap(perm[i - 1], perm[rng.below(i)]);
  Edges edges;
  std::set<std::pair<u32, u32>> seen;
  std::vector<f64> excess(n, 0.0);
  u32 first = 0;
  for (u32 c = 0; c < std::size(sizes); ++c) {
    const u32 s = sizes[c];
    for (u32 i = 1; i < s; ++i) {
      add_edge(edges, seen, perm[first + i], perm[first + rng.below(i)], 0.2 + rng.uniform());
    }
    for (u32 i = 0; i < s; ++i) {
      add_edge(edges, seen, perm[first + rng.below(s)], perm[first + rng.below(s)],
               0.2 + rng.uniform());
    }
    if (c == 1 || c == 9) excess[perm[first]] = 0.5;
    first += s;
  }
  return fixtures::laplacian(n, edges, excess);
}

struct Matrix {
  const char* name;
  OwnedCsr csr;
};

struct Config {
  const char* name;
  FactorConfig config;
};

struct Recorded {
  u64 factor;
  u64 solve;
};

// The table entry for a computed pair.
std::string hex(const Recorded& r) {
  char text[64];
  std::snprintf(text, sizeof text, "{0x%016llx, 0x%016llx}",
                static_cast<unsigned long long>(r.factor),
                static_cast<unsigned long long>(r.solve));
  return text;
}

TEST(ReproducibilityTest, FactorsAndSolvesKeepTheirBits) {
  const Matrix matrices[] = {
      {"grid2d 40x40 grounded", fixtures::grid2d(40, 40, true)},
      {"grid3d 10x10x10 grounded", fixtures::grid3d(10, 10, 10, true)},
      {"grid2d 30x20 laplacian", fixtures::grid2d(30, 20, false)},
      {"random grounded 3000", random_grounded(3000, 5)},
      {"scattered components", scattered_components(11)},
  };
  const Config configs[] = {
      {"approximate seed 0", FactorConfig{0, std::nullopt, BackendChoice::approximate()}},
      {"approximate seed 12345", FactorConfig{12345, std::nullopt, BackendChoice::approximate()}},
      {"split 2", FactorConfig{0, 2, BackendChoice::approximate()}},
      {"split 3 seed 1", FactorConfig{1, 3, BackendChoice::approximate()}},
      {"default", FactorConfig{}},
  };
  // Row per matrix, column per configuration.
  const Recorded recorded[std::size(matrices)][std::size(configs)] = {
      {{0x1bc12f94ed27cb17, 0x6f22a7c41cd0992d},
       {0x95a1bb7b85d54b76, 0x19430fa117658e2b},
       {0x537b37ae8ef08046, 0x9c6429d8ff023e7c},
       {0x5515f14b599ef762, 0xcb3ff019541e0188},
       {0x1bc12f94ed27cb17, 0x6f22a7c41cd0992d}},
      {{0x0a95b9a7cffba9d3, 0xf68abfc987929309},
       {0x06799771f67c9d22, 0xaee30fb8663bcb60},
       {0x93b3fe1f085e9a8d, 0x4466fabba5d7dba6},
       {0x116c4b84d17e0d5d, 0x1a11651cc5ab53cc},
       {0x0a95b9a7cffba9d3, 0xf68abfc987929309}},
      {{0x585faf2618705088, 0xcdf98584267a3297},
       {0x732d04ff53aec730, 0x22019acfa97434a9},
       {0x6e28f5a7b504870f, 0x74598213e970a8e9},
       {0x47e7cc74b5ab33f1, 0xa4517e82894b19ff},
       {0x585faf2618705088, 0xcdf98584267a3297}},
      {{0x93c49667e9a18f4e, 0xc3d9fed2e5cf541a},
       {0xddbbb43c21dfae91, 0xa867d520d87dfeef},
       {0x841b51652cc2603f, 0xb72f043238db801d},
       {0xd59c4860d648361b, 0x20a508849ce399b4},
       {0x93c49667e9a18f4e, 0xc3d9fed2e5cf541a}},
      {{0xab7d77bc7c054e1b, 0xdd01c76d52b4b5fe},
       {0x0ac88880f9a359ce, 0x06b4fdfd098882d3},
       {0x341e74a47294f77b, 0xf0bd8eb73e80c7bc},
       {0x3176963388f140bb, 0xcbf97905c58eb110},
       {0xab9f8cb6a41dc76e, 0x843b8aa680388bbe}},
  };
  for (u64 i = 0; i < std::size(matrices); ++i) {
    for (u64 j = 0; j < std::size(configs); ++j) {
      SCOPED_TRACE(std::string(matrices[i].name) + ", " + configs[j].name);
      const auto f = factorize(matrices[i].csr.view(), configs[j].config);
      ASSERT_TRUE(f.has_value());
      const Recorded computed{factor_hash(*f), solve_hash(*f)};
      EXPECT_EQ(computed.factor, recorded[i][j].factor) << hex(computed);
      EXPECT_EQ(computed.solve, recorded[i][j].solve) << hex(computed);
    }
  }
}

}  // namespace
}  // namespace morvane::detail
