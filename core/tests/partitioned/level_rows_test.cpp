// A node's rows of a level's interface matrix, assembled from contributions that arrive in any
// order: every pair summed in (source, index) order, as the threaded factor sums its list, the
// diagonal from the merged weights and the excess in source order; contributions that could not
// be placed are refused.
#include "partitioned/level_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace morvane::detail {
namespace {

// 1 + 2^-53 + 2^-53 is 1 summed left to right, 1 + 2^-52 with the small ones first: the order
// of the sums shows in the bits.
constexpr f64 kTiny = 0x1p-53;

TEST(LevelRowsTest, SumsEveryPairInSourceAndIndexOrder) {
  // Rows 4 and 9 of the whole matrix are held; 7 is another node's.
  const std::vector<u32> rows = {4, 9};
  const std::vector<LevelEdge> in_order = {
      {4, 9, 1.0, 0, 0},    // the own edge first
      {4, 9, kTiny, 1, 3},  // then node 0's
      {4, 9, kTiny, 2, 0},  // then node 1's
      {4, 7, kTiny, 1, 0},
      {4, 7, kTiny, 1, 1},
      {4, 7, 1.0, 1, 2},
      {7, 9, 0.5, 2, 1},
  };
  const std::vector<LevelExcess> excess = {{4, 1.0, 0}, {4, kTiny, 2}, {4, kTiny, 1}, {9, 0.25, 3}};
  std::vector<LevelEdge> shuffled(in_order.rbegin(), in_order.rend());
  std::rotate(shuffled.begin(), shuffled.begin() + 3, shuffled.end());
  std::vector<LevelExcess> excess_shuffled(excess.rbegin(), excess.rend());
  for (const auto& edges : {in_order, shuffled}) {
    const LevelRows got = assemble_level_rows(rows, edges, excess_shuffled);
    EXPECT_EQ(got.row_ptrs, (std::vector<u32>{0, 2, 4}));
    EXPECT_EQ(got.col_indices, (std::vector<u32>{7, 9, 4, 7}));
    // (4, 7): 2^-53 + 2^-53 + 1; (4, 9): 1 + 2^-53 + 2^-53, the same pair in both rows.
    const f64 low_first = (kTiny + kTiny) + 1.0;
    EXPECT_EQ(got.values, (std::vector<f64>{-low_first, -1.0, -1.0, -0.5}));
    EXPECT_EQ(got.excess, (std::vector<f64>{1.0, 0.25}));
    EXPECT_EQ(got.diagonal, (std::vector<f64>{(low_first + 1.0) + 1.0, (1.0 + 0.5) + 0.25}));
  }
}

TEST(LevelRowsTest, RefusesContributionsItCannotPlace) {
  const std::vector<u32> rows = {4, 9};
  struct Refused {
    std::string name;
    std::vector<u32> rows;
    std::vector<LevelEdge> edges;
    std::vector<LevelExcess> excess;
    std::string message;
  };
  const std::vector<Refused> table = {
      {"rows out of order", {9, 4}, {}, {}, "a level node's rows do not increase"},
      {"an edge b < a", rows, {{9, 4, 1.0, 0, 0}}, {}, "a level edge does not join a < b"},
      {"an edge elsewhere", rows, {{5, 7, 1.0, 0, 0}}, {}, "a level edge touches none of the node's rows"},
      {"an edge twice", rows, {{4, 7, 1.0, 1, 2}, {4, 7, 2.0, 1, 2}}, {}, "a level edge contributed twice"},
      {"an excess elsewhere", rows, {}, {{5, 1.0, 0}}, "a level excess names none of the node's rows"},
      {"an excess twice", rows, {}, {{4, 1.0, 2}, {4, 1.0, 2}}, "a level excess contributed twice"},
  };
  for (const Refused& r : table) {
    SCOPED_TRACE(r.name);
    try {
      (void)assemble_level_rows(r.rows, r.edges, r.excess);
      ADD_FAILURE() << "accepted";
    } catch (const InternalError& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
}

}  // namespace
}  // namespace morvane::detail
