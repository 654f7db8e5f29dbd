// Factorization: one object for every kind of factor. Its application is the kind's own, bit
// for bit, in A's numbering whatever numbering the factor was made in; it describes A's blocks
// the same way for every kind; factorize_planned makes each kind from one plan.
#include "morvane/morvane.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "fixtures/problems.hpp"
#include "ingest/permuted_csr.hpp"

namespace morvane::detail {
namespace {

using fixtures::OwnedCsr;
using fixtures::random_vector;

bool same_bits(std::span<const f64> a, std::span<const f64> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 8 * a.size()) == 0);
}

// A grounded grid beside a singular one and an isolated vertex, rows interleaved: blocks of every
// kind, numbered apart from the rows' order.
OwnedCsr blocks_of_every_kind() {
  const u32 s = 9;
  std::vector<std::tuple<u32, u32, f64>> edges;
  for (u32 y = 0; y < s; ++y) {
    for (u32 x = 0; x < s; ++x) {
      for (u32 g = 0; g < 2; ++g) {
        const u32 v = 2 * (x + s * y) + g;
        if (x + 1 < s) edges.emplace_back(v, v + 2, 1.0);
        if (y + 1 < s) edges.emplace_back(v, v + 2 * s, 2.0);
      }
    }
  }
  std::vector<f64> excess(2 * s * s + 1, 0.0);
  excess[1] = 1.0;  // the odd rows are grounded, the even ones singular
  return fixtures::laplacian(2 * s * s + 1, edges, excess);
}

std::vector<u32> reversed(u32 n) {
  std::vector<u32> order(n);
  std::iota(order.rbegin(), order.rend(), 0u);
  return order;
}

std::vector<u32> halves(u32 n) {
  std::vector<u32> labels(n);
  for (u32 i = 0; i < n; ++i)
    labels[i] = i < n / 2 ? 0 : 1;
  return labels;
}

Factorization made(const OwnedCsr& m, const FactorPlan& plan) {
  auto f = factorize_planned(m.view(), FactorConfig{}, plan, FactorizeOptions{2, nullptr, nullptr});
  EXPECT_TRUE(f.has_value());
  return std::move(*f);
}

// Every kind: the blocks, the application in A's numbering.
TEST(FactorizationTest, EveryKindDescribesTheSameBlocks) {
  const OwnedCsr m = blocks_of_every_kind();
  const u32 N = m.n;
  const Factorization plain = made(m, {});
  std::vector<u32> expected(N);
  plain.block_labels(expected);
  // Blocks numbered by their smallest row: row 0's singular grid, row 1's grounded one, the
  // isolated last row.
  EXPECT_EQ(expected[0], 0u);
  EXPECT_EQ(expected[1], 1u);
  EXPECT_EQ(expected[N - 1], 2u);
  EXPECT_EQ(plain.grounded(), (std::vector<bool>{false, true, false}));
  struct Kind {
    std::string name;
    FactorPlan plan;
  };
  const std::vector<Kind> kinds = {
      {"renumbered", {reversed(N), {}, 1}},
      {"two parts", {{}, halves(N), 2}},
      {"one part", {{}, std::vector<u32>(N, 0), 1}},
      {"partitioned again", {{}, halves(N), 2, 1}},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const Factorization f = made(m, k.plan);
    std::vector<u32> labels(N);
    f.block_labels(labels);
    EXPECT_EQ(labels, expected);
    EXPECT_EQ(f.grounded(), plain.grounded());
    EXPECT_EQ(f.matrix_dim(), N);
    EXPECT_EQ(f.n(), plain.n());
    EXPECT_EQ(f.matrix_edges(), plain.matrix_edges());
    EXPECT_EQ(f.part_count(), k.plan.part_of.empty() ? 1u : k.plan.parts);
    EXPECT_EQ(f.levels() > 0, !k.plan.part_of.empty());
  }
}

