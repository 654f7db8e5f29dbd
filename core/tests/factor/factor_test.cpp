#include "morvane/morvane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/dense_factor.hpp"
#include "fixtures/internal_error.hpp"
#include "fixtures/problems.hpp"

namespace morvane::detail {
namespace {

// Counts global allocations, so that the solve's one temporary can be asserted. Every
// unaligned form is replaced, so that no allocation meets a deallocation of another family.
u64 g_allocations = 0;
u64 g_allocated_bytes = 0;

void* counted_allocation(std::size_t size) noexcept {
  ++g_allocations;
  g_allocated_bytes += size;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace
}  // namespace morvane::detail

void* operator new(std::size_t size) {
  if (void* p = morvane::detail::counted_allocation(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return morvane::detail::counted_allocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return morvane::detail::counted_allocation(size);
}
// Not inlined, so that the compiler does not pair new-expressions with the free inside.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  ::operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  ::operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  ::operator delete(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  ::operator delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  ::operator delete(p);
}

namespace morvane::detail {
namespace {

using solve_error::RhsTooLong;
using solve_error::WorkTooSmall;
using fixtures::OwnedCsr;
using fixtures::random_vector;

constexpr f64 kSentinel = 7.25;

// Ten rows in four components, labels interleaved so that the permutation is not trivial:
//   {0, 3, 5} with excess 1.5 on row 3: the grounded block [0, 3, 5, 10];
//   {1, 4}; {2}, an empty row; the cycle {6, 7, 8, 9}.
OwnedCsr components_matrix() {
  std::vector<f64> excess(10, 0.0);
  excess[3] = 1.5;
  return fixtures::laplacian(
      10,
      {{0, 3, 2}, {3, 5, 1}, {0, 5, 0.5}, {1, 4, 3}, {6, 7, 1}, {7, 8, 2}, {8, 9, 1}, {6, 9, 4}},
      excess);
}

// The matrix, its ingestion and its all-dense factor, kept together: the ingestion
// borrows the matrix's arrays.
struct DenseProblem {
  OwnedCsr matrix;
  Ingestion ing;
  Factor factor;
};

DenseProblem dense_problem(OwnedCsr matrix) {
  DenseProblem p{std::move(matrix), {}, {}};
  auto ing = ingest(p.matrix.view());
  if (!ing) {
    ADD_FAILURE() << to_message(ing.error());
    return p;
  }
  p.ing = std::move(*ing);
  auto factor = fixtures::dense_factor(p.ing);
  if (!factor) {
    ADD_FAILURE() << to_message(factor.error());
    return p;
  }
  p.factor = std::move(*factor);
  return p;
}

std::vector<f64> solve(const Factor& factor, const std::vector<f64>& rhs) {
  std::vector<f64> out(factor.n(), kSentinel);
  const auto done = factor.solve_into(rhs, out);
  if (!done) ADD_FAILURE() << to_message(done.error());
  return out;
}

using fixtures::internal_error_text;

TEST(SolveIntoTest, LengthErrorsWriteNothing) {
  const DenseProblem p = dense_problem(components_matrix());
  ASSERT_EQ(p.factor.n(), 11u);
  ASSERT_EQ(p.factor.matrix_dim(), 10u);
  const Factor empty;
  struct Case {
    const char* name;
    const Factor& factor;
    u64 rhs;
    u64 out;
    SolveError expected;
    const char* text;
  };
  const Case cases[] = {
      {"rhs longer than N", p.factor, 11, 11, RhsTooLong{11, 10},
       "rhs length 11 exceeds original matrix dimension 10"},
      // out holds all N rows but not the ground vertex.
      {"out shorter than n", p.factor, 10, 10, WorkTooSmall{10, 11},
       "work buffer too small: got 10, need at least 11"},
      {"rhs is checked first", p.factor, 12, 3, RhsTooLong{12, 10}, ""},
      {"factor of dimension 0", empty, 1, 4, RhsTooLong{1, 0},
       "rhs length 1 exceeds original matrix dimension 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<f64> rhs(c.rhs, 1.0);
    std::vector<f64> out(c.out, kSentinel);
    const auto done = c.factor.solve_into(rhs, out);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.expected);
    if (*c.text) {
      EXPECT_EQ(to_message(done.error()), c.text);
    }
    EXPECT_EQ(out, std::vector<f64>(c.out, kSentinel));
  }
}

TEST(SolveIntoTest, FactorOfDimensionZeroWritesNothing) {
  const Factor empty;
  std::vector<f64> out(2, kSentinel);
  EXPECT_TRUE(empty.solve_into({}, out).has_value());
  EXPECT_EQ(out, std::vector<f64>(2, kSentinel));
}

TEST(SolveIntoTest, ShortRhsIsZeroPaddedAndOutBeyondNKeptAsIs) {
  const DenseProblem p = dense_problem(components_matrix());
  const u64 n = p.factor.n();
  const std::vector<f64> b = random_vector(4, 1);
  std::vector<f64> padded(10, 0.0);
  std::copy(b.begin(), b.end(), padded.begin());
  struct Case {
    const char* name;
    std::vector<f64> rhs;
    std::vector<f64> expected;
  };
  const Case cases[] = {
      {"short rhs", b, solve(p.factor, padded)},
      {"empty rhs", {}, std::vector<f64>(n, 0.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<f64> out(n + 3, kSentinel);
    ASSERT_TRUE(p.factor.solve_into(c.rhs, out).has_value());
    const auto tail = out.begin() + static_cast<std::ptrdiff_t>(n);
    EXPECT_EQ(std::vector<f64>(out.begin(), tail), c.expected);
    EXPECT_EQ(std::vector<f64>(tail, out.end()), std::vector<f64>(3, kSentinel));
  }
}

// The original matrix's rows, grouped by block, with whether the block holds the ground.
struct RowBlock {
  std::vector<u32> rows;
  bool singular;
};
const std::vector<RowBlock> kComponents = {
    {{0, 3, 5}, false}, {{1, 4}, true}, {{2}, true}, {{6, 7, 8, 9}, true}};

TEST(SolveIntoTest, AllDenseFactorSolvesItsSystem) {
  const DenseProblem p = dense_problem(components_matrix());
  ASSERT_TRUE(p.factor.permutation().has_value());
  const std::vector<f64> b = random_vector(10, 2);
  const std::vector<f64> z = solve(p.factor, b);
  // The ground vertex's entry is exactly 0, not merely small.
  EXPECT_EQ(z[10], 0.0);

  // A z = b on the grounded block; A z = b - mean(b) with mean(z) = 0 on a Laplacian block.
  std::vector<f64> az(10);
  fixtures::multiply(p.matrix.view(), z, az);
  f64 z_norm = 0.0;
  f64 max_diagonal = 0.0;
  for (u64 i = 0; i < 10; ++i) {
    z_norm = std::max(z_norm, std::fabs(z[i]));
    max_diagonal = std::max(max_diagonal, p.ing.diagonal[i]);
  }
  // The largest block has 4 vertices, so every dense system has order at most 3.
  const f64 tol = fixtures::dense_residual_bound(3, max_diagonal, z_norm, 0.5);
  for (const RowBlock& block : kComponents) {
    SCOPED_TRACE(block.rows.front());
    f64 b_mean = 0.0;
    f64 z_sum = 0.0;
    for (const u32 r : block.rows) {
      b_mean += b[r];
      z_sum += z[r];
    }
    b_mean /= static_cast<f64>(block.rows.size());
    for (const u32 r : block.rows) {
      EXPECT_NEAR(az[r], block.singular ? b[r] - b_mean : b[r], tol) << "row " << r;
    }
    if (block.singular) {
      EXPECT_NEAR(z_sum, 0.0, tol);
    }
  }
}

TEST(SolveIntoTest, LaplacianBlockIgnoresAConstant) {
  const DenseProblem p = dense_problem(components_matrix());
  const std::vector<f64> b = random_vector(10, 3);
  std::vector<f64> shifted = b;
  for (const u32 r : {6, 7, 8, 9})
    shifted[r] += 3.25;
  const std::vector<f64> z = solve(p.factor, b);
  const std::vector<f64> w = solve(p.factor, shifted);
  // Only the preparation sees the constant: b + c - mean rounds differently from b - mean by
  // a few units of u (max|b| + c) per entry. The cycle's pseudo-inverse has ‖·‖∞ = 0.5 and
  // each solve adds rounding of the same order, so 64 u (max|b| + c) covers both.
  const f64 tol = 64 * 0x1p-53 * (0.5 + 3.25);
  for (u64 i = 0; i < 11; ++i) {
    EXPECT_NEAR(w[i], z[i], tol) << "entry " << i;
  }
  f64 sum = 0.0;
  for (const u32 r : {6, 7, 8, 9})
    sum += w[r];
  EXPECT_NEAR(sum, 0.0, tol);
}

// A sequence with random fractions and scales over a random elimination order, steps of 0
// to 6 entries: no matrix behind it, but Gᵀ P D G is symmetric for any such sequence.
Block random_approximate(u64 dim, bool singular, fixtures::TestRng& rng) {
  std::vector<u32> order(dim);
  std::iota(order.begin(), order.end(), 0u);
  for (u64 i = dim; i > 1; --i)
    std::swap(order[i - 1], order[rng.below(static_cast<u32>(i))]);
  ApproximateBlock block;
  EliminationSequence& seq = block.sequence;
  for (u64 k = 0; k + 1 < dim; ++k) {
    const u32 later = static_cast<u32>(dim - 1 - k);
    const u32 entries = rng.below(std::min(later, 6u) + 1);
    f64 rest = 1.0;
    for (u32 e = 0; e < entries; ++e) {
      seq.targets.push_back(order[k + 1 + rng.below(later)]);
      const f64 f = e + 1 == entries ? rest : rest * rng.uniform();
      seq.fractions.push_back(f);
      rest -= f;
    }
    seq.steps.push_back({0.25 + rng.uniform(), order[k], static_cast<u32>(seq.targets.size())});
  }
  block.root = order[dim - 1];
  return Block{dim, singular, std::move(block)};
}

TEST(SolveIntoTest, OperatorIsSymmetric) {
  const DenseProblem dense = dense_problem(components_matrix());

  // Blocks of 7 (grounded), 5 and 1 vertices under a random permutation of 13.
  fixtures::TestRng rng(9);
  std::vector<Block> blocks;
  blocks.push_back(random_approximate(5, true, rng));
  blocks.push_back(random_approximate(7, false, rng));
  blocks.push_back(random_approximate(1, true, rng));
  std::vector<u32> permutation(13);
  std::iota(permutation.begin(), permutation.end(), 0u);
  for (u32 i = 13; i > 1; --i)
    std::swap(permutation[i - 1], permutation[rng.below(i)]);
  // The ground vertex is the last working index and the last vertex of its block.
  const auto ground = std::find(permutation.begin(), permutation.end(), 12u);
  std::iter_swap(ground, permutation.begin() + 11);
  const Factor approximate(std::move(blocks), {}, permutation, 13);

  struct Case {
    const char* name;
    const Factor& factor;
  };
  const Case cases[] = {{"all dense", dense.factor}, {"approximate", approximate}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u64 n = c.factor.matrix_dim();
    std::vector<std::vector<f64>> columns;
    f64 largest = 0.0;
    for (u64 j = 0; j < n; ++j) {
      std::vector<f64> e(n, 0.0);
      e[j] = 1.0;
      columns.push_back(solve(c.factor, e));
      for (u64 i = 0; i < n; ++i)
        largest = std::max(largest, std::fabs(columns[j][i]));
    }
    // Z e_j and Zᵀ e_j accumulate the same nonnegative products of G, D and Gᵀ (or of the
    // dense factor) in different orders, followed by the two projections, each entry
    // rounded at most a few times per vertex: 64 n u of the largest entry is a safe bound.
    const f64 tol = 64 * static_cast<f64>(c.factor.n()) * 0x1p-53 * largest;
    for (u64 i = 0; i < n; ++i) {
      for (u64 j = 0; j < i; ++j) {
        EXPECT_NEAR(columns[j][i], columns[i][j], tol) << i << ", " << j;
      }
    }
  }
}

TEST(SolveIntoTest, AllocatesOnlyTheTemporaryOfAPermutation) {
  struct Case {
    const char* name;
    OwnedCsr matrix;
    u64 allocations;
  };
  const Case cases[] = {
      {"one block, no permutation", fixtures::grid2d(3, 3, true), 0},
      {"several blocks", components_matrix(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DenseProblem p = dense_problem(c.matrix);
    const std::vector<f64> b = random_vector(p.factor.matrix_dim(), 4);
    std::vector<f64> out(p.factor.n());
    const u64 allocations = g_allocations;
    const u64 bytes = g_allocated_bytes;
    const bool done = p.factor.solve_into(b, out).has_value();
    EXPECT_EQ(g_allocations - allocations, c.allocations);
    EXPECT_EQ(g_allocated_bytes - bytes, c.allocations * p.factor.n() * sizeof(f64));
    EXPECT_TRUE(done);
  }
}

// One Laplacian block of two vertices: pivot 0 sends its value to the root 1.
Block pair_block(bool singular) {
  return Block{2, singular, ApproximateBlock{{{{1.0, 0, 1}}, {1}, {1.0}}, 1}};
}

TEST(SolveIntoTest, BrokenFactorsAreInternalErrors) {
  std::vector<Block> two_pairs;
  two_pairs.push_back(pair_block(true));
  two_pairs.push_back(pair_block(true));
  std::vector<Block> one_pair;
  one_pair.push_back(pair_block(true));
  std::vector<Block> two_grounded;
  two_grounded.push_back(pair_block(false));
  two_grounded.push_back(pair_block(false));
  struct Case {
    const char* name;
    Factor factor;
    const char* text;
  };
  const Case cases[] = {
      {"permutation entry not below n", Factor(one_pair, {}, std::vector<u32>{0, 2}, 2),
       "permutation entry outside the working range"},
      {"permutation shorter than n", Factor(one_pair, {}, std::vector<u32>{0}, 2),
       "permutation length differs from the working dimension"},
      {"dimensions beyond n", Factor(two_pairs, {}, std::nullopt, 3),
       "block dimensions add up to more than the working dimension"},
      {"dimensions short of n", Factor(one_pair, {}, std::nullopt, 3),
       "block dimensions add up to less than the working dimension"},
      {"two grounded blocks", Factor(two_grounded, {}, std::nullopt, 4),
       "more than one block holds the ground vertex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<f64> out(c.factor.n(), 0.0);
    EXPECT_EQ(internal_error_text([&] { (void)c.factor.solve_into({}, out); }), c.text);
  }
}

}  // namespace
}  // namespace morvane::detail
