/*
 * Checks that SequenceBuilder::push_sampled appends one elimination step per call. The optional
 * sampled column supplies targets and fractions, and its last field becomes a final target
 * carrying the remainder of 1. The step's scale comes from d and that last fraction. Each step's
 * end is a running count into targets and fractions shared by all steps, so the steps read as
 * consecutive ranges. An impossible capacity request must raise InternalError.
 */
#include "eliminate/sequence_builder.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace morvane::detail {
namespace {

constexpr f64 kInf = std::numeric_limits<f64>::infinity();
constexpr f64 kNaN = std::numeric_limits<f64>::quiet_NaN();

TEST(SequenceBuilderTest, RecordsEntriesRemainderAndScale) {
  const std::vector<u32> targets = {4, 5};
  const std::vector<f64> fractions = {0.3333333333333333, 0.22222222222222224};
  const std::vector<u32> one_target = {2};
  const std::vector<f64> quarter = {0.25};
  struct Case {
    const char* name;
    std::optional<SampledColumn> column;
    f64 d;
    std::vector<u32> targets;
    std::vector<f64> fractions;
    f64 scale;
  };
  // Without neighbours the expected scale is 1/d when that is finite (d = 4 gives 0.25, d = inf
  // gives 0), and 1 when 1/d is infinite or NaN, as for 0, -0, 1e-310 and NaN.
  const Case cases[] = {
      {"no neighbours", std::nullopt, 4.0, {}, {}, 0.25},
      {"no neighbours, d = 0", std::nullopt, 0.0, {}, {}, 1.0},
      {"no neighbours, d = -0", std::nullopt, -0.0, {}, {}, 1.0},
      {"no neighbours, 1/d overflows", std::nullopt, 1e-310, {}, {}, 1.0},
      {"no neighbours, d NaN", std::nullopt, kNaN, {}, {}, 1.0},
      {"no neighbours, d infinite", std::nullopt, kInf, {}, {}, 0.0},
      {"one neighbour", SampledColumn{{}, {}, 7}, 2.0, {7}, {1.0}, 0.5},
      {"one neighbour, d = 0", SampledColumn{{}, {}, 7}, 0.0, {7}, {1.0}, 1.0},
      // Remainder 1 - 1/3 - 2/9, subtracted left to right.
      {"degenerate three",
       SampledColumn{targets, fractions, 6},
       0.0,
       {4, 5, 6},
       {0.3333333333333333, 0.22222222222222224, 0.44444444444444453},
       0.44444444444444453},
      // Weights 1 and 3: scale (1/2.25) * 0.75, the double nearest 1/3.
      {"regular two", SampledColumn{one_target, quarter, 3}, 2.25, {2, 3}, {0.25, 0.75}, 1.0 / 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceBuilder builder = SequenceBuilder::with_capacity(2, 0);
    builder.push_sampled(1, c.column, c.d);
    const EliminationSequence& seq = builder.sequence();
    ASSERT_EQ(seq.steps.size(), 1u);
    EXPECT_EQ(seq.steps[0].pivot, 1u);
    EXPECT_EQ(seq.steps[0].end, c.targets.size());
    // Compared exactly, so each expected scale must be the same double the case traces; with d = 0
    // and a last fraction of 0.44444444444444453 the scale equals that fraction.
    EXPECT_EQ(seq.steps[0].scale, c.scale);
    EXPECT_EQ(seq.targets, c.targets);
    EXPECT_EQ(seq.fractions, c.fractions);
  }
}

TEST(SequenceBuilderTest, StepsAppendBehindEachOther) {
  const std::vector<u32> targets = {2};
  const std::vector<f64> fractions = {0.5};
  SequenceBuilder builder = SequenceBuilder::with_capacity(4, 3);
  builder.push_sampled(0, SampledColumn{targets, fractions, 3}, 1.0);
  builder.push_sampled(1, std::nullopt, 1.0);
  builder.push_sampled(2, SampledColumn{{}, {}, 3}, 1.0);
  EliminationSequence seq = builder.take();
  // The empty second step repeats end 2, so its range [2, 2) is empty and the third step's range
  // starts at 2.
  ASSERT_EQ(seq.steps.size(), 3u);
  EXPECT_EQ(seq.steps[0].end, 2u);
  EXPECT_EQ(seq.steps[1].end, 2u);
  EXPECT_EQ(seq.steps[2].end, 3u);
  EXPECT_EQ(seq.targets, (std::vector<u32>{2, 3, 3}));
  EXPECT_EQ(seq.fractions, (std::vector<f64>{0.5, 0.5, 1.0}));
}

TEST(SequenceBuilderTest, ImpossibleCapacityIsAnInternalError) {
  EXPECT_THROW(SequenceBuilder::with_capacity(1, std::numeric_limits<u64>::max()), InternalError);
}

}  // namespace
}  // namespace morvane::detail
