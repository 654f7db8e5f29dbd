/*
 * Tests CsrRef::create's structural checks, which report the first failure in a fixed order and
 * turn each CsrError into an exact text. The tests also show that create accepts content that only
 * later stages judge, that cast_slice returns a separate copy, and how MorvaneError variants read
 * as messages.
 */
#include "morvane/morvane.hpp"

#include "ingest/csr_ref.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morvane::detail {
namespace {

using namespace csr_error;

// Each case is built to fail exactly one check, the one named by expected, with text as its
// message.
struct CsrCase {
  const char* name;
  std::vector<u32> row_ptrs;
  std::vector<u32> col_indices;
  std::vector<f64> values;
  u32 n;
  CsrError expected;
  const char* text;
};

// The order shown: row_ptrs length, then col_indices against values length, then row_ptrs[0], then
// row_ptrs[n], then monotonicity, then columns. For example, {5, 0} passes the length check for n
// = 1, but the 2 against 1 length mismatch is reported before the bad start.
TEST(CsrRefTest, ChecksInOrderWithExactTexts) {
  const CsrCase cases[] = {
      {"empty row_ptrs for n = 0",
       {},
       {},
       {},
       0,
       RowPtrsLength{1, 0},
       "row_ptrs length != n + 1 (expected 1, got 0)"},
      {"row_ptrs too long",
       {0, 0, 0},
       {},
       {},
       1,
       RowPtrsLength{2, 3},
       "row_ptrs length != n + 1 (expected 2, got 3)"},
      // Lengths are compared before any content of row_ptrs is looked at.
      {"length mismatch before bad start",
       {5, 0},
       {0, 0},
       {1.0},
       1,
       LengthMismatch{2, 1},
       "col_indices and values have different lengths (2 != 1)"},
      {"start not zero, end never reached",
       {1, 1},
       {0},
       {1.0},
       1,
       RowPtrsStart{1},
       "row_ptrs[0] must be 0 (got 1)"},
      {"end not nnz",
       {0, 1, 3},
       {0, 1},
       {1.0, 1.0},
       2,
       RowPtrsEnd{3, 2},
       "row_ptrs[n] must equal nnz (3 != 2)"},
      {"decreasing",
       {0, 3, 2, 3},
       {0, 1, 2},
       {1.0, 1.0, 1.0},
       3,
       RowPtrsDecreasing{1, 3, 2},
       "row_ptrs is not non-decreasing at row 1: 3 > 2"},
      // Check 6 scans storage order, not rows: position 1 comes before position 2.
      {"first bad column in storage order",
       {0, 1, 3},
       {0, 7, 2},
       {1.0, 1.0, 1.0},
       2,
       ColumnOutOfBounds{1, 7, 2},
       "column index out of bounds at position 1: 7 >= 2"},
      {"column equal to n",
       {0, 1},
       {1},
       {1.0},
       1,
       ColumnOutOfBounds{0, 1, 1},
       "column index out of bounds at position 0: 1 >= 1"},
  };
  for (const CsrCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed create returns the CsrError, which must equal the case's variant field for field.
    const auto result = CsrRef::create(c.row_ptrs, c.col_indices, c.values, c.n);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(to_message(result.error()), c.text);
  }
}

// n = 0 with row_ptrs {0} is valid structure. The second matrix breaks only rules that later
// stages check.
TEST(CsrRefTest, AcceptsWhatOnlyLaterStagesJudge) {
  // n = 0; then unsorted columns, duplicates, explicit zeros, a missing diagonal, an empty
  // row and a positive off-diagonal: none of them is structural.
  const std::vector<u32> empty_ptrs{0};
  EXPECT_TRUE(CsrRef::create(empty_ptrs, {}, {}, 0).has_value());

  // Row 0 covers positions 0..3, row 1 is empty at 3..3, and row 2 covers 3..5, so row_begin(2)
  // and row_end(2) return 3 and 5.
  const std::vector<u32> row_ptrs{0, 3, 3, 5};
  const std::vector<u32> cols{2, 0, 2, 0, 1};
  const std::vector<f64> values{1.0, 0.0, -2.0, 5.0, 3.0};
  const auto view = CsrRef::create(row_ptrs, cols, values, 3);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->nnz(), 5u);
  EXPECT_EQ(view->row_begin(2), 3u);
  EXPECT_EQ(view->row_end(2), 5u);
}

// The copy keeps every value, including 4294967295, and has its own storage.
TEST(CsrRefTest, CastSliceCopies) {
  const std::vector<u32> source{0, 4294967295u, 7};
  const std::vector<u32> copy = cast_slice(source);
  EXPECT_EQ(copy, source);
  EXPECT_NE(copy.data(), source.data());
}

// Csr errors get an "invalid CSR matrix: " prefix. DimensionCapacity shows n = 4294967296, one
// past the u32 range, and the largest u64 vertex prints in full.
TEST(ErrorTest, MorvaneErrorTexts) {
  using namespace morvane_error;
  const std::pair<MorvaneError, const char*> cases[] = {
      {Csr{RowPtrsStart{1}}, "invalid CSR matrix: row_ptrs[0] must be 0 (got 1)"},
      {Csr{DimensionCapacity{4294967296}},
       "invalid CSR matrix: matrix dimension exceeds index type capacity (n=4294967296)"},
      {PositiveOffDiagonal{0, 1},
       "off-diagonal (0, 1) is positive; morvane requires SDDM/Laplacian input "
       "(off-diagonals must be <= 0)"},
      {NonFiniteValue{3}, "matrix value at CSR position 3 is not finite"},
      {NotSymmetric{2, 5}, "matrix is not symmetric at (2, 5) and (5, 2)"},
      {NotDiagonallyDominant{4},
       "row 4 is not diagonally dominant; morvane requires SDDM/Laplacian input"},
      {NonFiniteRowSum{6},
       "row 6 sums to a non-finite diagonal or off-diagonal magnitude; morvane requires "
       "SDDM/Laplacian input"},
      {ExactFactorization{{7, DenseFailure::NonPositivePivot}},
       "exact dense Cholesky failed at vertex 7: pivot is zero or negative"},
      {ExactFactorization{{18446744073709551615ull, DenseFailure::NonFinitePivot}},
       "exact dense Cholesky failed at vertex 18446744073709551615: pivot is not finite"},
  };
  for (const auto& [error, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_message(error), text);
  }
}

}  // namespace
}  // namespace morvane::detail
