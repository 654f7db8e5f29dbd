// The factor of a partitioned matrix: the interface of a labelling, bits independent of the
// thread count, a symmetric positive (semi)definite preconditioner, and conjugate gradient
// converging with it on grids, random graphs, singular and disconnected matrices.
#include "partitioned/partitioned_factor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/problems.hpp"
#include "fixtures/refused_threads.hpp"
#include "fixtures/vector_isas.hpp"

namespace morvane::detail {
namespace {

using fixtures::OwnedCsr;
using fixtures::random_vector;

bool same_bits(std::span<const f64> a, std::span<const f64> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 8 * a.size()) == 0);
}

// Contiguous ranges of rows: on a grid numbered row by row, horizontal stripes.
std::vector<u32> stripes(u32 n, u32 parts) {
  std::vector<u32> labels(n);
  for (u32 v = 0; v < n; ++v)
    labels[v] = static_cast<u32>(u64{v} * parts / n);
  return labels;
}

// Labels that interleave: no part is contiguous, so almost every vertex touches another part.
std::vector<u32> scattered(u32 n, u32 parts) {
  std::vector<u32> labels(n);
  for (u32 v = 0; v < n; ++v)
    labels[v] = (v * 7 + v / 3) % parts;
  return labels;
}

struct Case {
  std::string name;
  OwnedCsr matrix;
  std::vector<u32> labels;
  u32 parts;
  u64 repartition_rows = kRepartitionRows;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  const OwnedCsr grid = fixtures::grid2d(30, 30, true);
  const OwnedCsr laplacian = fixtures::grid2d(24, 20, false);
  const OwnedCsr cube = fixtures::grid3d(8, 8, 8, true);
  const OwnedCsr regular = fixtures::random_regular(400, 8, 5);
  const OwnedCsr weighted = fixtures::random_weighted(300, 600, 4.0, 1.0, 2);
  const OwnedCsr mixed = fixtures::grid_and_ring(10);
  out.push_back({"grid2d, 2 stripes", grid, stripes(grid.n, 2), 2});
  out.push_back({"grid2d, 7 stripes", grid, stripes(grid.n, 7), 7});
  out.push_back({"grid2d, 1 part", grid, stripes(grid.n, 1), 1});
  out.push_back({"grid2d, scattered", grid, scattered(grid.n, 5), 5});
  out.push_back({"singular grid2d, 4 stripes", laplacian, stripes(laplacian.n, 4), 4});
  out.push_back({"grid3d, 3 stripes", cube, stripes(cube.n, 3), 3});
  out.push_back({"random regular, 4 stripes", regular, stripes(regular.n, 4), 4});
  out.push_back({"random weighted, 3 stripes", weighted, stripes(weighted.n, 3), 3});
  out.push_back({"grid and ring, 2 stripes", mixed, stripes(mixed.n, 2), 2});
  // Each component in a part of its own: no interface at all.
  std::vector<u32> by_component(mixed.n);
  for (u32 v = 0; v < mixed.n; ++v)
    by_component[v] = v % 2;
  out.push_back({"grid and ring, a part each", mixed, by_component, 2});
  // More parts than some labels use: empty parts.
  out.push_back({"grid2d, empty parts", grid, stripes(grid.n, 3), 6});
  // The interface partitioned again, down to one group, whatever its size.
  out.push_back({"grid2d, 7 stripes, repartitioned", grid, stripes(grid.n, 7), 7, 1});
  out.push_back({"grid2d, scattered, repartitioned", grid, scattered(grid.n, 5), 5, 1});
  out.push_back({"singular grid2d, 4 stripes, repartitioned", laplacian, stripes(laplacian.n, 4), 4, 1});
  out.push_back({"grid3d, 8 stripes, repartitioned", cube, stripes(cube.n, 8), 8, 1});
  out.push_back({"random regular, 4 stripes, repartitioned", regular, stripes(regular.n, 4), 4, 1});
  out.push_back({"grid and ring, 5 stripes, repartitioned", mixed, stripes(mixed.n, 5), 5, 1});
  out.push_back({"grid2d, empty parts, repartitioned", grid, stripes(grid.n, 3), 6, 1});
  return out;
}

