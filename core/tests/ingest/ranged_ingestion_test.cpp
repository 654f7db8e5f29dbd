#include "ingest/ranged_ingestion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

#include "fixtures/ingestion_bits.hpp"
#include "fixtures/problems.hpp"
#include "ingest/canonical_csr.hpp"
#include "support/worker_pool.hpp"

namespace morvane::detail {
namespace {

using namespace morvane_error;
using fixtures::from_triplets;
using fixtures::ingestion_difference;
using fixtures::OwnedCsr;
using fixtures::TestRng;
using fixtures::Triplet;

constexpr f64 kNaN = std::numeric_limits<f64>::quiet_NaN();
constexpr f64 kInf = std::numeric_limits<f64>::infinity();

// One range, a few, and 7: more than the rows of the smallest matrices below.
constexpr std::array<u32, 5> kRangeCounts = {1, 2, 3, 4, 7};

// One pool per range count, made once: the comparisons below run thousands of ingestions.
class Pools {
 public:
  Pools() {
    for (const u32 ranges : kRangeCounts)
      m_pools.push_back(std::make_unique<WorkerPool>(ranges));
  }
  // "" when ingest_in_ranges matches the serial ingestion for every range count.
  std::string difference(const OwnedCsr& m) {
    const auto serial = ingest(m.view());
    for (u64 k = 0; k < kRangeCounts.size(); ++k) {
      const std::string d =
          ingestion_difference(serial, ingest_in_ranges(m.view(), kRangeCounts[k], *m_pools[k]));
      if (!d.empty()) return std::to_string(kRangeCounts[k]) + " ranges: " + d;
    }
    return "";
  }

