/*
 * Tests Xoshiro256pp seeding and draws, and the weighted neighbour sampling built on them.
 * seed_block derives four state words from seed plus first vertex, wrapping modulo 2^64, and
 * next_u64 and next_f64 advance the stream. sample_neighbor takes one next_f64, scales it into the
 * cumulative sums after position j and returns the neighbour of the first sum reaching it.
 * search_linear and search_binary are both checked against lower_bound_reference.
 */
#include "eliminate/xoshiro256pp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "fixtures/problems.hpp"

namespace morvane::detail {
namespace {

TEST(Xoshiro256ppTest, SeedZeroMatchesReferenceOutputs) {
  Xoshiro256pp rng;
  // Fixed state words and first outputs for seed 0 pin both the seeding and the output function,
  // so a change to either breaks these exact matches.
  rng.seed_block(0, 0);
  EXPECT_EQ(rng.state(), (std::array<u64, 4>{0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull,
                                             0x06C45D188009454Full, 0xF88BB8A8724C81ECull}));
  EXPECT_EQ(rng.next_u64(), 0x53175D61490B23DFull);
  EXPECT_EQ(rng.next_u64(), 0x61DA6F3DC380D507ull);
  EXPECT_EQ(rng.next_u64(), 0x5C0FDF91EC9A7BFCull);

  rng.seed_block(0, 0);
  EXPECT_EQ(rng.next_f64(), 0.3245752680314067);
}

TEST(Xoshiro256ppTest, StreamDependsOnSeedPlusFirstVertexModulo64Bits) {
  struct Case {
    u64 seed_a;
    u32 first_a;
    u64 seed_b;
    u32 first_b;
    bool same;
  };
  // Worked wrap: UINT64_MAX + UINT32_MAX = 2^64 + 2^32 - 2, which reduces to 2^32 - 2, that is
  // UINT32_MAX - 1 plus 0.
  const Case cases[] = {
      {42, 0, 0, 42, true},
      {UINT64_MAX, 1, 0, 0, true},  // the sum wraps
      {UINT64_MAX, UINT32_MAX, UINT32_MAX - 1, 0, true},
      {7, 3, 7, 4, false},  // two blocks of one factorization
      {1, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.seed_a << "+" << c.first_a << " vs " << c.seed_b << "+" << c.first_b);
    Xoshiro256pp a;
    Xoshiro256pp b;
    a.seed_block(c.seed_a, c.first_a);
    b.seed_block(c.seed_b, c.first_b);
    EXPECT_EQ(a.state() == b.state(), c.same);
    EXPECT_EQ(a.next_u64() == b.next_u64(), c.same);
  }
}

TEST(Xoshiro256ppTest, ReseedingRestartsTheStream) {
  Xoshiro256pp rng;
  rng.seed_block(5, 9);
  const u64 first = rng.next_u64();
  rng.next_u64();
  rng.seed_block(5, 9);
  EXPECT_EQ(rng.next_u64(), first);
}

TEST(Xoshiro256ppTest, UniformDoublesStayInUnitInterval) {
  Xoshiro256pp rng;
  rng.seed_block(3, 0);
  for (int i = 0; i < 10000; ++i) {
    const f64 u = rng.next_f64();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

// Smallest i in [j+1, k-1] with cumulative[i] >= r, else k - 1.
u32 lower_bound_reference(const std::vector<f64>& cumulative, u32 j, f64 r) {
  for (u32 i = j + 1; i < cumulative.size(); ++i) {
    if (cumulative[i] >= r) return i;
  }
  // No sum reaches r, as when rounding pushes the draw past the last sum, so the final index k - 1
  // is returned.
  return static_cast<u32>(cumulative.size() - 1);
}

TEST(SearchTest, LinearAndBinaryAgreeOnNonDecreasingSums) {
  // Sums with runs of equal values (zero weights) and values probed exactly, between
  // neighbours, below the start and above the end.
  fixtures::TestRng gen(11);
  for (u32 k : {2u, 3u, 5u, 32u, 33u, 34u, 40u, 100u}) {
    std::vector<f64> cumulative;
    f64 sum = 0.0;
    for (u32 i = 0; i < k; ++i) {
      // When below(3) returns 0 the weight is 0 and the previous sum repeats; otherwise it is 1 to
      // 4, so both ties and strict steps occur.
      sum += gen.below(3) == 0 ? 0.0 : static_cast<f64>(1 + gen.below(4));
      cumulative.push_back(sum);
    }
    for (u32 j = 0; j + 2 <= k; ++j) {
      // Probes sit below the range, exactly at j's own sum (which must still resolve to an index
      // after j), at the final sum and above it; the loop adds each later sum and a point between
      // sums.
      std::vector<f64> probes = {-1.0, cumulative[j], sum, sum + 1.0};
      for (u32 i = j; i < k; ++i) {
        probes.push_back(cumulative[i]);
        probes.push_back(cumulative[i] + 0.5);
      }
      for (const f64 r : probes) {
        SCOPED_TRACE(testing::Message() << "k=" << k << " j=" << j << " r=" << r);
        const u32 expected = lower_bound_reference(cumulative, j, r);
        ASSERT_EQ(search_linear(cumulative, j, r), expected);
        ASSERT_EQ(search_binary(cumulative, j, r), expected);
      }
    }
  }
}

TEST(SearchTest, ValueAboveEverySumPicksTheLastEntry) {
  // Rounding in lo + span * U can put r just above the final sum.
  const std::vector<f64> cumulative = {1.0, 2.0, 3.0};
  // The double just above 3.0; the expected result is index 2, the last entry.
  const f64 above = 3.0000000000000004;
  EXPECT_EQ(search_linear(cumulative, 0, above), 2u);
  EXPECT_EQ(search_binary(cumulative, 0, above), 2u);
}

// One draw per call, and the neighbour is the one the reference search picks for that
// draw, on both sides of the linear/binary switch (32 and 33 entries after j).
TEST(SampleNeighborTest, PicksTheFirstSumReachingTheDrawOnBothSearches) {
  for (const u32 tail : {1u, 32u, 33u, 64u}) {
    const u32 j = 3;
    // tail counts the entries after j; 32 and 33 sit on either side of the linear/binary switch.
    const u32 k = j + 1 + tail;
    std::vector<f64> cumulative;
    std::vector<u32> neighbors;
    f64 sum = 0.0;
    for (u32 i = 0; i < k; ++i) {
      sum += static_cast<f64>(1 + i % 5);
      cumulative.push_back(sum);
      neighbors.push_back(1000 + i);
    }
    Xoshiro256pp rng;
    rng.seed_block(17, tail);
    for (int draw = 0; draw < 200; ++draw) {
      SCOPED_TRACE(testing::Message() << "tail=" << tail << " draw=" << draw);
      // The copy draws the same next_f64 the call will use, and the state check afterwards shows
      // the call consumed exactly one draw.
      Xoshiro256pp copy = rng;
      const f64 u = copy.next_f64();
      const f64 r = cumulative[j] + (cumulative[k - 1] - cumulative[j]) * u;
      const u32 expected = neighbors[lower_bound_reference(cumulative, j, r)];
      ASSERT_EQ(rng.sample_neighbor(cumulative, neighbors, j), expected);
      ASSERT_EQ(rng.state(), copy.state());
    }
  }
}

// With j = 0 and two entries, index 1 is the only candidate, so every draw returns neighbour 9.
TEST(SampleNeighborTest, TwoEntriesAlwaysGiveTheSecond) {
  const std::vector<f64> cumulative = {1.0, 4.0};
  const std::vector<u32> neighbors = {7, 9};
  Xoshiro256pp rng;
  rng.seed_block(0, 0);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(rng.sample_neighbor(cumulative, neighbors, 0), 9u);
}

TEST(SampleNeighborTest, PositionOutsideTheStarIsAnInternalError) {
  const std::vector<f64> cumulative = {1.0, 4.0};
  const std::vector<u32> neighbors = {7, 9};
  Xoshiro256pp rng;
  // j = 1 leaves no entry after j in a two-entry star; the second call passes fewer neighbours
  // than sums.
  EXPECT_THROW(rng.sample_neighbor(cumulative, neighbors, 1), InternalError);
  EXPECT_THROW(rng.sample_neighbor(cumulative, std::vector<u32>{7}, 0), InternalError);
}

}  // namespace
}  // namespace morvane::detail