FactorConfig config_of(u64 seed, std::optional<u32> split = std::nullopt) {
  FactorConfig config;
  config.seed = seed;
  config.split = split;
  return config;
}

PartitionedFactor make(const Case& c, u32 threads, const FactorConfig& config = config_of(3)) {
  auto f = factorize_partitioned(c.matrix.view(), config, c.labels, c.parts, FactorizeOptions{threads},
                                 c.repartition_rows);
  EXPECT_TRUE(f.has_value());
  return f ? std::move(*f) : PartitionedFactor();
}

TEST(PartitionedFactorTest, InterfaceIsOneSideOfEveryCutEdge) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const CsrRef a = c.matrix.view();
    const std::vector<unsigned char> on = interface_of(a, c.labels);
    for (u32 i = 0; i < a.n; ++i) {
      bool lower_neighbour = false;
      for (u32 p = a.row_begin(i); p < a.row_end(i); ++p) {
        const u32 j = a.col_indices[p];
        if (j == i || a.values[p] == 0.0) continue;
        if (c.labels[j] != c.labels[i]) {
          EXPECT_TRUE(on[i] || on[j]) << i << " - " << j;
        }
        lower_neighbour = lower_neighbour || c.labels[j] < c.labels[i];
      }
      EXPECT_EQ(on[i] != 0, lower_neighbour) << i;
    }
  }
  // A 2 x 6 grid cut down the middle into columns 0-2 and 3-5: the separator is column 3.
  const OwnedCsr g = fixtures::grid2d(6, 2, false);
  const std::vector<u32> halves = {0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1};
  const std::vector<unsigned char> on = interface_of(g.view(), halves);
  EXPECT_EQ(on, (std::vector<unsigned char>{0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0}));
}

// The factor and its application: the same bits on 1, 2 and 3 threads.
TEST(PartitionedFactorTest, BitsDoNotDependOnThreads) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<f64> b = random_vector(c.matrix.n, 9);
    std::vector<f64> reference;
    PartitionedFactor first = make(c, 1);
    for (const u32 threads : {1u, 2u, 3u}) {
      SCOPED_TRACE(threads);
      const PartitionedFactor f = make(c, threads);
      ASSERT_EQ(f.parts().size(), first.parts().size());
      for (u64 k = 0; k < f.parts().size(); ++k) {
        const auto& x = f.parts()[k];
        const auto& y = first.parts()[k];
        EXPECT_EQ(x.rows, y.rows);
        EXPECT_EQ(x.targets, y.targets);
        EXPECT_TRUE(same_bits(x.fractions, y.fractions));
        EXPECT_TRUE(same_bits(x.scales, y.scales));
      }
      EXPECT_EQ(Factorization(f.interface_factor(), std::nullopt).serialize(),
                Factorization(first.interface_factor(), std::nullopt).serialize());
      EXPECT_EQ(f.levels(), first.levels());
      EXPECT_EQ(f.step_count(), first.step_count());
      EXPECT_EQ(f.entry_count(), first.entry_count());
      std::vector<f64> z(c.matrix.n);
      ASSERT_TRUE(f.apply(b, z, threads).has_value());
      if (reference.empty()) reference = z;
      EXPECT_TRUE(same_bits(z, reference));
    }
  }
}

// Three threads asked for, the k-th refused by the system, while the factor is made and while
// it is applied: the parts run on the threads that started, with the same bits.
TEST(PartitionedFactorTest, RefusedThreadsChangeNoBit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const u64 k = 3;
    const std::vector<f64> b = random_vector(c.matrix.n * k, 9);
    const PartitionedFactor reference = make(c, 1);
    std::vector<f64> expected(c.matrix.n * k);
    ASSERT_TRUE(reference.apply_block(b, expected, k, 1).has_value());
    for (u64 refused_at = 1; refused_at <= 3; ++refused_at) {
      SCOPED_TRACE(refused_at);
      std::optional<PartitionedFactor> f;
      {
        const fixtures::RefusedThreads refused(refused_at);
        f.emplace(make(c, 3));
      }
      EXPECT_EQ(Factorization(StreamedFactor(f->interface_factor()), std::nullopt).serialize(),
                Factorization(StreamedFactor(reference.interface_factor()), std::nullopt).serialize());
      for (u64 p = 0; p < f->parts().size(); ++p) {
        EXPECT_EQ(f->parts()[p].targets, reference.parts()[p].targets);
        EXPECT_TRUE(same_bits(f->parts()[p].scales, reference.parts()[p].scales));
        EXPECT_TRUE(same_bits(f->parts()[p].fractions, reference.parts()[p].fractions));
      }
      const fixtures::RefusedThreads refused(refused_at);
      std::vector<f64> z(c.matrix.n * k);
      ASSERT_TRUE(f->apply_block(b, z, k, 3).has_value());
      EXPECT_TRUE(same_bits(z, expected));
    }
  }
}

