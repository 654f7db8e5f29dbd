// permuted_csr: row and column ordering[k] become k, rows sorted by their new columns, entries
// of equal column kept in their stored order.
#include "ingest/permuted_csr.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "fixtures/problems.hpp"

namespace morvane::detail {
namespace {

TEST(PermutedCsrTest, RowsAndColumnsMove) {
  // 3 x 3 with a duplicate (0, 2) stored twice: its two values stay in their order.
  const std::vector<u32> row_ptrs = {0, 3, 5, 7};
  const std::vector<u32> cols = {2, 0, 2, 1, 0, 2, 1};
  const std::vector<f64> values = {-1.0, 4.0, -0.5, 3.0, -2.0, 2.0, -3.0};
  const CsrRef a = *CsrRef::create(row_ptrs, cols, values, 3);
  struct Case {
    const char* name;
    std::vector<u32> ordering;
    std::vector<u32> row_ptrs, cols;
    std::vector<f64> values;
  };
  const std::vector<Case> cases = {
      {"identity", {0, 1, 2}, {0, 3, 5, 7}, {0, 2, 2, 0, 1}, {}},
      {"reversed", {2, 1, 0}, {0, 2, 4, 7}, {0, 1, 1, 2, 0, 0, 2}, {2.0, -3.0, 3.0, -2.0, -1.0, -0.5, 4.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PermutedCsr p = permuted_csr(a, c.ordering);
    EXPECT_EQ(p.row_ptrs, c.row_ptrs);
    if (!c.values.empty()) {
      EXPECT_EQ(p.col_indices, c.cols);
      EXPECT_EQ(p.values, c.values);
    }
    EXPECT_TRUE(CsrRef::create(p.row_ptrs, p.col_indices, p.values, p.n).has_value());
  }
}

TEST(PermutedCsrTest, AnOrderingThatIsNoPermutationIsAnInternalError) {
  const fixtures::OwnedCsr m = fixtures::grid2d(2, 2, true);
  for (const std::vector<u32>& ordering : std::vector<std::vector<u32>>{{0, 1, 2}, {0, 1, 2, 2}, {0, 1, 2, 4}}) {
    EXPECT_THROW((void)permuted_csr(m.view(), ordering), InternalError);
  }
}

}  // namespace
}  // namespace morvane::detail