// The renumbered factor is the factor of the renumbered matrix, applied in A's numbering.
TEST(FactorizationTest, ARenumberedFactorAppliesInAsNumbering) {
  const OwnedCsr m = blocks_of_every_kind();
  const u32 N = m.n;
  const std::vector<u32> order = reversed(N);
  const Factorization f = made(m, {order, {}, 1});
  const PermutedCsr p = permuted_csr(m.view(), order);
  auto direct = factorize_view(p.view(), FactorConfig{});
  ASSERT_TRUE(direct.has_value());
  const StreamedFactor streamed(std::move(*direct));
  const u64 k = 3;
  const std::vector<f64> b = random_vector(N * k, 5);
  std::vector<f64> gathered(N * k), z(N * k), expected(N * k), work(streamed.work_values(k));
  for (u32 i = 0; i < N; ++i)
    for (u64 j = 0; j < k; ++j)
      gathered[i * k + j] = b[u64{order[i]} * k + j];
  ASSERT_TRUE(streamed.apply_block(gathered, z, k, work).has_value());
  for (u32 i = 0; i < N; ++i)
    for (u64 j = 0; j < k; ++j)
      expected[u64{order[i]} * k + j] = z[i * k + j];
  Factorization::Workspace space;
  for (const u32 threads : {1u, 2u, 3u}) {
    SCOPED_TRACE(threads);
    std::vector<f64> out(N * k);
    ASSERT_TRUE(f.apply(b, out, k, threads, space).has_value());
    EXPECT_TRUE(same_bits(out, expected));
    std::vector<f64> in_place = b;
    ASSERT_TRUE(f.apply(in_place, in_place, k, threads, space).has_value());
    EXPECT_TRUE(same_bits(in_place, expected));
  }
}

// Every column of a blocked application, and every thread count, is the single application.
TEST(FactorizationTest, ColumnsAndThreadsChangeNoBit) {
  const OwnedCsr m = blocks_of_every_kind();
  const u32 N = m.n;
  for (const FactorPlan& plan : {FactorPlan{}, FactorPlan{{}, halves(N), 2}, FactorPlan{reversed(N), {}, 1}}) {
    const Factorization f = made(m, plan);
    const u64 k = 5;
    const std::vector<f64> b = random_vector(N * k, 7);
    Factorization::Workspace space;
    std::vector<f64> all(N * k);
    ASSERT_TRUE(f.apply(b, all, k, 2, space).has_value());
    for (u64 j = 0; j < k; ++j) {
      std::vector<f64> column(N), single(N);
      for (u32 i = 0; i < N; ++i)
        column[i] = b[i * k + j];
      ASSERT_TRUE(f.apply(column, single, 1, 1, space).has_value());
      for (u32 i = 0; i < N; ++i)
        ASSERT_EQ(std::bit_cast<u64>(single[i]), std::bit_cast<u64>(all[i * k + j])) << "column " << j;
    }
  }
}

// Errors name A's rows whatever the plan: the renumbered matrix's would name others.
TEST(FactorizationTest, ErrorsNameTheRowsOfA) {
  const OwnedCsr bad = fixtures::from_triplets(3, {{0, 0, 1.0}, {0, 1, -1.0}, {1, 0, -1.0}, {1, 1, 0.5}, {2, 2, 1.0}});
  auto expected = factorize_view(bad.view(), FactorConfig{});
  ASSERT_FALSE(expected.has_value());
  for (const FactorPlan& plan : {FactorPlan{reversed(3), {}, 1}, FactorPlan{{}, {0, 1, 1}, 2}}) {
    auto f = factorize_planned(bad.view(), FactorConfig{}, plan);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), expected.error());
  }
}

TEST(FactorizationTest, ABrokenPlanIsAnInternalError) {
  const OwnedCsr m = fixtures::grid2d(4, 4, true);
  const std::vector<FactorPlan> plans = {
      {{0, 1, 2}, {}, 1},                          // ordering too short
      {std::vector<u32>(16, 0), {}, 1},            // not a permutation
      {reversed(16), std::vector<u32>(16, 0), 1},  // both
  };
  for (const FactorPlan& plan : plans) {
    EXPECT_THROW((void)factorize_planned(m.view(), FactorConfig{}, plan), InternalError);
  }
}

}  // namespace
}  // namespace morvane::detail