// The byte image reads back every factor of every case, single and split edges, as the
// same operator: its checks hold for whatever the factorization makes.
TEST(PartitionedFactorTest, ByteImageReadsBackEveryFactor) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    for (const std::optional<u32> split : {std::optional<u32>(), std::optional<u32>(2)}) {
      SCOPED_TRACE(split ? "split 2" : "single edges");
      const Factorization f(make(c, 2, config_of(3, split)), std::nullopt);
      const std::vector<unsigned char> image = f.serialize();
      const auto back = Factorization::deserialize(image);
      ASSERT_TRUE(back.has_value()) << to_message(back.error());
      EXPECT_EQ(back->serialize(), image);
      const std::vector<f64> b = random_vector(c.matrix.n, 6);
      std::vector<f64> z(c.matrix.n), z_back(c.matrix.n);
      Factorization::Workspace work, work_back;
      ASSERT_TRUE(f.apply(b, z, 1, 2, work).has_value());
      ASSERT_TRUE(back->apply(b, z_back, 1, 2, work_back).has_value());
      EXPECT_TRUE(same_bits(z_back, z));
    }
  }
}

// A negative scale in a part names that step's row; one in the interface factor, its row of
// the matrix (through the interface rows). The row example cut so that rows 0, 1 and 3 form
// the interface around part 0's row 2 cancels in the interface's elimination; for a part's
// step, a grid's factor is rebuilt with the first scale of part 1 negated.
TEST(PartitionedFactorTest, IndefiniteNamesTheNegativePivotsRow) {
  const OwnedCsr row = fixtures::cancelled_row(false);
  const std::vector<u32> around = {1, 1, 0, 1};
  FactorConfig approximate = config_of(0);
  approximate.backend = BackendChoice::approximate();
  auto cut = factorize_partitioned(row.view(), approximate, around, 2);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->interface_rows().size(), 3u);
  EXPECT_EQ(cut->indefinite(), (IndefiniteFactor{3, false}));

  const std::vector<Case> all = cases();
  const Case& grid = all.front();
  const PartitionedFactor f = make(grid, 1);
  EXPECT_EQ(f.indefinite(), std::nullopt);
  std::vector<PartitionedFactor::Part> parts(f.parts().begin(), f.parts().end());
  ASSERT_GT(parts[1].steps, 0u);
  parts[1].scales[0] = -parts[1].scales[0];
  const PartitionedFactor negated(
      f.matrix_dim(), std::move(parts), std::vector<u32>(f.interface_rows().begin(), f.interface_rows().end()),
      f.interface(), std::vector<u32>(f.singular_rows().begin(), f.singular_rows().end()),
      std::vector<u64>(f.singular_ends().begin(), f.singular_ends().end()));
  EXPECT_EQ(negated.indefinite(), (IndefiniteFactor{f.parts()[1].rows[0], false}));
}

// Z is symmetric, and positive on every vector with zero mean on the singular components: the
// properties conjugate gradient relies on. Symmetry up to the rounding of two sums of n terms.
TEST(PartitionedFactorTest, ApplicationIsSymmetricAndPositive) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const PartitionedFactor f = make(c, 2);
    const u64 n = c.matrix.n;
    const std::vector<f64> x = random_vector(n, 1);
    const std::vector<f64> y = random_vector(n, 2);
    std::vector<f64> zx(n), zy(n);
    ASSERT_TRUE(f.apply(x, zx, 2).has_value());
    ASSERT_TRUE(f.apply(y, zy, 2).has_value());
    f64 xzy = 0.0, yzx = 0.0, xzx = 0.0, scale = 0.0;
    for (u64 i = 0; i < n; ++i) {
      xzy += x[i] * zy[i];
      yzx += y[i] * zx[i];
      xzx += x[i] * zx[i];
      scale += std::fabs(x[i] * zy[i]) + std::fabs(y[i] * zx[i]);
    }
    EXPECT_NEAR(xzy, yzx, 4 * n * 0x1p-52 * scale);
    EXPECT_GT(xzx, 0.0);
  }
}

