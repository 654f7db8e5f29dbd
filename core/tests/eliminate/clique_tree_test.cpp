/*
 * Tests that sample_clique_tree turns a star of weighted neighbours into an elimination column
 * (targets, fractions, last), a diagonal value d and sampled edges left in the scratch, and that
 * apply_sampled_edges writes those edges back into the graph, the diagonal and batched degree
 * deltas. Random draws are counted by comparing the generator state with a freshly seeded one
 * advanced by hand.
 */
#include "eliminate/clique_tree.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <tuple>
#include <vector>

namespace morvane::detail {
namespace {

constexpr f64 kInf = std::numeric_limits<f64>::infinity();
constexpr f64 kNaN = std::numeric_limits<f64>::quiet_NaN();

// Copies the scratch's sampled edges into tuples so a whole edge list is checked with one
// EXPECT_EQ.
std::vector<std::tuple<u32, u32, f64>> edges_of(const CliqueTreeScratch& s) {
  std::vector<std::tuple<u32, u32, f64>> out;
  for (const SampledEdge& e : s.edges)
    out.emplace_back(e.from, e.to, e.weight);
  return out;
}

// Spans are copied into vectors because EXPECT_EQ compares vectors, not spans.
template <class T>
std::vector<T> to_vector(std::span<const T> s) {
  return {s.begin(), s.end()};
}

// Every test starts from seed_block(0, 0), so seeded().state() is the state after zero draws.
Xoshiro256pp seeded() {
  Xoshiro256pp rng;
  rng.seed_block(0, 0);
  return rng;
}

TEST(CliqueTreeTest, TwoEntryStarHasOneTargetAndOneCertainEdge) {
  // Weights 1 and 3: total 4, fraction 1/4, edge weight 4 * (1/4 * 3/4), d = 3/4 * 3.
  const std::vector<StarEntry<Single>> star = {{1.0, 5, {}}, {3.0, 8, {}}};
  Xoshiro256pp rng = seeded();
  CliqueTreeScratch scratch;
  const SampledStep step = sample_clique_tree<Single>(star, 99.0, rng, scratch);
  ASSERT_TRUE(step.column);
  EXPECT_EQ(to_vector(step.column->targets), (std::vector<u32>{5}));
  EXPECT_EQ(to_vector(step.column->fractions), (std::vector<f64>{0.25}));
  EXPECT_EQ(step.column->last, 8u);
  // The 99.0 passed in is not used: with two entries d comes from the star.
  EXPECT_EQ(step.d, 2.25);
  using E = std::tuple<u32, u32, f64>;
  EXPECT_EQ(edges_of(scratch), (std::vector<E>{{5, 8, 0.75}}));

  // With two copies each: two draws, each edge carrying half the weight.
  const std::vector<StarEntry<Multi>> split = {{1.0, 5, {2}}, {3.0, 8, {2}}};
  Xoshiro256pp before = seeded();
  rng = seeded();
  // The scratch from the Single call is reused; the check below finds only two edges, so the call
  // replaces its edges rather than appending.
  const SampledStep multi = sample_clique_tree<Multi>(split, 99.0, rng, scratch);
  EXPECT_EQ(to_vector(multi.column->fractions), (std::vector<f64>{0.25}));
  EXPECT_EQ(multi.d, 2.25);
  EXPECT_EQ(edges_of(scratch), (std::vector<E>{{5, 8, 0.375}, {5, 8, 0.375}}));
  // Advancing a fresh generator twice and matching states shows exactly one next_u64 per copy.
  before.next_u64();
  before.next_u64();
  EXPECT_EQ(rng.state(), before.state());
}

TEST(CliqueTreeTest, StarsOfFewerThanTwoEntriesUseTheTrackedDiagonal) {
  Xoshiro256pp rng = seeded();
  CliqueTreeScratch scratch;
  const std::vector<StarEntry<Single>> none;
  const SampledStep empty = sample_clique_tree<Single>(none, 1.5, rng, scratch);
  EXPECT_FALSE(empty.column);
  EXPECT_EQ(empty.d, 1.5);

  const std::vector<StarEntry<Single>> one = {{2.0, 4, {}}};
  // The tracked value is one ulp above the weight 2.0, so the check shows d is the passed value,
  // not the weight.
  const SampledStep single = sample_clique_tree<Single>(one, 2.0000000000000004, rng, scratch);
  ASSERT_TRUE(single.column);
  EXPECT_TRUE(single.column->targets.empty());
  EXPECT_EQ(single.column->last, 4u);
  EXPECT_EQ(single.d, 2.0000000000000004);
  EXPECT_TRUE(scratch.edges.empty());
  // Fewer than two entries draw nothing.
  EXPECT_EQ(rng.state(), seeded().state());
}

TEST(CliqueTreeTest, DegenerateStarsGetUniformFractionsWithoutDraws) {
  struct Case {
    const char* name;
    std::vector<f64> weights;
  };
  const Case cases[] = {
      {"infinite total", {1e308, 1e308, 1e308}},
      {"infinite weight", {1.0, 2.0, kInf}},
      {"NaN weight", {1.0, kNaN, 2.0}},
      {"zero total", {0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StarEntry<Single>> star;
    // Indices start at 10, so the last entry, 12, becomes last and 10 and 11 the targets.
    for (u32 i = 0; i < c.weights.size(); ++i)
      star.push_back({c.weights[i], 10 + i, {}});
    Xoshiro256pp rng = seeded();
    CliqueTreeScratch scratch;
    const SampledStep step = sample_clique_tree<Single>(star, 7.0, rng, scratch);
    ASSERT_TRUE(step.column);
    EXPECT_EQ(to_vector(step.column->targets), (std::vector<u32>{10, 11}));
    // (1/3) and (1/3)(1 - 1/3), as doubles.
    EXPECT_EQ(to_vector(step.column->fractions),
              (std::vector<f64>{0.3333333333333333, 0.22222222222222224}));
    EXPECT_EQ(step.column->last, 12u);
    // Every degenerate case keeps the tracked diagonal 7.0 and makes no draw.
    EXPECT_EQ(step.d, 7.0);
    EXPECT_TRUE(scratch.edges.empty());
    EXPECT_EQ(rng.state(), seeded().state());
  }
}

TEST(CliqueTreeTest, EntryWithNothingLeftToDrawGetsAFractionButNoDraw) {
  // The later weight vanishes in the running sum: cumulative = {1, 1}, so entry 0 has an
  // empty span to draw from.
  const std::vector<StarEntry<Single>> star = {{1.0, 3, {}}, {1e-20, 4, {}}};
  Xoshiro256pp rng = seeded();
  CliqueTreeScratch scratch;
  const SampledStep step = sample_clique_tree<Single>(star, 1.0, rng, scratch);
  ASSERT_TRUE(step.column);
  EXPECT_EQ(to_vector(step.column->fractions), (std::vector<f64>{1.0}));
  // With nothing later to draw from, no edge is made and the generator is not advanced.
  EXPECT_TRUE(scratch.edges.empty());
  EXPECT_EQ(rng.state(), seeded().state());
}

TEST(CliqueTreeTest, LongStarDrawsOncePerEntryAndOnlyLaterNeighbours) {
  std::vector<StarEntry<Single>> star;
  for (u32 i = 0; i < 50; ++i)
    star.push_back({1.0 + i, 100 + i, {}});
  Xoshiro256pp rng = seeded();
  CliqueTreeScratch scratch;
  // The tracked 0.0 is ignored; d is expected to be the last weight times its share, 50 * 50 /
  // 1275.
  const SampledStep step = sample_clique_tree<Single>(star, 0.0, rng, scratch);
  ASSERT_EQ(scratch.edges.size(), 49u);
  for (u32 j = 0; j < 49; ++j) {
    EXPECT_EQ(scratch.edges[j].from, 100 + j);
    // Each entry j draws once and only among later entries, indices 101 to 149.
    EXPECT_GT(scratch.edges[j].to, 100 + j);
    EXPECT_LT(scratch.edges[j].to, 150u);
    EXPECT_GT(scratch.edges[j].weight, 0.0);
  }
  // In exact arithmetic fraction_j = w_j / total; here within a few roundings.
  const f64 total = 50.0 * 51.0 / 2.0;
  for (u32 j = 0; j < 49; ++j)
    EXPECT_NEAR(step.column->fractions[j], (1.0 + j) / total, 1e-14);
  EXPECT_NEAR(step.d, 50.0 * (50.0 / total), 1e-12);
}

TEST(ApplySampledEdgesTest, UpdatesGraphDiagonalAndDegreesInOrder) {
  // u = 0 with star {1: 1.0, 2: 3.0}; the sampled edge 1-2 of weight 0.75 replaces it.
  AdjListGraph<Single> g(3);
  add_edge_pair(g.lists, 0, 1, 1.0);
  add_edge_pair(g.lists, 0, 2, 3.0);
  std::vector<f64> diagonal = {4.0, 1.0, 3.0};
  const std::vector<u64> degrees = {2, 1, 1};
  DynamicOrdering ordering(degrees, 3, 1);
  DegreeDeltas deltas(3);

  const std::vector<StarEntry<Single>> star = {{1.0, 1, {}}, {3.0, 2, {}}};
  const std::vector<SampledEdge> edges = {{1, 2, 0.75}};
  // The pivot leaves the graph before the sampled edges are added.
  g.eliminate_vertex(0);
  apply_sampled_edges<Single>(g, star, edges, diagonal, deltas);
  // Keys in the ordering change only when the batched deltas are flushed.
  deltas.flush(ordering);

  // Each star entry loses its weight and each sampled edge adds its weight at both ends: 1 - 1 +
  // 0.75 and 3 - 3 + 0.75; the pivot's own entry stays 4.0.
  EXPECT_EQ(diagonal, (std::vector<f64>{4.0, 0.75, 0.75}));
  ASSERT_EQ(g.lists[1].size(), 1u);
  EXPECT_EQ(g.lists[1][0].neighbor, 2u);
  EXPECT_EQ(g.lists[1][0].weight, 0.75);
  EXPECT_EQ(ordering.key(1), 1u);  // +1 for the new edge, -1 for the lost one
  EXPECT_EQ(ordering.key(2), 1u);
}

TEST(ApplySampledEdgesTest, MultiStarEntriesRemoveTheirKeptCopies) {
  AdjListGraph<Multi> g(3);
  add_edge_pair(g.lists, 0, 1, 2.0, Multi{2});
  add_edge_pair(g.lists, 0, 2, 2.0, Multi{2});
  std::vector<f64> diagonal = {4.0, 2.0, 2.0};
  const std::vector<u64> degrees = {4, 2, 2};
  DynamicOrdering ordering(degrees, 3, 2);
  DegreeDeltas deltas(3);

  const std::vector<StarEntry<Multi>> star = {{2.0, 1, {2}}, {2.0, 2, {2}}};
  const std::vector<SampledEdge> edges = {{1, 2, 0.5}, {1, 2, 0.5}};
  g.eliminate_vertex(0);
  apply_sampled_edges<Multi>(g, star, edges, diagonal, deltas);
  deltas.flush(ordering);

  // 2.0 - 2.0 + 0.5 + 0.5 for both ends: the entry's weight is removed once, both half-weight
  // edges are added.
  EXPECT_EQ(diagonal, (std::vector<f64>{4.0, 1.0, 1.0}));
  EXPECT_EQ(g.degree(1), 2u);  // two sampled entries of one copy each
  // Key 2 is unchanged: two new edge copies at vertex 1 offset the two copies of its edge to the
  // pivot.
  EXPECT_EQ(ordering.key(1), 2u);
  EXPECT_EQ(ordering.key(2), 2u);
}

}  // namespace
}  // namespace morvane::detail
