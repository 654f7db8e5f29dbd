#include "eliminate/block_factorizer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "fixtures/elimination.hpp"
#include "fixtures/problems.hpp"

namespace morvane::detail {
namespace {

using fixtures::approximate_config;
using fixtures::bits;
using fixtures::from_triplets;
using fixtures::NamedMatrix;
using fixtures::OwnedCsr;

// Ingests m and factors every block in layout order with one factorizer.
template <class M>
std::vector<FactoredBlock> factor_blocks(const OwnedCsr& m, const FactorConfig& config) {
  auto ing = ingest(m.view());
  EXPECT_TRUE(ing.has_value());
  BlockFactorizer<M> factorizer(config);
  std::vector<FactoredBlock> out;
  auto keep = [&](BlockResult r) {
    EXPECT_TRUE(r.has_value());
    out.push_back(std::move(*r));
  };
  walk_blocks(ing->layout, ing->n_total, [&](const BlockView& view) {
    keep(factorizer.factor(*ing, view));
    return true;
  });
  return out;
}

const ApproximateBlock& approx(const FactoredBlock& b) {
  return std::get<ApproximateBlock>(b.block.kind);
}

void expect_same_bits(const FactoredBlock& a, const FactoredBlock& b) {
  const EliminationSequence& x = approx(a).sequence;
  const EliminationSequence& y = approx(b).sequence;
  ASSERT_EQ(x.steps.size(), y.steps.size());
  for (u64 i = 0; i < x.steps.size(); ++i) {
    ASSERT_EQ(x.steps[i].pivot, y.steps[i].pivot) << i;
    ASSERT_EQ(x.steps[i].end, y.steps[i].end) << i;
    ASSERT_EQ(std::bit_cast<u64>(x.steps[i].scale), std::bit_cast<u64>(y.steps[i].scale)) << i;
  }
  EXPECT_EQ(x.targets, y.targets);
  EXPECT_EQ(bits(x.fractions), bits(y.fractions));
  EXPECT_EQ(approx(a).root, approx(b).root);
}

// The structure every approximate block has: c - 1 steps, every vertex but the root a
// pivot exactly once, entries naming vertices eliminated later (or the root) at most once
// per step, and fractions summing to 1 up to the rounding of the remainder's subtraction.
void expect_well_formed(const FactoredBlock& fb) {
  const u64 c = fb.block.dim;
  const ApproximateBlock& a = approx(fb);
  const EliminationSequence& seq = a.sequence;
  ASSERT_EQ(seq.steps.size(), c - 1);
  ASSERT_LT(a.root, c);
  ASSERT_EQ(seq.targets.size(), seq.fractions.size());
  std::vector<u64> position(c, c);  // elimination position; the root comes last
  for (u64 i = 0; i < seq.steps.size(); ++i) {
    const u32 pivot = seq.steps[i].pivot;
    ASSERT_LT(pivot, c);
    ASSERT_EQ(position[pivot], c) << "vertex " << pivot << " eliminated twice";
    position[pivot] = i;
  }
  ASSERT_EQ(position[a.root], c) << "the root was eliminated";
  u32 begin = 0;
  for (const StepRecord& step : seq.steps) {
    ASSERT_GE(step.end, begin);
    ASSERT_LE(step.end, seq.targets.size());
    std::vector<bool> seen(c, false);
    f64 sum = 0.0;
    for (u32 p = begin; p < step.end; ++p) {
      const u32 t = seq.targets[p];
      ASSERT_LT(t, c);
      ASSERT_GT(position[t], position[step.pivot]) << "target eliminated before its pivot";
      ASSERT_FALSE(seen[t]) << "target twice in one step";
      seen[t] = true;
      sum += seq.fractions[p];
    }
    const u32 k = step.end - begin;
    if (k > 0) {
      EXPECT_NEAR(sum, 1.0, 4.0 * k * 0x1p-52);
    }
    EXPECT_TRUE(std::isfinite(step.scale));
    begin = step.end;
  }
  EXPECT_EQ(begin, seq.targets.size());
}

// Triangle 0-1-2 with weights w01 = 1, w02 = 1, w12 = 3. All degrees tie, so vertex 2 goes
// first: its star (0: 1, 1: 3) records fractions 1/4 and 3/4 with d = 9/4 and samples the
// edge 0-1 of weight 3/4 (the only later neighbour). Vertex 1 then sees 0 twice (1 + 3/4)
// and records one entry with d = 7/4; vertex 0 is the root. With split 2 the two draws each
// carry 3/8 and the copies cap leaves the same numbers.
TEST(BlockFactorizerTest, TriangleByHand) {
  const OwnedCsr m = fixtures::laplacian(3, {{0, 1, 1.0}, {0, 2, 1.0}, {1, 2, 3.0}});
  const std::vector<FactoredBlock> single = factor_blocks<Single>(m, approximate_config(0));
  const std::vector<FactoredBlock> multi = factor_blocks<Multi>(m, approximate_config(0, 2));
  for (const auto* blocks : {&single, &multi}) {
    ASSERT_EQ(blocks->size(), 1u);
    const FactoredBlock& b = blocks->front();
    EXPECT_EQ(b.block.dim, 3u);
    EXPECT_TRUE(b.block.singular);
    EXPECT_FALSE(b.fallback);
    const EliminationSequence& seq = approx(b).sequence;
    EXPECT_EQ(seq.steps,
              (std::vector<StepRecord>{{(1.0 / 2.25) * 0.75, 2, 2}, {1.0 / 1.75, 1, 3}}));
    EXPECT_EQ(seq.targets, (std::vector<u32>{0, 1, 0}));
    EXPECT_EQ(seq.fractions, (std::vector<f64>{0.25, 0.75, 1.0}));
    EXPECT_EQ(approx(b).root, 0u);
  }
}

std::vector<NamedMatrix> problems() {
  std::vector<NamedMatrix> out = fixtures::elimination_problems();
  // A hub joined to a ring of 60 vertices: long lists meet the dense merge.
  std::vector<std::tuple<u32, u32, f64>> edges;
  for (u32 v = 1; v <= 60; ++v) {
    edges.emplace_back(0, v, 0.5 + v % 7);
    edges.emplace_back(v, v % 60 + 1, 1.0);
  }
  out.push_back({"hub", fixtures::laplacian(61, edges)});
  return out;
}

template <class M>
void check_problems(std::optional<u32> split) {
  for (const NamedMatrix& p : problems()) {
    SCOPED_TRACE(p.name);
    const std::vector<FactoredBlock> a = factor_blocks<M>(p.matrix, approximate_config(5, split));
    const std::vector<FactoredBlock> b = factor_blocks<M>(p.matrix, approximate_config(5, split));
    ASSERT_EQ(a.size(), b.size());
    for (u64 i = 0; i < a.size(); ++i) {
      expect_well_formed(a[i]);
      expect_same_bits(a[i], b[i]);
    }
  }
}

TEST(BlockFactorizerTest, WholeBlocksAreWellFormedAndReproducibleSingle) {
  check_problems<Single>(std::nullopt);
}

TEST(BlockFactorizerTest, WholeBlocksAreWellFormedAndReproducibleMulti) {
  check_problems<Multi>(2);
  check_problems<Multi>(3);
}

TEST(BlockFactorizerTest, SeedChangesSampledEdgesButNotTheFirstColumn) {
  const OwnedCsr m = fixtures::grid2d(12, 10, true);
  const auto a = factor_blocks<Single>(m, approximate_config(0));
  const auto b = factor_blocks<Single>(m, approximate_config(1));
  const EliminationSequence& x = approx(a[0]).sequence;
  const EliminationSequence& y = approx(b[0]).sequence;
  // The first step depends on the matrix alone.
  EXPECT_EQ(x.steps[0], y.steps[0]);
  const u32 end = x.steps[0].end;
  EXPECT_EQ(std::vector<u32>(x.targets.begin(), x.targets.begin() + end),
            std::vector<u32>(y.targets.begin(), y.targets.begin() + end));
  EXPECT_EQ(bits(std::vector<f64>(x.fractions.begin(), x.fractions.begin() + end)),
            bits(std::vector<f64>(y.fractions.begin(), y.fractions.begin() + end)));
  // Later, different draws make different graphs.
  EXPECT_NE(x.targets, y.targets);
}

TEST(BlockFactorizerTest, BlockResultDependsOnlyOnSeedAndBlock) {
  // Components {0, 2, 4, ...} (a path, grounded) and {1, 3, 5, ...} (a ring): factoring the
  // second block with a fresh factorizer gives the bits it gets after the first block,
  // scratch reuse and generator state notwithstanding.
  std::vector<std::tuple<u32, u32, f64>> edges;
  const u32 n = 40;
  for (u32 v = 0; v + 2 < n; v += 2)
    edges.emplace_back(v, v + 2, 1.0 + v % 3);
  for (u32 v = 1; v + 2 < n; v += 2)
    edges.emplace_back(v, v + 2, 2.0);
  edges.emplace_back(1, n - 1, 0.5);
  for (u32 v = 1; v + 4 < n; v += 4)
    edges.emplace_back(v, v + 4, 0.25);
  const OwnedCsr m = fixtures::laplacian(n, edges, {1.0});
  const auto both = factor_blocks<Single>(m, approximate_config(9));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_FALSE(both[0].block.singular);  // holds the ground vertex (last of the block)
  EXPECT_TRUE(both[1].block.singular);
  EXPECT_EQ(both[0].block.dim, n / 2 + 1);
  EXPECT_EQ(both[1].block.dim, n / 2);

  auto ing = ingest(m.view());
  ASSERT_TRUE(ing && ing->layout);
  BlockWalk walk(*ing->layout, ing->n_total);
  walk.view(0);
  BlockFactorizer<Single> fresh(approximate_config(9));
  const BlockResult second = fresh.factor(*ing, walk.view(1));
  ASSERT_TRUE(second);
  expect_same_bits(both[1], *second);
}

TEST(BlockFactorizerTest, SingleVertexBlocksHaveNoSteps) {
  // Vertex 1 is isolated (zero diagonal): a block of its own, even under ExactBelow.
  const OwnedCsr m = from_triplets(3, {{0, 0, 1.0}, {0, 2, -1.0}, {2, 0, -1.0}, {2, 2, 1.0}});
  FactorConfig config;  // defaults: ExactBelow(24)
  for (const auto& blocks : {factor_blocks<Single>(m, approximate_config(0)),
                             factor_blocks<Multi>(m, approximate_config(0, 2))}) {
    ASSERT_EQ(blocks.size(), 2u);
    const FactoredBlock& one = blocks[1];
    EXPECT_EQ(one.block.dim, 1u);
    EXPECT_TRUE(one.block.singular);
    EXPECT_TRUE(approx(one).sequence.steps.empty());
    EXPECT_TRUE(approx(one).sequence.targets.empty());
    EXPECT_EQ(approx(one).root, 0u);
  }
  const OwnedCsr lone = from_triplets(1, {});
  auto ing = ingest(lone.view());
  ASSERT_TRUE(ing);
  BlockFactorizer<Single> factorizer(config);
  const BlockResult r = factorizer.factor(*ing, BlockView::whole(ing->n_total));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->block.dim, 1u);
  EXPECT_TRUE(r->block.singular);
  EXPECT_TRUE(approx(*r).sequence.steps.empty());
  EXPECT_FALSE(r->fallback);
}

TEST(BlockFactorizerTest, GroundedWholeGraphIsNotSingular) {
  // A diagonal matrix: every vertex hangs on the ground vertex, one block of n + 1.
  const OwnedCsr m = from_triplets(3, {{0, 0, 1.0}, {1, 1, 2.0}, {2, 2, 3.0}});
  const auto blocks = factor_blocks<Single>(m, approximate_config(0));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_FALSE(blocks[0].block.singular);
  EXPECT_EQ(blocks[0].block.dim, 4u);
  expect_well_formed(blocks[0]);
}

TEST(BlockFactorizerTest, EmptyBlockIsAnInternalError) {
  const OwnedCsr m = from_triplets(1, {});
  auto ing = ingest(m.view());
  ASSERT_TRUE(ing);
  BlockFactorizer<Single> factorizer(approximate_config(0));
  try {
    factorizer.factor(*ing, BlockView::whole(0));
    FAIL() << "no error";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "a block has at least one vertex");
  }
}

TEST(BlockFactorizerTest, ExactRoutingFollowsTheDimensionLimit) {
  struct Case {
    BackendChoice backend;
    u64 c;
    bool exact;
  };
  const BackendChoice three = BackendChoice::exact_below(3, ExactFailure::Error);
  const BackendChoice zero = BackendChoice::exact_below(0, ExactFailure::FallBackToApproximate);
  const Case cases[] = {
      {three, 1, false},
      {three, 2, true},
      {three, 4, true},
      {three, 5, false},
      {zero, 2, false},
      {BackendChoice{}, 25, true},
      {BackendChoice{}, 26, false},
      {BackendChoice::approximate(), 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "max_dim=" << c.backend.max_dim << " c=" << c.c);
    FactorConfig config;
    config.backend = c.backend;
    EXPECT_EQ(BlockFactorizer<Single>(config).routes_to_exact(c.c), c.exact);
    EXPECT_EQ(BlockFactorizer<Multi>(config).routes_to_exact(c.c), c.exact);
  }
}

}  // namespace
}  // namespace morvane::detail