// Conjugate gradient with the partitioned factor reaches 1e-8 on every case, within a few
// times the iterations of the ordinary factor (the orders differ, the quality should not).
TEST(PartitionedFactorTest, ConjugateGradientConverges) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const u64 n = c.matrix.n;
    const std::vector<f64> b = random_vector(n, 4);
    u64 iterations[2] = {0, 0};
    for (const u32 parts : {1u, c.parts}) {
      SolveOptions options;
      options.threads = 2;
      if (parts >= 2) {
        options.plan = [&] { return FactorPlan{{}, c.labels, parts, c.repartition_rows}; };
      }
      std::vector<f64> x(n, 0.0);
      auto outcome = solve(c.matrix.view(), config_of(3), b, x, 1, Method::Factor, options);
      ASSERT_TRUE(outcome.has_value());
      ASSERT_TRUE(outcome->factor.has_value());
      EXPECT_EQ(outcome->factor->partitioned() != nullptr, parts >= 2);
      EXPECT_TRUE(outcome->columns[0].converged);
      EXPECT_LE(outcome->columns[0].residual, 1e-8);
      iterations[parts >= 2 ? 1 : 0] = outcome->columns[0].iterations;
    }
    EXPECT_LE(iterations[1], 3 * iterations[0] + 5) << iterations[0] << " vs " << iterations[1];
  }
}

// The factor of every case, of double and of single precision: its bits do not depend on the
// threads, and every column of a block comes out as that column applied alone (groups of 8, 4,
// 2 and 1 columns, which k = 15 all takes), under every vector instruction set the machine runs.
TEST(PartitionedFactorTest, BlockedColumnsEqualColumnsAloneAtEveryPrecision) {
  for (const Case& c : cases()) {
    for (const VectorIsa isa : fixtures::machine_vector_isas()) {
      const fixtures::VectorIsaLimit limit(isa);
      for (const Precision precision : {Precision::Double, Precision::Single}) {
        SCOPED_TRACE(c.name + (precision == Precision::Single ? ", single, " : ", double, ") +
                     fixtures::isa_name(isa));
        PartitionedFactor f = make(c, 1);
        if (precision == Precision::Single) {
          ASSERT_TRUE(f.fits_single());
          f.make_single();
        }
        ASSERT_EQ(f.precision(), precision);
        const u64 n = c.matrix.n;
        const u64 k = 15;
        const std::vector<f64> b = random_vector(n * k, 12);
        std::vector<f64> alone(n * k);
        std::vector<f64> column(n), z(n);
        for (u64 j = 0; j < k; ++j) {
          for (u64 i = 0; i < n; ++i)
            column[i] = b[i * k + j];
          ASSERT_TRUE(f.apply(column, z, 1).has_value());
          for (u64 i = 0; i < n; ++i)
            alone[i * k + j] = z[i];
        }
        for (const u32 threads : {1u, 2u, 3u}) {
          SCOPED_TRACE(threads);
          std::vector<f64> blocked(n * k);
          ASSERT_TRUE(f.apply_block(b, blocked, k, threads).has_value());
          EXPECT_TRUE(same_bits(blocked, alone));
          for (u64 i = 0; i < n; ++i)
            column[i] = b[i * k];
          ASSERT_TRUE(f.apply(column, z, threads).has_value());
          for (u64 i = 0; i < n; ++i)
            column[i] = alone[i * k];
          EXPECT_TRUE(same_bits(z, column));
        }
      }
    }
  }
}

