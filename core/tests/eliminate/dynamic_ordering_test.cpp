#include "eliminate/dynamic_ordering.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "support/check.hpp"

namespace morvane::detail {

// The queue's bookkeeping, which only its tests read.
struct DynamicOrderingAccess {
  static u64 min_bucket(const DynamicOrdering& q) { return q.m_min_bucket; }
  static u64 key_cap(const DynamicOrdering& q) { return q.m_key_cap; }
  static u64 bucket_count(const DynamicOrdering& q) { return q.m_buckets.size(); }
};
namespace {

std::vector<u32> pop_all(DynamicOrdering& q) {
  std::vector<u32> out;
  while (q.remaining() > 0)
    out.push_back(q.pop_min());
  return out;
}

TEST(DynamicOrderingTest, EqualDegreesComeOutInDescendingIndexOrder) {
  const std::vector<u64> degrees = {2, 2, 2, 2};
  DynamicOrdering q(degrees, 4, 1);
  EXPECT_EQ(pop_all(q), (std::vector<u32>{3, 2, 1, 0}));
}

TEST(DynamicOrderingTest, LowestBucketFirstAndMovedVerticesAreNewestInTheirBucket) {
  const std::vector<u64> degrees = {1, 3, 1, 2, 3};
  DynamicOrdering q(degrees, 5, 1);
  EXPECT_EQ(DynamicOrderingAccess::min_bucket(q), 1u);
  q.apply_delta(3, -1);  // 3 joins 0 and 2 in bucket 1, at the head
  q.apply_delta(1, -2);  // then 1, newest of all
  EXPECT_EQ(pop_all(q), (std::vector<u32>{1, 3, 2, 0, 4}));
}

// Vertices left out of the queue are never popped and ignore degree changes; the others come
// out as they would with everyone queued, the left-out ones skipped.
TEST(DynamicOrderingTest, IneligibleVerticesAreNeverQueued) {
  const std::vector<u64> degrees = {1, 3, 1, 2, 3};
  const std::vector<unsigned char> eligible = {1, 0, 1, 1, 0};
  DynamicOrdering q(degrees, 5, 1, eligible);
  EXPECT_EQ(q.remaining(), 3u);
  EXPECT_EQ(q.key(1), kNone);
  q.apply_delta(3, -1);
  q.apply_delta(1, -2);  // ignored: 1 is not queued
  EXPECT_EQ(q.key(1), kNone);
  EXPECT_EQ(pop_all(q), (std::vector<u32>{3, 2, 0}));

  const std::vector<unsigned char> none = {0, 0};
  DynamicOrdering empty(std::vector<u64>{1, 1}, 2, 1, none);
  EXPECT_EQ(empty.remaining(), 0u);
  EXPECT_THROW(empty.pop_min(), InternalError);
  const std::vector<unsigned char> short_mask = {1};
  EXPECT_THROW(DynamicOrdering(std::vector<u64>{1, 1}, 2, 1, short_mask), InternalError);
}

TEST(DynamicOrderingTest, KeysAboveTheCapShareCoarseBuckets) {
  // c = 3, s = 1: M = 3, buckets 0..6; keys above 3 go to min(6, 3 + key / 3).
  const std::vector<u64> degrees = {0, 0, 0};
  DynamicOrdering q(degrees, 3, 1);
  EXPECT_EQ(DynamicOrderingAccess::key_cap(q), 3u);
  EXPECT_EQ(DynamicOrderingAccess::bucket_count(q), 7u);
  struct Case {
    u64 key;
    u64 bucket;
  };
  for (const Case c :
       {Case{3, 3}, Case{4, 4}, Case{5, 4}, Case{6, 5}, Case{8, 5}, Case{9, 6}, Case{1000, 6}}) {
    EXPECT_EQ(q.bucket_of(c.key), c.bucket) << c.key;
  }

  // Keys 4 and 5 share bucket 4 and leave it in recency order, not by key. A change that
  // stays inside the coarse bucket updates the key without moving the vertex.
  q.apply_delta(0, 5);
  q.apply_delta(1, 4);
  q.apply_delta(0, -1);  // 5 -> 4, same bucket: 1 stays at the head
  EXPECT_EQ(q.key(0), 4u);
  q.apply_delta(2, 100);
  EXPECT_EQ(pop_all(q), (std::vector<u32>{1, 0, 2}));
}

TEST(DynamicOrderingTest, KeysAreClampedToTheirRange) {
  const std::vector<u64> degrees = {5, 5};
  DynamicOrdering q(degrees, 2, 1);
  struct Case {
    i64 delta;
    u32 key;
  };
  const Case cases[] = {
      {-7, 0},
      {std::numeric_limits<i64>::min(), 0},
      {std::numeric_limits<i64>::max(), kMaxKey},
      {5, kMaxKey},
      {-1, kMaxKey - 1},
  };
  for (const Case& c : cases) {
    q.apply_delta(0, c.delta);
    EXPECT_EQ(q.key(0), c.key) << c.delta;
  }
}

TEST(DynamicOrderingTest, DeltasOnPoppedVerticesAreIgnored) {
  const std::vector<u64> degrees = {1, 2};
  DynamicOrdering q(degrees, 2, 1);
  EXPECT_EQ(q.pop_min(), 0u);
  q.apply_delta(0, -1);
  EXPECT_EQ(q.key(0), kNone);
  EXPECT_EQ(q.remaining(), 1u);
  EXPECT_EQ(q.pop_min(), 1u);
}

TEST(DynamicOrderingTest, MoveBelowTheMinimumBucketIsFoundByTheNextPop) {
  const std::vector<u64> degrees = {4, 3, 3};
  DynamicOrdering q(degrees, 3, 1);
  EXPECT_EQ(q.pop_min(), 2u);
  EXPECT_EQ(DynamicOrderingAccess::min_bucket(q), 3u);
  q.apply_delta(0, -4);
  EXPECT_EQ(DynamicOrderingAccess::min_bucket(q), 0u);
  EXPECT_EQ(q.pop_min(), 0u);
  EXPECT_EQ(q.pop_min(), 1u);
}

TEST(DynamicOrderingTest, OneVertexUsesThreeBuckets) {
  const std::vector<u64> degrees = {0};
  DynamicOrdering q(degrees, 1, 1);
  EXPECT_EQ(DynamicOrderingAccess::key_cap(q), 1u);
  EXPECT_EQ(DynamicOrderingAccess::bucket_count(q), 3u);
  EXPECT_EQ(q.pop_min(), 0u);
}

TEST(DynamicOrderingTest, ExhaustedQueueIsAnInternalError) {
  const std::vector<u64> degrees = {0};
  DynamicOrdering q(degrees, 1, 1);
  q.pop_min();
  try {
    q.pop_min();
    FAIL() << "no error";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "the queue holds every vertex of the block");
  }
  DynamicOrdering empty(std::vector<u64>{}, 0, 1);
  EXPECT_THROW(empty.pop_min(), InternalError);
}

TEST(DynamicOrderingTest, CapacityProductSaturatesAndOverflowsTheBucketArray) {
  // c * s passes 2^64: M saturates, and 2M + 1 buckets cannot be represented.
  const std::vector<u64> degrees = {0, 0, 0};
  EXPECT_THROW(DynamicOrdering(degrees, 3, std::numeric_limits<u64>::max() / 2), InternalError);
  EXPECT_THROW(DynamicOrdering(degrees, 2, 1), InternalError);  // one degree per vertex
}

TEST(DynamicOrderingTest, DegreesBeyondTheKeyRangeAreClamped) {
  // Only split edges with a huge split reach 2^32; the key and its bucket both take the
  // largest key, so later moves unlink from the right bucket.
  const std::vector<u64> degrees = {u64{1} << 33, 1, u64{1} << 32};
  DynamicOrdering q(degrees, 3, 1);
  EXPECT_EQ(q.key(0), kMaxKey);
  EXPECT_EQ(q.key(2), kMaxKey);
  q.apply_delta(0, -static_cast<i64>(kMaxKey));
  EXPECT_EQ(pop_all(q), (std::vector<u32>{0, 1, 2}));
}

TEST(DegreeDeltasTest, FlushesNetChangesInFirstTouchOrder) {
  const std::vector<u64> degrees = {5, 5, 5, 5};
  DynamicOrdering q(degrees, 4, 2);  // M = 8: every key has its own bucket
  DegreeDeltas batch(4);
  // As after one step: +1 for both ends of each sampled edge, then -1 per star entry.
  batch.add(2, 1);
  batch.add(0, 1);
  batch.add(2, 1);
  batch.add(0, -1);  // net zero: no call
  batch.add(2, -1);
  batch.add(1, -1);
  batch.flush(q);
  EXPECT_EQ(q.key(0), 5u);
  EXPECT_EQ(q.key(1), 4u);
  EXPECT_EQ(q.key(2), 6u);
  EXPECT_EQ(q.key(3), 5u);
  // The batch is empty again: a second flush changes nothing.
  batch.flush(q);
  EXPECT_EQ(q.key(2), 6u);
  EXPECT_EQ(pop_all(q), (std::vector<u32>{1, 3, 0, 2}));
}

TEST(DegreeDeltasTest, FlushOrderDecidesTheOrderInsideABucket) {
  const std::vector<u64> degrees = {3, 3, 1};
  for (const bool zero_first : {true, false}) {
    DynamicOrdering q(degrees, 3, 1);
    DegreeDeltas batch(3);
    batch.add(zero_first ? 0 : 1, -2);
    batch.add(zero_first ? 1 : 0, -2);
    batch.flush(q);
    // The vertex flushed last is the newest in bucket 1.
    EXPECT_EQ(pop_all(q), zero_first ? (std::vector<u32>{1, 0, 2}) : (std::vector<u32>{0, 1, 2}));
  }
}

}  // namespace
}  // namespace morvane::detail
