#include "eliminate/adj_list_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "fixtures/problems.hpp"

namespace morvane::detail {
namespace {

using fixtures::from_triplets;
using fixtures::OwnedCsr;
using fixtures::Triplet;

// (neighbor, weight, multiplicity) of every entry of a list, in list order.
template <class M>
std::vector<std::tuple<u32, f64, u32>> entries(const AdjListGraph<M>& g, u32 v) {
  std::vector<std::tuple<u32, f64, u32>> out;
  for (const Edge<M>& e : g.lists[v])
    out.emplace_back(e.neighbor, e.weight, e.copies.multiplicity);
  return out;
}

// Twin invariant, no self-loops and no live list naming an eliminated vertex.
template <class M>
void expect_consistent(const AdjListGraph<M>& g) {
  for (u32 a = 0; a < g.lists.size(); ++a) {
    if (g.eliminated.get(a)) {
      EXPECT_TRUE(g.lists[a].empty()) << "eliminated vertex " << a;
      continue;
    }
    for (u32 i = 0; i < g.lists[a].size(); ++i) {
      const Edge<M>& e = g.lists[a][i];
      ASSERT_NE(e.neighbor, a);
      ASSERT_FALSE(g.eliminated.get(e.neighbor)) << a << " names eliminated " << e.neighbor;
      ASSERT_LT(e.mirror, g.lists[e.neighbor].size());
      const Edge<M>& twin = g.lists[e.neighbor][e.mirror];
      ASSERT_EQ(twin.neighbor, a);
      ASSERT_EQ(twin.mirror, i);
      ASSERT_EQ(twin.weight, e.weight);
      ASSERT_EQ(twin.copies.multiplicity, e.copies.multiplicity);
    }
  }
}

Ingestion ingest_ok(const OwnedCsr& m) {
  auto ing = ingest(m.view());
  EXPECT_TRUE(ing.has_value());
  return std::move(*ing);
}

// Row 0 stores its diagonal, an explicit zero (0, 2) and (0, 1); row 1 a lower entry and
// (1, 2); row 2 only lower entries. Vertex 0 has excess 1, vertex 2 excess 0.5.
OwnedCsr small_grounded() {
  return from_triplets(3, {{0, 0, 3.0},
                           {0, 1, -2.0},
                           {0, 2, 0.0},
                           {1, 0, -2.0},
                           {1, 1, 6.0},
                           {1, 2, -4.0},
                           {2, 0, 0.0},
                           {2, 1, -4.0},
                           {2, 2, 4.5}});
}

TEST(AdjListGraphTest, BuildsOneEdgePairPerUpperEntryThenGroundEdges) {
  const OwnedCsr m = small_grounded();
  const Ingestion ing = ingest_ok(m);
  ASSERT_FALSE(ing.layout);
  const BlockView block = BlockView::whole(ing.n_total);

  const auto single = AdjListGraph<Single>::from_block(ing, block, 1);
  ASSERT_EQ(single.lists.size(), 4u);
  using E = std::tuple<u32, f64, u32>;
  EXPECT_EQ(entries(single, 0), (std::vector<E>{{1, 2.0, 1}, {3, 1.0, 1}}));
  EXPECT_EQ(entries(single, 1), (std::vector<E>{{0, 2.0, 1}, {2, 4.0, 1}}));
  EXPECT_EQ(entries(single, 2), (std::vector<E>{{1, 4.0, 1}, {3, 0.5, 1}}));
  EXPECT_EQ(entries(single, 3), (std::vector<E>{{0, 1.0, 1}, {2, 0.5, 1}}));
  EXPECT_EQ(single.degree(1), 2u);
  expect_consistent(single);

  const auto multi = AdjListGraph<Multi>::from_block(ing, block, 3);
  EXPECT_EQ(entries(multi, 0), (std::vector<E>{{1, 2.0, 3}, {3, 1.0, 3}}));
  EXPECT_EQ(entries(multi, 3), (std::vector<E>{{0, 1.0, 3}, {2, 0.5, 3}}));
  EXPECT_EQ(multi.degree(1), 6u);
  expect_consistent(multi);
}

TEST(AdjListGraphTest, BlocksOfALayoutUseLocalIndices) {
  // Components {0, 2} and {1}; no excess, so no ground vertex.
  const OwnedCsr m = from_triplets(3, {{0, 0, 1.0}, {0, 2, -1.0}, {2, 0, -1.0}, {2, 2, 1.0}});
  const Ingestion ing = ingest_ok(m);
  ASSERT_TRUE(ing.layout);
  BlockWalk walk(*ing.layout, ing.n_total);

  const auto first = AdjListGraph<Single>::from_block(ing, walk.view(0), 1);
  using E = std::tuple<u32, f64, u32>;
  EXPECT_EQ(entries(first, 0), (std::vector<E>{{1, 1.0, 1}}));
  EXPECT_EQ(entries(first, 1), (std::vector<E>{{0, 1.0, 1}}));

  const auto second = AdjListGraph<Single>::from_block(ing, walk.view(1), 1);
  ASSERT_EQ(second.lists.size(), 1u);
  EXPECT_TRUE(second.lists[0].empty());
  EXPECT_EQ(second.degree(0), 0u);
}

TEST(AdjListGraphTest, ReservesListsAtRowLength) {
  const OwnedCsr m = fixtures::grid2d(4, 3, true);
  const Ingestion ing = ingest_ok(m);
  const auto g = AdjListGraph<Single>::from_block(ing, BlockView::whole(ing.n_total), 1);
  for (u32 v = 0; v < m.n; ++v) {
    EXPECT_EQ(g.lists[v].capacity(), m.row_ptrs[v + 1] - m.row_ptrs[v]) << v;
  }
  EXPECT_EQ(g.lists[m.n].capacity(), ing.grounded_count);
}

TEST(AdjListGraphTest, EliminationKeepsTwinsOverParallelEdges) {
  // Many parallel edges between few vertices, eliminated in random order while random
  // edges keep being added, as elimination does.
  for (const u64 seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    fixtures::TestRng rng(seed);
    const u32 c = 12;
    AdjListGraph<Multi> g(c);
    for (int i = 0; i < 150; ++i) {
      const u32 a = rng.below(c);
      const u32 b = rng.below(c);
      if (a != b) add_edge_pair(g.lists, a, b, 1.0 + rng.below(8), Multi{1 + rng.below(3)});
    }
    std::vector<u32> order(c);
    for (u32 v = 0; v < c; ++v)
      order[v] = v;
    for (u32 i = c; i > 1; --i)
      std::swap(order[i - 1], order[rng.below(i)]);
    for (u32 step = 0; step + 1 < c; ++step) {
      g.eliminate_vertex(order[step]);
      expect_consistent(g);
      for (int i = 0; i < 10; ++i) {
        const u32 a = order[step + 1 + rng.below(c - step - 1)];
        const u32 b = order[step + 1 + rng.below(c - step - 1)];
        if (a != b) add_edge_pair(g.lists, a, b, 0.5, Multi{1});
      }
      expect_consistent(g);
    }
  }
}

TEST(AdjListGraphTest, EliminatingAnEndOfParallelEdgesRemovesBothTwins) {
  AdjListGraph<Single> g(3);
  add_edge_pair(g.lists, 0, 1, 1.0);
  add_edge_pair(g.lists, 1, 2, 2.0);
  add_edge_pair(g.lists, 0, 1, 3.0);
  add_edge_pair(g.lists, 2, 1, 4.0);
  g.eliminate_vertex(0);
  using E = std::tuple<u32, f64, u32>;
  // lists[1] was [0:1, 2:2, 0:3, 2:4]; removing position 2, then position 0, each time
  // moving the last entry into the hole.
  EXPECT_EQ(entries(g, 1), (std::vector<E>{{2, 4.0, 1}, {2, 2.0, 1}}));
  expect_consistent(g);
}

TEST(AdjListGraphTest, EmptiedListsReleaseStorageAboveCapacity64) {
  struct Case {
    u64 capacity;
    bool released;
  };
  for (const Case c : {Case{64, false}, Case{65, true}}) {
    SCOPED_TRACE(c.capacity);
    AdjListGraph<Single> g(3);
    g.lists[0].reserve(c.capacity);
    add_edge_pair(g.lists, 0, 1, 1.0);
    add_edge_pair(g.lists, 0, 2, 1.0);
    ASSERT_EQ(g.lists[0].capacity(), c.capacity);
    g.eliminate_vertex(0);
    EXPECT_TRUE(g.lists[0].empty());
    EXPECT_EQ(g.lists[0].capacity(), c.released ? 0u : c.capacity);
    EXPECT_TRUE(g.eliminated.get(0));
  }
}

// Whether list v's storage lies in the graph's shared block of initial lists.
template <class M>
bool in_initial_block(const AdjListGraph<M>& g, u32 v, u64 block_entries) {
  const Edge<M>* data = g.lists[v].data();
  return g.initial && data >= g.initial.get() && data < g.initial.get() + block_entries;
}

// A hub joined to 70 leaves (its list of 71 stored entries is above the kept capacity of 64,
// so it gets storage of its own), and the leaves in a path (lists of 2 to 4 entries, which
// borrow slices of one block). Growing a borrowed list must copy its entries out and leave
// the block alone; eliminating the hub must release its storage; a borrowed list emptied by
// elimination keeps its slice; moving the graph keeps every list.
template <class M>
void check_shared_initial_lists() {
  const u32 leaves = 70;
  std::vector<std::tuple<u32, u32, f64>> edges;
  for (u32 v = 1; v <= leaves; ++v) {
    edges.emplace_back(0, v, 1.0);
    if (v < leaves) edges.emplace_back(v, v + 1, 2.0);
  }
  const OwnedCsr m = fixtures::laplacian(leaves + 1, edges);
  const Ingestion ing = ingest_ok(m);
  auto g = AdjListGraph<M>::from_block(ing, BlockView::whole(ing.n_total), 2);
  const u64 block_entries = m.nnz() - (m.row_ptrs[1] - m.row_ptrs[0]);

  EXPECT_EQ(g.lists[0].capacity(), leaves + 1);
  EXPECT_FALSE(in_initial_block(g, 0, block_entries));
  for (u32 v = 1; v <= leaves; ++v) {
    ASSERT_TRUE(in_initial_block(g, v, block_entries)) << v;
    EXPECT_EQ(g.lists[v].capacity(), m.row_ptrs[v + 1] - m.row_ptrs[v]) << v;
  }

  // Leaf 1 stores 3 entries (diagonal, hub, leaf 2) and holds 2 edges: the third added edge
  // passes its capacity.
  auto before = entries(g, 1);
  for (const u32 w : {5u, 6u}) {
    add_edge_pair(g.lists, 1, w, 0.5, copies_of<M>(1));
    before.emplace_back(w, 0.5, 1);
  }
  EXPECT_EQ(entries(g, 1), before);
  EXPECT_FALSE(in_initial_block(g, 1, block_entries));
  EXPECT_TRUE(in_initial_block(g, 2, block_entries));
  expect_consistent(g);

  g.eliminate_vertex(0);
  EXPECT_EQ(g.lists[0].capacity(), 0u);
  g.eliminate_vertex(3);
  EXPECT_TRUE(g.lists[3].empty());
  EXPECT_TRUE(in_initial_block(g, 3, block_entries));
  expect_consistent(g);

  const AdjListGraph<M> moved = std::move(g);
  EXPECT_TRUE(in_initial_block(moved, 2, block_entries));
  expect_consistent(moved);
}

TEST(AdjListGraphTest, ShortListsShareOneInitialBlock) {
  {
    SCOPED_TRACE("Single");
    check_shared_initial_lists<Single>();
  }
  {
    SCOPED_TRACE("Multi");
    check_shared_initial_lists<Multi>();
  }
}

TEST(AdjListGraphTest, BadEndpointsAreInternalErrors) {
  AdjListGraph<Single> g(2);
  EXPECT_THROW(add_edge_pair(g.lists, 0, 2, 1.0), InternalError);
  EXPECT_THROW(add_edge_pair(g.lists, 1, 1, 1.0), InternalError);
  EXPECT_TRUE(g.lists[0].empty());
  EXPECT_TRUE(g.lists[1].empty());
  EXPECT_THROW(g.eliminate_vertex(2), InternalError);
}

TEST(BitVecTest, WordsAndBitsFollowVertexNumbers) {
  BitVec bits(130);
  EXPECT_EQ(bits.words().size(), 3u);
  bits.set(0);
  bits.set(65);
  bits.set(129);
  EXPECT_EQ(bits.words()[0], 1u);
  EXPECT_EQ(bits.words()[1], 2u);
  EXPECT_EQ(bits.words()[2], 2u);
  EXPECT_TRUE(bits.get(65));
  EXPECT_FALSE(bits.get(64));
  EXPECT_THROW(bits.get(130), InternalError);
  EXPECT_EQ(BitVec(0).words().size(), 0u);
}

}  // namespace
}  // namespace morvane::detail