// Conjugate gradient with the single-precision factor, ordinary and partitioned, ends as with
// the double factor on every case (grounded, singular, disconnected, weights over four
// decades) at 1e-8 and 1e-12: converged where that converges, within one iteration of it;
// its values are rounded once, to a relative 2^-24, far below what the approximation itself
// leaves. (The weights over four decades stop short of 1e-12 in f64 arithmetic, at about 2e-12,
// with either factor.)
TEST(PartitionedFactorTest, SingleFactorConvergesAsTheDoubleOne) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const u64 n = c.matrix.n;
    const std::vector<f64> b = random_vector(n, 4);
    for (const u32 parts : {1u, c.parts}) {
      for (const f64 rtol : {1e-8, 1e-12}) {
        SCOPED_TRACE(std::to_string(parts) + " parts, rtol " + std::to_string(rtol));
        std::vector<ColumnOutcome> ends;
        for (const Precision precision : {Precision::Double, Precision::Single}) {
          SolveOptions options;
          options.threads = 2;
          options.rtol = rtol;
          options.plan = [&] {
            FactorPlan plan{{}, parts >= 2 ? c.labels : std::vector<u32>{}, parts, c.repartition_rows};
            plan.precision = precision;
            return plan;
          };
          std::vector<f64> x(n, 0.0);
          auto outcome = solve(c.matrix.view(), config_of(3), b, x, 1, Method::Factor, options);
          ASSERT_TRUE(outcome.has_value());
          ASSERT_TRUE(outcome->factor.has_value());
          EXPECT_EQ(outcome->factor->precision(), precision);
          ends.push_back(outcome->columns[0]);
        }
        const ColumnOutcome& wide = ends[0];
        const ColumnOutcome& narrow = ends[1];
        EXPECT_EQ(narrow.converged, wide.converged);
        if (rtol == 1e-8 || c.name.find("weighted") == std::string::npos) {
          EXPECT_TRUE(narrow.converged);
          EXPECT_LE(narrow.residual, rtol);
          EXPECT_LE(narrow.iterations, wide.iterations + 1) << wide.iterations << " vs " << narrow.iterations;
          EXPECT_GE(narrow.iterations + 1, wide.iterations) << wide.iterations << " vs " << narrow.iterations;
        } else {
          EXPECT_LE(narrow.residual, 2 * wide.residual);
        }
      }
    }
  }
}

// Parts paired by the interface edges they share: the most first, the lowest label among
// equals, a part whose neighbours are taken (or that has none) alone; groups numbered by their
// lowest part.
TEST(PartitionedFactorTest, PartsPairByTheEdgesTheyShare) {
  struct PairCase {
    std::string name;
    std::vector<u32> labels;  // of the interface rows
    std::vector<std::pair<u32, u32>> edges;
    u32 parts;
    std::vector<u32> groups;
  };
  const std::vector<PairCase> table = {
      {"a chain", {0, 1, 2, 3}, {{0, 1}, {1, 2}, {2, 3}}, 4, {0, 0, 1, 1}},
      {"the heavier neighbour", {0, 1, 2, 2}, {{0, 1}, {0, 2}, {0, 3}}, 3, {0, 1, 0}},
      {"the lower of equals", {0, 1, 2}, {{0, 1}, {0, 2}}, 3, {0, 0, 1}},
      {"neighbours taken", {0, 1, 2}, {{0, 1}, {1, 2}}, 3, {0, 0, 1}},
      {"no neighbours", {0, 1, 2}, {}, 3, {0, 1, 2}},
      {"edges within a part", {0, 0, 1}, {{0, 1}}, 2, {0, 1}},
      {"a later part pairs back", {2, 0, 1}, {{0, 1}, {0, 2}}, 3, {0, 1, 0}},
      {"parts without rows join group 0", {1, 2, 3}, {{0, 1}, {1, 2}}, 5, {0, 0, 0, 1, 0}},
      {"no rows at all", {}, {}, 3, {0, 0, 0}},
  };
  for (const PairCase& c : table) {
    SCOPED_TRACE(c.name);
    std::vector<InterfaceEdge> edges;
    for (const auto& [a, b] : c.edges)
      edges.push_back(InterfaceEdge{a, b, 1.0});
    const auto [groups, count] = pair_parts(c.labels, edges, c.parts);
    EXPECT_EQ(groups, c.groups);
    EXPECT_EQ(count, *std::max_element(c.groups.begin(), c.groups.end()) + 1);
  }
}

