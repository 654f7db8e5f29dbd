/*
 * Tests DisjointSets, which unions by size, keeps the first root on ties, can grow by push and
 * throws InternalError on an index out of range. Its layout groups vertices into blocks ordered by
 * smallest vertex, or gives none when there is no split. BlockWalk and BlockView then map between
 * a block's local positions and global vertices.
 */
#include "ingest/disjoint_sets.hpp"

#include <gtest/gtest.h>

#include "support/check.hpp"
#include "ingest/block_layout.hpp"

namespace morvane::detail {
namespace {

TEST(DisjointSetsTest, UnionBySizeKeepsFirstRootOnTies) {
  // Starts with four singleton sets. push adds index 4 and raises count to 5, so find(5) is past
  // the end.
  DisjointSets sets(4, 5);
  // Sets of equal size keep the first argument's root, 0.
  EXPECT_EQ(sets.union_resolved(0, 1), 0u);
  // {2} is smaller than {0, 1}: it joins 0 even when passed as the root.
  EXPECT_EQ(sets.union_resolved(2, 0), 0u);
  EXPECT_EQ(sets.union_resolved(0, 2), 0u);  // already one set
  EXPECT_EQ(sets.push(), 4u);
  EXPECT_EQ(sets.find(4), 4u);
  EXPECT_EQ(sets.count(), 5u);
  EXPECT_THROW(sets.find(5), InternalError);
}

// The unions form {1, 5}, {0, 3} and {2, 4}. Sorted by smallest vertex they become {0, 3}, {1, 5},
// {2, 4}, with cumulative ends 2, 4, 6.
TEST(DisjointSetsTest, LayoutOrdersBlocksBySmallestVertex) {
  DisjointSets sets(6, 6);
  sets.union_resolved(sets.find(5), 1);
  sets.union_resolved(sets.find(3), 0);
  sets.union_resolved(sets.find(4), 2);
  const auto layout = sets.layout();
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->vertices, (std::vector<u32>{0, 3, 1, 5, 2, 4}));
  EXPECT_EQ(layout->ends, (std::vector<u32>{2, 4, 6}));
}

// No layout means the matrix is one block in identity order: no vertices, one vertex, or
// everything connected.
TEST(DisjointSetsTest, NoLayoutForEmptyOrConnected) {
  DisjointSets empty(0, 0);
  EXPECT_FALSE(empty.layout().has_value());
  DisjointSets one(1, 1);
  EXPECT_FALSE(one.layout().has_value());
  DisjointSets two(2, 2);
  two.union_resolved(0, 1);
  EXPECT_FALSE(two.layout().has_value());
}

// The layout holds block {0, 2} ending at 2 and block {1} ending at 3. local maps a global vertex
// to its index in the block, working maps it back, and first and last are the block's lowest and
// highest vertices.
TEST(BlockWalkTest, LocalPositionsPerBlock) {
  const BlockLayout layout{{0, 2, 1}, {2, 3}};
  BlockWalk walk(layout, 3);
  ASSERT_EQ(walk.count(), 2u);
  const BlockView first = walk.view(0);
  EXPECT_EQ(first.length(), 2u);
  EXPECT_EQ(first.first(), 0u);
  EXPECT_EQ(first.last(), 2u);
  EXPECT_EQ(first.local(0), 0u);
  EXPECT_EQ(first.local(2), 1u);
  EXPECT_EQ(first.working(1), 2u);
  EXPECT_THROW(first.working(2), InternalError);
  const BlockView second = walk.view(1);
  EXPECT_EQ(second.length(), 1u);
  EXPECT_EQ(second.first(), 1u);
  EXPECT_EQ(second.local(1), 0u);
  EXPECT_THROW(walk.view(2), InternalError);

  // whole(4) stores no vertex list and maps 0..3 to itself, so 4 is out of range.
  const BlockView whole = BlockView::whole(4);
  EXPECT_FALSE(whole.vertices().has_value());
  EXPECT_EQ(whole.first(), 0u);
  EXPECT_EQ(whole.last(), 3u);
  EXPECT_EQ(whole.local(3), 3u);
  EXPECT_THROW(whole.local(4), InternalError);
}

}  // namespace
}  // namespace morvane::detail
