#include "ingest/ingestion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "fixtures/ingestion_bits.hpp"
#include "fixtures/problems.hpp"
#include "fixtures/refused_threads.hpp"
#include "ingest/ranged_ingestion.hpp"
#include "support/worker_pool.hpp"

namespace morvane::detail {
namespace {

using namespace morvane_error;
using fixtures::from_triplets;
using fixtures::OwnedCsr;
using fixtures::Triplet;

constexpr f64 kNaN = std::numeric_limits<f64>::quiet_NaN();
constexpr f64 kInf = std::numeric_limits<f64>::infinity();

// Every case also runs through the ranged ingestion, which must give the same record or the
// same Ingestion bit for bit: one range, a few, and 7, more than the rows of most cases here.
std::expected<Ingestion, MorvaneError> ingest_owned(const OwnedCsr& m) {
  auto serial = ingest(m.view());
  for (const u32 ranges : {1u, 2u, 3u, 4u, 7u}) {
    SCOPED_TRACE(testing::Message() << ranges << " ranges");
    WorkerPool pool(ranges);
    EXPECT_EQ(fixtures::ingestion_difference(serial, ingest_in_ranges(m.view(), ranges, pool)), "");
  }
  return serial;
}

struct ErrorCase {
  const char* name;
  u32 n;
  std::vector<Triplet> triplets;
  MorvaneError expected;
  const char* text;
};

TEST(IngestTest, ErrorsInVisitingOrderWithExactTexts) {
  const ErrorCase cases[] = {
      {"positive pair",
       2,
       {{0, 0, 2}, {0, 1, 1}, {1, 0, 1}, {1, 1, 2}},
       PositiveOffDiagonal{0, 1},
       "off-diagonal (0, 1) is positive; morvane requires SDDM/Laplacian input (off-diagonals "
       "must be <= 0)"},
      // The mirror is missing (reads as 0.0): asymmetry is tested before the sign.
      {"positive upper without mirror",
       2,
       {{0, 0, 2}, {0, 1, 1}, {1, 1, 2}},
       NotSymmetric{0, 1},
       "matrix is not symmetric at (0, 1) and (1, 0)"},
      // The explicit zero upper entry is skipped; claim(1, 1) then meets the unclaimed
      // (1, 0) and names the zero upper entry first.
      {"zero upper, nonzero lower",
       2,
       {{0, 0, 1}, {0, 1, 0}, {1, 0, -1}, {1, 1, 1}},
       NotSymmetric{0, 1},
       "matrix is not symmetric at (0, 1) and (1, 0)"},
      {"lower entry without upper",
       3,
       {{0, 0, 1}, {1, 1, 1}, {2, 0, -1}, {2, 2, 1}},
       NotSymmetric{0, 2},
       "matrix is not symmetric at (0, 2) and (2, 0)"},
      {"negative diagonal alone",
       1,
       {{0, 0, -1}},
       NotDiagonallyDominant{0},
       "row 0 is not diagonally dominant; morvane requires SDDM/Laplacian input"},
      {"deficit in row 1",
       2,
       {{0, 0, 1}, {0, 1, -1}, {1, 0, -1}, {1, 1, 0.5}},
       NotDiagonallyDominant{1},
       "row 1 is not diagonally dominant; morvane requires SDDM/Laplacian input"},
      {"magnitude overflows",
       2,
       {{0, 0, 1.7e308}, {0, 1, -1.7e308}, {1, 0, -1.7e308}, {1, 1, 1.7e308}},
       NonFiniteRowSum{0},
       "row 0 sums to a non-finite diagonal or off-diagonal magnitude; morvane requires "
       "SDDM/Laplacian input"},
      // Canonical input: the pass reports the positive entry of row 0 before it reaches the
      // NaN stored in row 2.
      {"canonical: earlier check wins over a later NaN",
       3,
       {{0, 0, 1}, {0, 1, 1}, {1, 0, 1}, {1, 1, 1}, {2, 2, kNaN}},
       PositiveOffDiagonal{0, 1},
       ""},
      // Rewritten input: every value is scanned first, lowest position wins.
      {"rewritten: NaN first",
       3,
       {{0, 1, 1}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {2, 2, kNaN}},
       NonFiniteValue{4},
       "matrix value at CSR position 4 is not finite"},
      {"canonical: infinite upper entry at its position",
       2,
       {{0, 0, 1}, {0, 1, -kInf}, {1, 0, -1}, {1, 1, 1}},
       NonFiniteValue{1},
       ""},
      // A non-finite diagonal is met by claim(i, i).
      {"canonical: NaN diagonal met by claim", 2, {{0, 0, 1}, {1, 1, kNaN}}, NonFiniteValue{1}, ""},
      // A non-finite mirror is met by claim(j, i) while row 0 is processed.
      {"canonical: infinite mirror met by claim",
       2,
       {{0, 0, 1}, {0, 1, -1}, {1, 0, -kInf}, {1, 1, 1}},
       NonFiniteValue{2},
       ""},
      {"merged duplicates overflow",
       2,
       {{0, 1, -1e308}, {0, 0, 1}, {0, 1, -1e308}, {1, 1, 1}},
       NonFiniteRowSum{0},
       ""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const OwnedCsr m = from_triplets(c.n, c.triplets);
    const auto result = ingest_owned(m);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected) << to_message(result.error());
    if (*c.text) {
      EXPECT_EQ(to_message(result.error()), c.text);
    }
  }
}

// Everything ingestion produces, in one comparable record.
struct Summary {
  std::vector<f64> diagonal;
  std::optional<std::vector<f64>> excess;
  u64 grounded_count;
  u64 n_total;
  std::optional<std::vector<u32>> vertices;
  std::optional<std::vector<u32>> ends;
  std::vector<u32> row_ptrs;
  std::vector<u32> col_indices;
  std::vector<f64> values;
  bool operator==(const Summary&) const = default;
};

Summary summarize(const Ingestion& ing) {
  const CsrRef a = ing.arrays();
  Summary s{ing.diagonal,
            ing.excess,
            ing.grounded_count,
            ing.n_total,
            std::nullopt,
            std::nullopt,
            {a.row_ptrs.begin(), a.row_ptrs.end()},
            {a.col_indices.begin(), a.col_indices.end()},
            {a.values.begin(), a.values.end()}};
  if (ing.layout) {
    s.vertices = ing.layout->vertices;
    s.ends = ing.layout->ends;
  }
  return s;
}

TEST(IngestTest, RewrittenMatchesCanonical) {
  // Two components, one grounded through row 0's excess. The shuffled form reverses every
  // row and splits (0, 1) = -2 into -1.5 and -0.5 stored apart.
  const OwnedCsr canonical = from_triplets(5, {{0, 0, 3},
                                               {0, 1, -2},
                                               {1, 0, -2},
                                               {1, 1, 2},
                                               {2, 2, 1},
                                               {2, 4, -1},
                                               {3, 3, 0},
                                               {4, 2, -1},
                                               {4, 4, 1}});
  const OwnedCsr shuffled = from_triplets(5, {{0, 1, -1.5},
                                              {0, 0, 3},
                                              {0, 1, -0.5},
                                              {1, 1, 2},
                                              {1, 0, -2},
                                              {2, 4, -1},
                                              {2, 2, 1},
                                              {3, 3, 0},
                                              {4, 4, 1},
                                              {4, 2, -1}});
  const auto a = ingest_owned(canonical);
  const auto b = ingest_owned(shuffled);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(a->canonical.has_value());
  EXPECT_TRUE(b->canonical.has_value());
  // The canonical path reads the caller's arrays in place.
  EXPECT_EQ(a->arrays().values.data(), canonical.values.data());
  EXPECT_EQ(summarize(*a), summarize(*b));

  const Summary s = summarize(*a);
  EXPECT_EQ(s.diagonal, (std::vector<f64>{3, 2, 1, 0, 1, 1}));
  EXPECT_EQ(s.excess, (std::vector<f64>{1, 0, 0, 0, 0}));
  EXPECT_EQ(s.grounded_count, 1u);
  EXPECT_EQ(s.n_total, 6u);
  EXPECT_EQ(s.vertices, (std::vector<u32>{0, 1, 5, 2, 4, 3}));
  EXPECT_EQ(s.ends, (std::vector<u32>{3, 5, 6}));
}

TEST(IngestTest, RewriteKeepsZerosAndSortsStably) {
  // Unsorted but duplicate-free rows are rewritten too; explicit zeros stay.
  const OwnedCsr m = from_triplets(2, {{0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {1, 0, 0}});
  const auto ing = ingest_owned(m);
  ASSERT_TRUE(ing.has_value());
  ASSERT_TRUE(ing->canonical.has_value());
  EXPECT_EQ(ing->canonical->row_ptrs, (std::vector<u32>{0, 2, 4}));
  EXPECT_EQ(ing->canonical->col_indices, (std::vector<u32>{0, 1, 0, 1}));
  EXPECT_EQ(ing->canonical->values, (std::vector<f64>{1, 0, 0, 1}));
}

TEST(IngestTest, DuplicatesMergeIntoASymmetricPair) {
  // (0, 1) twice with -1 and (1, 0) once with -2.
  const OwnedCsr m = from_triplets(2, {{0, 0, 2}, {0, 1, -1}, {0, 1, -1}, {1, 0, -2}, {1, 1, 2}});
  const auto ing = ingest_owned(m);
  ASSERT_TRUE(ing.has_value());
  EXPECT_EQ(ing->canonical->values, (std::vector<f64>{2, -2, -2, 2}));
  EXPECT_FALSE(ing->excess.has_value());
}

TEST(IngestTest, SymmetryToleranceBoundary) {
  // |a - m| against 2^-49 max(|a|, |m|): 8 units of 2^-52 pass, 9 do not.
  struct Case {
    f64 lower;
    bool accepted;
  };
  const Case cases[] = {
      {-1.000000000000001, true}, {-(1 + 8 * 0x1p-52), true}, {-(1 + 9 * 0x1p-52), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lower);
    const OwnedCsr m = from_triplets(2, {{0, 0, 2}, {0, 1, -1}, {1, 0, c.lower}, {1, 1, 2}});
    const auto ing = ingest_owned(m);
    EXPECT_EQ(ing.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(ing.error(), MorvaneError(NotSymmetric{0, 1}));
    }
  }
}

TEST(IngestTest, MirrorValueEntersItsOwnRow) {
  // Each row accumulates its own stored value: vertex 1's excess uses -1.000000000000001.
  const f64 lower = -1.000000000000001;
  const OwnedCsr m = from_triplets(2, {{0, 0, 1}, {0, 1, -1}, {1, 0, lower}, {1, 1, 5}});
  const auto ing = ingest_owned(m);
  ASSERT_TRUE(ing.has_value());
  ASSERT_TRUE(ing->excess.has_value());
  EXPECT_EQ((*ing->excess)[0], 0.0);
  EXPECT_EQ((*ing->excess)[1], 5 + lower);
}

TEST(IngestTest, DominanceToleranceBoundary) {
  // Row 0 stores two entries, so tol = M * 2^-52 * 2 with M = |d| + |s|. The values below
  // make M exactly 2 and |e| exactly 2^-50 = tol.
  struct Case {
    const char* name;
    f64 weight;
    f64 diagonal;
    bool accepted;
    bool grounded;
  };
  const Case cases[] = {
      {"excess equal to tol counts as zero", 1 - 0x1p-51, 1 + 0x1p-51, true, false},
      {"excess just above tol", 1 - 0x1p-51, 1 + 0x1p-50, true, true},
      {"deficit equal to tol is accepted", 1 + 0x1p-51, 1 - 0x1p-51, true, false},
      {"deficit just above tol", 1 + 0x1p-51, 1 - 0x1p-50, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OwnedCsr m = from_triplets(
        2, {{0, 0, c.diagonal}, {0, 1, -c.weight}, {1, 0, -c.weight}, {1, 1, c.weight}});
    const auto ing = ingest_owned(m);
    ASSERT_EQ(ing.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(ing.error(), MorvaneError(NotDiagonallyDominant{0}));
      continue;
    }
    EXPECT_EQ(ing->excess.has_value(), c.grounded);
    EXPECT_EQ(ing->n_total, c.grounded ? 3u : 2u);
  }
}

TEST(IngestTest, DominanceCountsExplicitZerosAndDuplicates) {
  // The same deficit of 2^-50 passes once the row stores four entries (tol doubles).
  const f64 w = 1 + 0x1p-51;
  const f64 d = 1 - 0x1p-50;
  const OwnedCsr two = from_triplets(2, {{0, 0, d}, {0, 1, -w}, {1, 0, -w}, {1, 1, w}});
  EXPECT_FALSE(ingest_owned(two).has_value());
  const OwnedCsr four = from_triplets(
      2, {{0, 0, d}, {0, 1, -w / 2}, {0, 1, -w / 2}, {0, 0, 0}, {1, 0, -w}, {1, 1, w}});
  EXPECT_TRUE(ingest_owned(four).has_value());
}

struct LayoutCase {
  const char* name;
  u32 n;
  std::vector<Triplet> triplets;
  u64 n_total;
  std::optional<std::vector<u32>> vertices;
  std::optional<std::vector<u32>> ends;
};

TEST(IngestTest, GroundVertexAndBlocks) {
  const LayoutCase cases[] = {
      {"empty matrix", 0, {}, 0, std::nullopt, std::nullopt},
      {"connected Laplacian",
       3,
       {{0, 0, 1}, {0, 1, -1}, {1, 0, -1}, {1, 1, 2}, {1, 2, -1}, {2, 1, -1}, {2, 2, 1}},
       3,
       std::nullopt,
       std::nullopt},
      {"diagonal matrix: one block through the ground",
       3,
       {{0, 0, 1}, {1, 1, 2}, {2, 2, 3}},
       4,
       std::nullopt,
       std::nullopt},
      {"components {0, 2} and {1}",
       3,
       {{0, 0, 1}, {0, 2, -1}, {2, 0, -1}, {2, 2, 1}},
       3,
       std::vector<u32>{0, 2, 1},
       std::vector<u32>{2, 3}},
      {"blocks {0, 1, 2} and {3, 4} in identity order",
       5,
       {{0, 1, -1},
        {0, 0, 1},
        {1, 0, -1},
        {1, 2, -1},
        {1, 1, 2},
        {2, 1, -1},
        {2, 2, 1},
        {3, 4, -1},
        {3, 3, 1},
        {4, 3, -1},
        {4, 4, 1}},
       5,
       std::vector<u32>{0, 1, 2, 3, 4},
       std::vector<u32>{3, 5}},
      // Vertex 0 has excess; vertex 1 is an empty row; {2, 3} is a Laplacian component.
      {"grounded component beside Laplacian ones",
       4,
       {{0, 0, 2}, {2, 2, 1}, {2, 3, -1}, {3, 2, -1}, {3, 3, 1}},
       5,
       std::vector<u32>{0, 4, 1, 2, 3},
       std::vector<u32>{2, 3, 5}},
      // Explicit zeros join nothing; a zero diagonal has zero excess.
      {"explicit zeros leave singletons",
       2,
       {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}},
       2,
       std::vector<u32>{0, 1},
       std::vector<u32>{1, 2}},
      // Excess merges otherwise separate components through the ground vertex.
      {"two grounded components merge",
       3,
       {{0, 0, 1}, {2, 2, 1}},
       4,
       std::vector<u32>{0, 2, 3, 1},
       std::vector<u32>{3, 4}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const OwnedCsr m = from_triplets(c.n, c.triplets);
    const auto ing = ingest_owned(m);
    ASSERT_TRUE(ing.has_value()) << to_message(ing.error());
    EXPECT_EQ(ing->n_total, c.n_total);
    EXPECT_EQ(ing->diagonal.size(), c.n_total);
    EXPECT_EQ(ing->excess.has_value(), c.n_total > c.n);
    ASSERT_EQ(ing->layout.has_value(), c.vertices.has_value());
    if (ing->layout) {
      EXPECT_EQ(ing->layout->vertices, *c.vertices);
      EXPECT_EQ(ing->layout->ends, *c.ends);
    }
  }
}

TEST(IngestTest, GroundDiagonalIsTotalExcess) {
  const OwnedCsr m = from_triplets(3, {{0, 0, 1.5}, {1, 1, 2.5}, {2, 2, 0}});
  const auto ing = ingest_owned(m);
  ASSERT_TRUE(ing.has_value());
  EXPECT_EQ(ing->grounded_count, 2u);
  EXPECT_EQ(ing->diagonal, (std::vector<f64>{1.5, 2.5, 0, 4}));
  EXPECT_EQ(*ing->excess, (std::vector<f64>{1.5, 2.5, 0}));
}

TEST(IngestTest, ThreadsAboveTheThresholdGiveTheSerialResult) {
  // A Dirichlet grid with enough entries for ingest to split it among two and three threads:
  // accepted; with a deficit in row 10; and with that deficit and a positive pair in rows
  // 30000 and 30001, which the serial pass's row pass meets before its dominance pass.
  const OwnedCsr grid = fixtures::dirichlet_grid(200, 2);
  ASSERT_GE(grid.nnz(), 3 * kRangedIngestionEntries);
  const auto set = [](OwnedCsr& m, u32 row, u32 col, f64 value) {
    for (u32 p = m.row_ptrs[row]; p < m.row_ptrs[row + 1]; ++p) {
      if (m.col_indices[p] == col) m.values[p] = value;
    }
  };
  OwnedCsr deficit = grid;
  set(deficit, 10, 10, 2.5);
  OwnedCsr both = deficit;
  set(both, 30000, 30001, 1.0);
  set(both, 30001, 30000, 1.0);
  const std::pair<const OwnedCsr*, std::optional<MorvaneError>> cases[] = {
      {&grid, std::nullopt},
      {&deficit, NotDiagonallyDominant{10}},
      {&both, PositiveOffDiagonal{30000, 30001}},
  };
  for (const auto& [m, expected] : cases) {
    const auto serial = ingest(m->view());
    ASSERT_EQ(serial.has_value(), !expected.has_value());
    if (expected) {
      EXPECT_EQ(serial.error(), *expected);
    }
    for (const u32 threads : {2u, 3u}) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(fixtures::ingestion_difference(serial, ingest(m->view(), threads)), "");
      // A system that refuses the first or the second worker leaves fewer threads for the
      // ranges, never another result.
      for (const u64 refused_at : {1u, 2u}) {
        const fixtures::RefusedThreads refused(refused_at);
        EXPECT_EQ(fixtures::ingestion_difference(serial, ingest(m->view(), threads)), "");
      }
    }
  }
}

TEST(IngestTest, TakeBlockDiagonal) {
  const OwnedCsr m = from_triplets(3, {{0, 0, 1}, {1, 1, 2}, {2, 2, 3}});
  auto ing = ingest_owned(m);
  ASSERT_TRUE(ing.has_value());
  const std::vector<u32> block{1, 3};
  EXPECT_EQ(ing->take_block_diagonal(block), (std::vector<f64>{2, 6}));
  const std::vector<u32> outside{4};
  EXPECT_THROW(ing->take_block_diagonal(outside), InternalError);
  EXPECT_EQ(ing->take_block_diagonal(std::nullopt), (std::vector<f64>{1, 2, 3, 6}));
  EXPECT_TRUE(ing->diagonal.empty());
}

}  // namespace
}  // namespace morvane::detail