// Stripes of a grid pair with their neighbours, so the interface shrinks level after level.
// 8 stripes of 5 grid rows: the interface is the first grid row of stripes 1 to 7; stripes 1-2,
// 3-4, 5-6 and 7 pair up, so the next interface lies on the rows of stripes 3, 5 and 7 (those
// the sampled Schur complement joins to the group below). Below repartition_rows an interface
// is factored whole.
TEST(PartitionedFactorTest, InterfaceIsPartitionedLevelAfterLevel) {
  const OwnedCsr grid = fixtures::grid2d(40, 40, true);
  const std::vector<u32> labels = stripes(grid.n, 8);
  for (const u64 rows : {1u, 100u, 1000u}) {
    SCOPED_TRACE(rows);
    auto f = factorize_partitioned(grid.view(), config_of(3), labels, 8, FactorizeOptions{2}, rows);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->interface_rows().size(), 7u * 40u);
    if (rows > 7 * 40) {
      EXPECT_EQ(f->levels(), 1u);
      EXPECT_EQ(f->interface_parts(), nullptr);
      continue;
    }
    ASSERT_NE(f->interface_parts(), nullptr);
    EXPECT_EQ(f->interface_factor().matrix_dim(), 0u);
    const PartitionedFactor& inner = *f->interface_parts();
    EXPECT_EQ(inner.matrix_dim(), 7u * 40u);
    EXPECT_EQ(inner.parts().size(), 4u);
    EXPECT_GT(inner.interface_rows().size(), 0u);
    for (const u32 i : inner.interface_rows()) {
      const u32 stripe = labels[f->interface_rows()[i]];
      EXPECT_TRUE(stripe == 3 || stripe == 5 || stripe == 7) << stripe;
    }
    // 8 parts, then 4 and 2 groups, whose interface is factored whole; with 100 rows the
    // second interface is too small to partition again.
    EXPECT_EQ(f->levels(), rows == 1 ? 3u : 2u);
    // Every row is a step somewhere (the grounded grid's root is the ground vertex).
    EXPECT_EQ(f->step_count(), grid.n);
  }
}

// Split edges and the dense path on a small interface take the same route.
TEST(PartitionedFactorTest, SplitEdgesConverge) {
  const OwnedCsr grid = fixtures::grid2d(20, 20, true);
  const std::vector<u32> labels = stripes(grid.n, 3);
  const std::vector<f64> b = random_vector(grid.n, 4);
  SolveOptions options;
  options.plan = [&] { return FactorPlan{{}, labels, 3}; };
  std::vector<f64> x(grid.n, 0.0);
  auto outcome = solve(grid.view(), config_of(1, 3), b, x, 1, Method::Factor, options);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->columns[0].converged);
}

// Refusals come from the ingestion, as for the ordinary factor.
TEST(PartitionedFactorTest, InvalidMatrixIsAnError) {
  const OwnedCsr bad = fixtures::from_triplets(2, {{0, 0, 1.0}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 1.0}});
  const std::vector<u32> labels = {0, 1};
  const auto f = factorize_partitioned(bad.view(), config_of(0), labels, 2);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(std::holds_alternative<morvane_error::PositiveOffDiagonal>(f.error()));
}

TEST(PartitionedFactorTest, EmptyAndTinyMatrices) {
  for (u32 n : {0u, 1u, 2u}) {
    SCOPED_TRACE(n);
    std::vector<std::tuple<u32, u32, f64>> edges;
    if (n == 2) edges.emplace_back(0, 1, 1.0);
    const OwnedCsr m = fixtures::laplacian(n, edges, std::vector<f64>(n, 1.0));
    const std::vector<u32> labels = stripes(n, 2);
    auto f = factorize_partitioned(m.view(), config_of(0), labels, 2);
    ASSERT_TRUE(f.has_value());
    std::vector<f64> b(n, 1.0), z(n, 0.0);
    ASSERT_TRUE(f->apply(b, z).has_value());
    // Exact on these: one vertex with excess 1, or two joined by 1 with excess 1 each.
    for (u32 i = 0; i < n; ++i)
      EXPECT_NEAR(z[i], 1.0, 1e-15);
  }
}

}  // namespace
}  // namespace morvane::detail
