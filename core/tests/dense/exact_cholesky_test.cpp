#include "dense/exact_cholesky.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/dense_factor.hpp"
#include "fixtures/internal_error.hpp"
#include "fixtures/problems.hpp"

namespace morvane::detail {
namespace {

using Pivot = fallback::InvalidPivot;
using fallback::WillNotFit;
using fixtures::from_triplets;
using fixtures::OwnedCsr;
using fixtures::Triplet;

constexpr f64 kNaN = std::numeric_limits<f64>::quiet_NaN();
constexpr f64 kInf = std::numeric_limits<f64>::infinity();

// The ingestion borrows the matrix's arrays, so both live together.
struct Ingested {
  OwnedCsr matrix;
  Ingestion ing;
};

Ingested ingest_or_die(OwnedCsr matrix) {
  Ingested out{std::move(matrix), {}};
  auto ing = ingest(out.matrix.view());
  if (!ing) ADD_FAILURE() << to_message(ing.error());
  out.ing = std::move(*ing);
  return out;
}

// Factors block b of the layout, or the whole graph when there is no layout.
std::expected<std::vector<f64>, ExactError> factor_block(const Ingestion& ing, u64 b) {
  if (!ing.layout) return exact::factor(ing, BlockView::whole(ing.n_total), ing.n_total);
  BlockWalk walk(*ing.layout, ing.n_total);
  const BlockView view = walk.view(b);
  return exact::factor(ing, view, view.length());
}

using fixtures::internal_error_text;

// Path 0 -1- 1 -2- 2, a Laplacian: vertex 2 is grounded, A = [[1, -1], [-1, 3]] (vertex 1
// keeps its edge to 2 on the diagonal), so L = [[1], [-1, √2]] exactly.
const std::vector<Triplet> kPath = {{0, 0, 1},  {0, 1, -1}, {1, 0, -1}, {1, 1, 3},
                                    {1, 2, -2}, {2, 1, -2}, {2, 2, 2}};

struct FactorCase {
  const char* name;
  u32 n;
  std::vector<Triplet> triplets;
  u64 block;
  std::vector<f64> lower;
};

TEST(ExactFactorTest, PackedFactorOfSmallBlocks) {
  const FactorCase cases[] = {
      {"two-vertex Laplacian",
       2,
       {{0, 0, 3}, {0, 1, -3}, {1, 0, -3}, {1, 1, 3}},
       0,
       {std::sqrt(3.0)}},
      // Vertex 0 and the ground vertex: A is the 1 x 1 input matrix.
      {"single row with excess", 1, {{0, 0, 2}}, 0, {std::sqrt(2.0)}},
      {"grounded Laplacian path", 3, kPath, 0, {1, -1, std::sqrt(2.0)}},
      // The lower mirror differs within the symmetry tolerance; only the upper entry
      // (0, 1) = -1 may enter A.
      {"lower entries ignored",
       3,
       {{0, 0, 1},
        {0, 1, -1},
        {1, 0, -(1 + 0x1p-50)},
        {1, 1, 3},
        {1, 2, -2},
        {2, 1, -2},
        {2, 2, 2}},
       0,
       {1, -1, std::sqrt(2.0)}},
      // Unsorted rows with a duplicate: the canonical copy is read, (0, 1) merged to -1.
      {"rewritten rows",
       3,
       {{0, 1, -0.5},
        {0, 0, 1},
        {0, 1, -0.5},
        {1, 2, -2},
        {1, 0, -1},
        {1, 1, 3},
        {2, 2, 2},
        {2, 1, -2}},
       0,
       {1, -1, std::sqrt(2.0)}},
      // Explicit zeros (of both signs) between blocks {0, 1, 2} and {3, 4} join nothing, and
      // must not be taken for columns of the block.
      {"explicit zeros across blocks",
       5,
       {{0, 0, 1},
        {0, 1, -1},
        {0, 3, -0.0},
        {1, 0, -1},
        {1, 1, 3},
        {1, 2, -2},
        {1, 4, 0},
        {2, 1, -2},
        {2, 2, 2},
        {3, 0, 0},
        {3, 3, 1},
        {3, 4, -1},
        {4, 1, 0},
        {4, 3, -1},
        {4, 4, 1}},
       0,
       {1, -1, std::sqrt(2.0)}},
      // Blocks [0, 3] and [1, 2, 4, 5 (ground)]: vertex 1 has excess 1 and vertex 4 excess
      // 2, so A = [[2, -1, 0], [-1, 1, 0], [0, 0, 2]] over local 0 .. 2 = vertices 1, 2, 4.
      {"block of a layout with the ground vertex",
       5,
       {{0, 0, 1},
        {0, 3, -1},
        {1, 1, 2},
        {1, 2, -1},
        {2, 1, -1},
        {2, 2, 1},
        {3, 0, -1},
        {3, 3, 1},
        {4, 4, 2}},
       1,
       // Column 0 is scaled by the reciprocal of its pivot, so L(1, 0) = -(1/√2), whose square
       // need not be 1/2 exactly.
       {std::sqrt(2.0), -(1 / std::sqrt(2.0)),
        std::sqrt(1 - (1 / std::sqrt(2.0)) * (1 / std::sqrt(2.0))), 0, 0, std::sqrt(2.0)}},
  };
  for (const FactorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Ingested in = ingest_or_die(from_triplets(c.n, c.triplets));
    const auto lower = factor_block(in.ing, c.block);
    ASSERT_TRUE(lower.has_value()) << to_message(lower.error());
    EXPECT_EQ(*lower, c.lower);
  }
}

struct PivotCase {
  const char* name;
  u32 n;
  std::vector<Triplet> triplets;
  // Overrides of the ingested diagonal, by working index; they stand for pivots that
  // rounding or overflow would produce in larger blocks.
  std::vector<std::pair<u32, f64>> diagonal;
  u64 block;
  Pivot expected;
  const char* text;
};

TEST(ExactFactorTest, FirstUnusablePivotByLocalColumn) {
  using enum DenseFailure;
  const PivotCase cases[] = {
      {"zero",
       3,
       kPath,
       {{0, 0.0}},
       0,
       {{0, NonPositivePivot}},
       "vertex 0: pivot is zero or negative"},
      {"negative zero", 3, kPath, {{0, -0.0}}, 0, {{0, NonPositivePivot}}, ""},
      {"negative", 3, kPath, {{0, -1}}, 0, {{0, NonPositivePivot}}, ""},
      {"NaN", 3, kPath, {{0, kNaN}}, 0, {{0, NonFinitePivot}}, "vertex 0: pivot is not finite"},
      {"plus infinity", 3, kPath, {{0, kInf}}, 0, {{0, NonFinitePivot}}, ""},
      // Finiteness is tested first.
      {"minus infinity", 3, kPath, {{0, -kInf}}, 0, {{0, NonFinitePivot}}, ""},
      // Column 1 fails; column 2 (zero diagonal) is never examined.
      {"first failing column wins",
       4,
       {{0, 0, 1},
        {0, 1, -1},
        {1, 0, -1},
        {1, 1, 2},
        {1, 2, -1},
        {2, 1, -1},
        {2, 2, 2},
        {2, 3, -1},
        {3, 2, -1},
        {3, 3, 1}},
       {{1, kNaN}, {2, 0.0}},
       0,
       {{1, NonFinitePivot}},
       ""},
      // An accepted Laplacian: 1 + 2^-60 rounds to 1 on vertex 1's diagonal, so the Schur
      // complement 1 - 1² is exactly zero.
      {"rounding to zero in a real Laplacian",
       3,
       {{0, 0, 1},
        {0, 1, -1},
        {1, 0, -1},
        {1, 1, 1},
        {1, 2, -0x1p-60},
        {2, 1, -0x1p-60},
        {2, 2, 0x1p-60}},
       {},
       0,
       {{1, NonPositivePivot}},
       "vertex 1: pivot is zero or negative"},
      // The same path as vertices 1, 3, 4 of block 1: the local column 1 is reported, not
      // vertex 3.
      {"local column inside a layout block",
       5,
       {{0, 0, 1},
        {0, 2, -1},
        {1, 1, 1},
        {1, 3, -1},
        {2, 0, -1},
        {2, 2, 1},
        {3, 1, -1},
        {3, 3, 1},
        {3, 4, -0x1p-60},
        {4, 3, -0x1p-60},
        {4, 4, 0x1p-60}},
       {},
       1,
       {{1, NonPositivePivot}},
       ""},
  };
  for (const PivotCase& c : cases) {
    SCOPED_TRACE(c.name);
    Ingested in = ingest_or_die(from_triplets(c.n, c.triplets));
    for (const auto& [v, d] : c.diagonal)
      in.ing.diagonal[v] = d;
    const auto lower = factor_block(in.ing, c.block);
    ASSERT_FALSE(lower.has_value());
    EXPECT_EQ(lower.error(), ExactError(c.expected));
    if (*c.text) {
      EXPECT_EQ(to_message(lower.error()), c.text);
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(ExactFactorTest, PackedArrayThatCannotBeAllocated) {
  // The size test comes before anything of the block is read, so a whole-graph view of the
  // claimed length over a one-row matrix suffices.
  struct Case {
    const char* name;
    u64 dim;
    bool reaches_allocator;
  };
  const Case cases[] = {
      {"dim(dim - 1) overflows", (u64{1} << 32) + 1, false},
      {"byte size overflows", (u64{1} << 31) + 2, false},
      {"more values than an array holds", u64{1} << 31, false},
      {"allocation refused", u64{1} << 30, true},
  };
  const Ingested in = ingest_or_die(from_triplets(1, {{0, 0, 1}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The address sanitizer ends the process on a refused throwing allocation instead of
    // raising std::bad_alloc.
    if (c.reaches_allocator && kAddressSanitizer) continue;
    const auto lower = exact::factor(in.ing, BlockView::whole(c.dim), c.dim);
    ASSERT_FALSE(lower.has_value());
    EXPECT_EQ(lower.error(), ExactError(WillNotFit{c.dim - 1}));
  }
  EXPECT_EQ(to_message(ExactError(WillNotFit{24})), "24 variables do not fit in memory");
}

// The control is polled between rows and changes no operation: the factor is the same bits
// with a live control, and a cancelled one stops it with Cancelled before the first row.
TEST(ExactFactorTest, ControlCancelsAndChangesNoBit) {
  const Ingested in = ingest_or_die(fixtures::grid2d(12, 12, true));
  const u64 dim = in.ing.n_total;
  const auto plain = exact::factor(in.ing, BlockView::whole(dim), dim);
  ASSERT_TRUE(plain.has_value());
  Control live;
  const auto watched = exact::factor(in.ing, BlockView::whole(dim), dim, &live);
  ASSERT_TRUE(watched.has_value());
  EXPECT_EQ(std::memcmp(plain->data(), watched->data(), plain->size() * sizeof(f64)), 0);
  Control cancelled;
  cancelled.cancel = true;
  EXPECT_THROW((void)exact::factor(in.ing, BlockView::whole(dim), dim, &cancelled), Cancelled);
}

TEST(ExactFactorTest, BrokenBlockInputsAreInternalErrors) {
  const Ingested in = ingest_or_die(from_triplets(3, kPath));
  const std::vector<u32> vertices{0, 1, 2};
  const std::vector<u32> stale{0, 0, 0};
  const std::vector<u32> beyond{2, 7, 8};
  const std::vector<u32> position{0, 1, 2, 0, 0, 0, 0, 3, 4};
  struct Case {
    const char* name;
    BlockView view;
    u64 dim;
    const char* text;
  };
  const Case cases[] = {
      {"no vertices", BlockView::whole(0), 0, "a block has at least one vertex"},
      {"order differs from the block", BlockView::whole(3), 2,
       "dense block order differs from its block"},
      // local_index names local 0 for vertex 1: the entry (0, 1) leads outside the block.
      {"stale local index", BlockView(vertices, stale), 3, "matrix column outside its block"},
      {"vertex beyond the diagonal", BlockView(beyond, position), 3,
       "block vertex beyond the diagonal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal_error_text([&] { (void)exact::factor(in.ing, c.view, c.dim); }), c.text);
  }
}

TEST(ExactFactorTest, FactorSolvesTheGroundedSystem) {
  struct Case {
    const char* name;
    OwnedCsr matrix;
  };
  const Case cases[] = {
      // Grounded through vertex 0: A is the whole 16 x 16 matrix.
      {"grounded 4 x 4 grid", fixtures::grid2d(4, 4, true)},
      // A Laplacian: A drops the last vertex's row and column.
      {"random 6-regular Laplacian", fixtures::random_regular(24, 6, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ingested in = ingest_or_die(c.matrix);
    ASSERT_FALSE(in.ing.layout.has_value());
    const u64 dim = in.ing.n_total;
    const u64 m = dim - 1;
    const auto lower = exact::factor(in.ing, BlockView::whole(dim), dim);
    ASSERT_TRUE(lower.has_value()) << to_message(lower.error());
    ASSERT_EQ(lower->size(), dim * m / 2);
    const Block block{dim, false, DenseBlock{*lower}};

    // b on the m pivot rows; the grounded entry is set by the solve and comes back 0.
    fixtures::TestRng rng(11);
    std::vector<f64> x(dim, 0.0);
    for (u64 i = 0; i < m; ++i)
      x[i] = rng.uniform() - 0.5;
    const std::vector<f64> b(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(m));
    block.solve_canonical(x);
    EXPECT_EQ(x[m], 0.0);

    // A x over the pivot rows: the grounded column multiplies x[m] = 0.
    std::vector<f64> full(c.matrix.n + 1, 0.0);
    std::copy(x.begin(), x.end(), full.begin());
    std::vector<f64> ax(c.matrix.n, 0.0);
    fixtures::multiply(c.matrix.view(), full, ax);
    f64 x_norm = 0.0;
    f64 b_norm = 0.0;
    f64 max_diagonal = 0.0;
    for (u64 i = 0; i < m; ++i) {
      x_norm = std::max(x_norm, std::fabs(x[i]));
      b_norm = std::max(b_norm, std::fabs(b[i]));
      max_diagonal = std::max(max_diagonal, in.ing.diagonal[i]);
    }
    const f64 tol = fixtures::dense_residual_bound(m, max_diagonal, x_norm, b_norm);
    for (u64 i = 0; i < m; ++i) {
      EXPECT_NEAR(ax[i], b[i], tol) << "row " << i;
    }
  }
}

}  // namespace
}  // namespace morvane::detail