 private:
  std::vector<std::unique_ptr<WorkerPool>> m_pools;
};

// The path 0 - 1 - ... - 7 with unit edges and one unit of excess on every row, so that with
// 2 to 7 ranges its faults below sit in different ranges. Each case names the serial pass's
// first error where a later range's fault must win over an earlier one's, or the reverse.
std::vector<Triplet> path8() {
  std::vector<Triplet> t;
  for (u32 i = 0; i < 8; ++i) {
    if (i > 0) t.push_back({i, i - 1, -1.0});
    t.push_back({i, i, i == 0 || i == 7 ? 2.0 : 3.0});
    if (i + 1 < 8) t.push_back({i, i + 1, -1.0});
  }
  return t;
}

// Sets the value of stored entry (row, col), which must exist.
std::vector<Triplet> with(std::vector<Triplet> t, u32 row, u32 col, f64 value) {
  for (Triplet& x : t) {
    if (x.row == row && x.col == col) x.value = value;
  }
  return t;
}

// Rows in reverse order within each row: the input is rewritten before it is checked.
std::vector<Triplet> reversed_rows(std::vector<Triplet> t) {
  std::stable_sort(t.begin(), t.end(), [](const Triplet& a, const Triplet& b) {
    return a.row != b.row ? a.row < b.row : a.col > b.col;
  });
  return t;
}

TEST(RangedIngestionTest, FirstErrorAcrossRanges) {
  struct Case {
    const char* name;
    std::vector<Triplet> triplets;
    MorvaneError expected;
  };
  const Case cases[] = {
      // The dominance pass runs after the whole row pass: the sign error in the last row wins.
      {"deficit in row 0, positive pair in rows 6 and 7",
       with(with(with(path8(), 0, 0, 0.5), 6, 7, 1.0), 7, 6, 1.0), PositiveOffDiagonal{6, 7}},
      {"deficits in rows 2 and 5: the first row's", with(with(path8(), 2, 2, 1.0), 5, 5, 1.0),
       NotDiagonallyDominant{2}},
      // (1, 2) = (2, 1) = -1.7e308 make row 1's |d| + |s| overflow; row 2 then falls short.
      {"overflowing magnitude in row 1 before deficits in rows 2 and 6",
       with(with(with(with(path8(), 1, 1, 1.7e308), 1, 2, -1.7e308), 2, 1, -1.7e308), 6, 6, 1.0),
       NonFiniteRowSum{1}},
      // Row 0's claim on row 1 meets (1, 0) = -2 against (0, 1) = -1 before anything in row 5.
      {"asymmetry in rows 0 and 1, NaN in row 5", with(with(path8(), 1, 0, -2.0), 5, 5, kNaN),
       NotSymmetric{0, 1}},
      // (5, 6) = 0 leaves (6, 5) unclaimed: row 6's claim on its own diagonal meets it before
      // row 7 is reached.
      {"zero upper (5, 6) against a nonzero lower, NaN in row 7",
       with(with(path8(), 5, 6, 0.0), 7, 7, kNaN), NotSymmetric{5, 6}},
      // Rewritten input: every value is scanned before any sum, a NaN in row 7 wins over an
      // overflowing duplicate in row 1.
      {"rewritten: NaN in row 7 before an overflowing sum in row 1",
       [] {
         auto t = reversed_rows(with(path8(), 7, 7, kNaN));
         t.push_back({1, 1, 1.7e308});
         t.push_back({1, 1, 1.7e308});
         return t;
       }(),
       NonFiniteValue{22}},
      {"rewritten: overflowing sums in rows 2 and 6",
       [] {
         auto t = reversed_rows(path8());
         for (const u32 row : {6u, 2u}) {
           t.push_back({row, row, 1.7e308});
           t.push_back({row, row, 1.7e308});
         }
         std::stable_sort(t.begin(), t.end(),
                          [](const Triplet& a, const Triplet& b) { return a.row < b.row; });
         return t;
       }(),
       NonFiniteRowSum{2}},
  };
  Pools pools;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OwnedCsr m = from_triplets(8, c.triplets);
    const auto serial = ingest(m.view());
    ASSERT_FALSE(serial.has_value());
    EXPECT_EQ(serial.error(), c.expected) << to_message(serial.error());
    EXPECT_EQ(pools.difference(m), "");
  }
}

// Every row's entries in a random order, and with `split` each off-diagonal stored as two
// halves: the rewrite, and with halves its merging, in every range.
OwnedCsr scrambled(const OwnedCsr& m, u64 seed, bool split) {
  TestRng rng(seed);
  std::vector<Triplet> t;
  for (u32 i = 0; i < m.n; ++i) {
    const u64 first = t.size();
    for (u32 p = m.row_ptrs[i]; p < m.row_ptrs[i + 1]; ++p) {
      const u32 j = m.col_indices[p];
      const f64 v = m.values[p];
      if (split && j != i) {
        t.push_back({i, j, v / 2});
        t.push_back({i, j, v / 2});
      } else {
        t.push_back({i, j, v});
      }
    }
    for (u64 k = t.size() - first; k > 1; --k)
      std::swap(t[first + k - 1], t[first + rng.below(static_cast<u32>(k))]);
  }
  return from_triplets(m.n, t);
}

// Larger accepted matrices, where ranges hold many rows, sets grow inside a range and many
// edges leave it: grids (one block through the ground), a random regular graph (most edges
// between ranges), disjoint pairs (many blocks), a grid beside a random graph (blocks of
// different sizes), each also scrambled and split.
TEST(RangedIngestionTest, MatchesSerialOnLargerMatrices) {
  const auto pairs = [](u32 n) {
    std::vector<std::tuple<u32, u32, f64>> edges;
    for (u32 v = 0; v + 1 < n; v += 2)
      edges.emplace_back(v, v + 1, 1.0);
    return fixtures::laplacian(n, edges);
  };
  const auto beside = [](u32 side, u32 n, u64 seed) {
    TestRng rng(seed);
    std::vector<std::tuple<u32, u32, f64>> edges;
    for (u32 y = 0; y < side; ++y) {
      for (u32 x = 0; x < side; ++x) {
        const u32 v = x + side * y;
        if (x + 1 < side) edges.emplace_back(v, v + 1, 1.0);
        if (y + 1 < side) edges.emplace_back(v, v + side, 1.0);
      }
    }
    const u32 offset = side * side;
    for (u32 k = 0; k < 3 * n; ++k) {
      const u32 a = rng.below(n);
      const u32 b = rng.below(n);
      if (a != b) edges.emplace_back(offset + std::min(a, b), offset + std::max(a, b), 0.5);
    }
    return fixtures::laplacian(offset + n, fixtures::merge_parallel(std::move(edges)));
  };
  const std::pair<const char*, OwnedCsr> cases[] = {
      {"2-D Dirichlet grid 60 x 60", fixtures::dirichlet_grid(60, 2)},
      {"3-D grid 14^3 grounded at 0", fixtures::grid3d(14, 14, 14, true)},
      {"random 6-regular graph of 3000", fixtures::random_regular(3000, 6, 11)},
      {"1001 disjoint pairs and a lone vertex", pairs(2003)},
      {"grid 30 x 30 beside a random graph of 500", beside(30, 500, 5)},
  };
  Pools pools;
  for (const auto& [name, matrix] : cases) {
    for (const auto& [form, m] : {std::pair{"as built", matrix},
                                  {"scrambled", scrambled(matrix, 3, false)},
                                  {"scrambled and split", scrambled(matrix, 4, true)}}) {
      SCOPED_TRACE(testing::Message() << name << ", " << form);
      ASSERT_TRUE(ingest(m.view()).has_value());
      EXPECT_EQ(pools.difference(m), "");
    }
    WorkerPool three(3);
    EXPECT_EQ(
        ingestion_difference(ingest(matrix.view()), ingest_in_ranges(matrix.view(), 100, three)),
        "");
  }
}

// A small random SDDM matrix in triplets: n from 1 to 40, each pair an edge with a chance that
// gives rows of 0 to 5 neighbours, weights in eighths (so that every sum the checks make is
// exact), excess on some rows, now and then a row without a diagonal, explicit zeros and
// entries split in two.
std::vector<Triplet> random_sddm(TestRng& rng, u32 n) {
  const f64 chance = std::min(1.0, (1.0 + rng.below(5)) / n);
  std::vector<Triplet> t;
  std::vector<f64> diagonal(n, 0.0);
  for (u32 a = 0; a < n; ++a) {
    for (u32 b = a + 1; b < n; ++b) {
      if (rng.uniform() >= chance) continue;
      const f64 w = (1.0 + rng.below(16)) / 8.0;
      t.push_back({a, b, -w});
      t.push_back({b, a, -w});
      diagonal[a] += w;
      diagonal[b] += w;
    }
  }
  for (u32 i = 0; i < n; ++i) {
    const f64 excess = rng.below(3) == 0 ? rng.below(4) / 4.0 : 0.0;
    if (diagonal[i] + excess > 0.0 || rng.below(4) != 0) t.push_back({i, i, diagonal[i] + excess});
  }
  for (u32 k = rng.below(3); k > 0; --k) {  // explicit zeros, anywhere
    t.push_back({rng.below(n), rng.below(n), 0.0});
  }
  if (rng.below(4) == 0 && !t.empty()) {  // one entry stored as two halves
    Triplet& x = t[rng.below(static_cast<u32>(t.size()))];
    x.value /= 2;
    t.push_back(x);
  }
  return t;
}

// One fault at a random place: a changed or missing mirror, a positive off-diagonal (alone or
// as a pair), a non-finite value, a diagonal too small, a lone entry, a row magnitude or a
// merged sum that overflows.
void inject_fault(TestRng& rng, u32 n, std::vector<Triplet>& t) {
  if (t.empty()) return;
  Triplet& x = t[rng.below(static_cast<u32>(t.size()))];
  const auto mirror = [&](const Triplet& of) -> Triplet* {
    for (Triplet& y : t) {
      if (y.row == of.col && y.col == of.row) return &y;
    }
    return nullptr;
  };
  switch (rng.below(7)) {
    case 0:  // asymmetry: off by a few units of roundoff or by an eighth, or one side zeroed
      x.value = rng.below(2) == 0 ? x.value * (1 + 0x1p-45) : x.value - 0.125;
      if (rng.below(3) == 0) x.value = 0.0;
      break;
    case 1: {  // a positive off-diagonal, with or without its mirror
      x.value = x.value == 0.0 ? 0.5 : std::fabs(x.value);
      Triplet* m = mirror(x);
      if (m != nullptr && rng.below(2) == 0) m->value = x.value;
      break;
    }
    case 2:
      x.value = std::array{kNaN, kInf, -kInf}[rng.below(3)];
      break;
    case 3:  // a deficit on a diagonal, small or large
      for (Triplet& y : t) {
        if (y.row == x.row && y.col == x.row) y.value -= rng.below(2) == 0 ? 0.125 : 100.0;
      }
      break;
    case 4:  // an entry without a mirror
      t.push_back({rng.below(n), rng.below(n), -0.25});
      break;
    case 5: {  // a huge pair on rows with huge diagonals: |d| + |s| overflows
      x.value = -1.7e308;
      if (Triplet* m = mirror(x)) m->value = x.value;
      for (Triplet& y : t) {
        if (y.row == y.col && (y.row == x.row || y.row == x.col)) y.value = 1.7e308;
      }
      break;
    }
    default: {  // duplicates whose merged sum overflows
      const u32 row = x.row;
      t.push_back({row, row, 1.7e308});
      t.push_back({row, row, 1.7e308});
      break;
    }
  }
}

TEST(RangedIngestionTest, MatchesSerialOnRandomFaultyMatrices) {
  Pools pools;
  TestRng rng(2024);
  // Outcomes seen (success, then each error kind ingestion reports), for canonical and for
  // rewritten input: the generator must reach every one of them.
  std::array<std::array<u64, 6>, 2> seen{};
  for (u32 trial = 0; trial < 4000; ++trial) {
    const u32 n = 1 + rng.below(rng.below(2) == 0 ? 12 : 40);
    std::vector<Triplet> t = random_sddm(rng, n);
    for (u32 k = rng.below(4); k > 0; --k)
      inject_fault(rng, n, t);
    // Sorted rows, or each row shuffled (which forces the rewrite).
    std::stable_sort(t.begin(), t.end(), [](const Triplet& a, const Triplet& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    if (rng.below(3) == 0) {
      for (u64 k = t.size(); k > 1; --k) {
        const u64 j = rng.below(static_cast<u32>(k));
        if (t[j].row == t[k - 1].row) std::swap(t[j], t[k - 1]);
      }
    }
    const OwnedCsr m = from_triplets(n, t);
    SCOPED_TRACE(testing::Message() << "trial " << trial << ", n " << n);
    ASSERT_EQ(pools.difference(m), "");
    const auto serial = ingest(m.view());
    const bool rewritten = !is_canonical(m.view());
    ++seen[rewritten][serial ? 0 : serial.error().index()];
  }
  // Slot 0 counts successes: the error at index 0, Csr, needs a dimension of 2^32 - 1.
  for (u64 rewritten = 0; rewritten < 2; ++rewritten) {
    for (u64 kind = 0; kind < seen[rewritten].size(); ++kind) {
      SCOPED_TRACE(testing::Message() << "rewritten " << rewritten << ", outcome " << kind);
      EXPECT_GT(seen[rewritten][kind], 0u);
    }
  }
}

}  // namespace
}  // namespace morvane::detail
