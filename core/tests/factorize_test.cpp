/*
 * Tests that factorize and factorize_view split a graph matrix into blocks, pick dense or
 * approximate elimination per block, and report failures either as errors or as fallback records.
 * The helper factor_or_fail turns any error into a non-fatal test failure, so the other checks in
 * a case still run. Hashes from fixtures::factor_hash compare whole factors, which shows that a
 * factor does not change across repeated runs, thread counts or refused threads. The Control and
 * FactorStats objects passed through FactorizeOptions are checked for step counts and
 * cancellation. A small conjugate-gradient solver at the end uses Factor::solve_into as a
 * preconditioner to check that the factor actually speeds convergence.
 */
#include "morvane/morvane.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

#include "fixtures/fingerprint.hpp"
#include "fixtures/problems.hpp"
#include "fixtures/refused_threads.hpp"

namespace morvane::detail {
namespace {

using fixtures::from_triplets;
using fixtures::OwnedCsr;

// On error this adds a failure with the error text and returns a default-constructed Factor, so
// the test keeps going and its later expectations report too.
Factor factor_or_fail(const OwnedCsr& m, const FactorConfig& config = {}) {
  auto result = factorize(m.view(), config);
  if (!result) ADD_FAILURE() << to_message(result.error());
  return result ? std::move(*result) : Factor();
}

// The aggregate order is seed, then split, then backend. The split stays nullopt unless given, and
// the backend is always the approximate one.
FactorConfig approximate(u64 seed = 0, std::optional<u32> split = std::nullopt) {
  return FactorConfig{seed, split, BackendChoice::approximate()};
}

// n is the factor's dimension, which counts an added ground vertex. permutation stays nullopt when
// the blocks already lie in identity order.
struct ShapeCase {
  const char* name;
  OwnedCsr matrix;
  u64 n;
  u64 blocks;
  std::optional<std::vector<u32>> permutation;
};

TEST(FactorizeTest, BlocksAndPermutation) {
  const ShapeCase cases[] = {
      {"empty", from_triplets(0, {}), 0, 0, std::nullopt},
      {"connected", fixtures::grid2d(3, 3, false), 9, 1, std::nullopt},
      {"components in identity order", fixtures::laplacian(5, {{0, 1, 1}, {1, 2, 1}, {3, 4, 1}}), 5,
       2, std::nullopt},
      {"components {0, 2} and {1}", fixtures::laplacian(3, {{0, 2, 1}}), 3, 2,
       std::vector<u32>{0, 2, 1}},
      // Vertex 0 grounded beside the Laplacian component {1, 2}: n counts the ground vertex.
      {"grounded beside a Laplacian component", fixtures::laplacian(3, {{1, 2, 1}}, {1.0}), 4, 2,
       std::vector<u32>{0, 3, 1, 2}},
  };
  // Both backends must give the same shape. exact_below(24, Error) sends every small block here to
  // dense Cholesky, and no case may fall back.
  for (const BackendChoice backend :
       {BackendChoice::approximate(), BackendChoice::exact_below(24, ExactFailure::Error)}) {
    for (const ShapeCase& c : cases) {
      SCOPED_TRACE(c.name);
      const Factor f = factor_or_fail(c.matrix, FactorConfig{0, std::nullopt, backend});
      EXPECT_EQ(f.n(), c.n);
      EXPECT_EQ(f.blocks().size(), c.blocks);
      EXPECT_EQ(f.permutation(), c.permutation);
      // Each block leaves one vertex uneliminated: in the grounded case 4 - 2 = 2 steps, and in
      // the empty case 0 - 0 = 0.
      EXPECT_EQ(f.step_count(), c.n - c.blocks);
      EXPECT_TRUE(f.fallbacks().empty());
    }
  }
}

// Every entry of this 2x2 matrix is +1, so (0, 1) is a positive off-diagonal. The ingestion error
// comes back unchanged instead of being wrapped as a factorization error.
TEST(FactorizeTest, IngestionErrorsPassThrough) {
  const OwnedCsr m = from_triplets(2, {{0, 0, 1}, {0, 1, 1}, {1, 0, 1}, {1, 1, 1}});
  const auto result = factorize(m.view(), {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), MorvaneError(morvane_error::PositiveOffDiagonal{0, 1}));
}

// Counts the blocks whose kind variant holds a DenseBlock.
u64 dense_blocks(const Factor& f) {
  u64 count = 0;
  for (const Block& b : f.blocks())
    count += std::holds_alternative<DenseBlock>(b.kind) ? 1 : 0;
  return count;
}

// Each case is one connected path, so there is one block. The dense dimension is its length minus
// one: max_dim 3 takes 4 vertices (3 variables) but not 5, one vertex gives 0 variables and never
// qualifies, and the default backend takes 25 but not 26.
TEST(FactorizeTest, RoutesSmallBlocksToDenseCholesky) {
  struct Case {
    const char* name;
    u32 path_length;
    BackendChoice backend;
    bool dense;
  };
  const Case cases[] = {
      {"2 vertices, default", 2, FactorConfig{}.backend, true},
      {"25 vertices, default", 25, FactorConfig{}.backend, true},
      {"26 vertices, default", 26, FactorConfig{}.backend, false},
      {"1 vertex never qualifies", 1, BackendChoice::exact_below(UINT64_MAX, ExactFailure::Error),
       false},
      {"max_dim 0 never qualifies", 2, BackendChoice::exact_below(0, ExactFailure::Error), false},
      {"max_dim 3 takes 4 vertices", 4, BackendChoice::exact_below(3, ExactFailure::Error), true},
      {"max_dim 3 leaves 5 vertices", 5, BackendChoice::exact_below(3, ExactFailure::Error), false},
      {"approximate backend", 3, BackendChoice::approximate(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Chaining v to v + 1 with weight 1 keeps the path connected, which is what the single-block
    // assertion below relies on.
    std::vector<std::tuple<u32, u32, f64>> edges;
    for (u32 v = 0; v + 1 < c.path_length; ++v)
      edges.emplace_back(v, v + 1, 1.0);
    const Factor f = factor_or_fail(fixtures::laplacian(c.path_length, edges),
                                    FactorConfig{0, std::nullopt, c.backend});
    ASSERT_EQ(f.blocks().size(), 1u);
    EXPECT_EQ(dense_blocks(f), c.dense ? 1u : 0u);
    EXPECT_TRUE(f.fallbacks().empty());
  }
}

// Ten vertices; {3, 7, 9} is the one block of more than one vertex. w(3, 9) is so small that
// the diagonal of 3 rounds to w(3, 7) = 1, and the second pivot of the dense factor (local
// 1, vertex 7, with 9 grounded) comes out exactly 0.
OwnedCsr zero_second_pivot() {
  // The other seven vertices have no edges and stay singletons, which is why the fallback test
  // below expects 8 blocks.
  return fixtures::laplacian(10, {{3, 7, 1.0}, {3, 9, 1e-17}});
}

// The failure names global vertex 7, not its local index 1 inside the block {3, 7, 9}.
TEST(FactorizeTest, UnusablePivotNamesTheGlobalVertex) {
  const UnusablePivot pivot{7, DenseFailure::NonPositivePivot};
  const auto failed =
      factorize(zero_second_pivot().view(),
                FactorConfig{0, std::nullopt, BackendChoice::exact_below(24, ExactFailure::Error)});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), MorvaneError(morvane_error::ExactFactorization{pivot}));
  EXPECT_EQ(to_message(failed.error()),
            "exact dense Cholesky failed at vertex 7: pivot is zero or negative");

  // Falling back, the block is eliminated approximately and the record travels with it.
  const Factor f = factor_or_fail(zero_second_pivot());
  // Under the default config the same bad pivot becomes one fallback record, not an error.
  ASSERT_EQ(f.fallbacks().size(), 1u);
  EXPECT_EQ(f.fallbacks()[0], FallbackRecord(fallback::InvalidPivot{pivot}));
  // The block {3, 7, 9} plus seven singletons makes 8 blocks. Only the three-vertex block takes
  // steps (3 - 1 = 2), and since it fell back it is not dense.
  EXPECT_EQ(f.blocks().size(), 8u);
  EXPECT_EQ(dense_blocks(f), 0u);
  EXPECT_EQ(f.step_count(), 2u);
}

#if !defined(__SANITIZE_ADDRESS__)
// The address sanitizer ends the process on a refused allocation instead of throwing, so this
// runs in the optimised build only.
TEST(FactorizeTest, DenseFactorThatDoesNotFitFallsBackEvenUnderError) {
  // 300000 vertices need a packed factor of about 360 GB, which the allocator refuses.
  const u32 n = 300000;
  // A path of n vertices has n - 1 edges and forms one block of n - 1 dense variables.
  std::vector<std::tuple<u32, u32, f64>> edges;
  for (u32 v = 0; v + 1 < n; ++v)
    edges.emplace_back(v, v + 1, 1.0);
  const Factor f = factor_or_fail(
      fixtures::laplacian(n, edges),
      FactorConfig{0, std::nullopt, BackendChoice::exact_below(UINT64_MAX, ExactFailure::Error)});
  ASSERT_EQ(f.fallbacks().size(), 1u);
  // Even with ExactFailure::Error, an allocation that does not fit is recorded as a fallback with
  // 299999 = n - 1 variables instead of failing the call.
  EXPECT_EQ(f.fallbacks()[0], FallbackRecord(fallback::WillNotFit{n - 1}));
  EXPECT_EQ(to_message(f.fallbacks()[0]), "299999 variables do not fit in memory");
  EXPECT_EQ(dense_blocks(f), 0u);
}
#endif

// With the same seed 5, a split of 0 or 1 hashes exactly like no split, while a split of 2 must
// change the factor.
TEST(FactorizeTest, SplitOfZeroOrOneIsNoSplit) {
  const OwnedCsr m = fixtures::random_regular(200, 3, 3);
  const auto none = fixtures::factor_hash(factor_or_fail(m, approximate(5)));
  EXPECT_EQ(fixtures::factor_hash(factor_or_fail(m, approximate(5, 0))), none);
  EXPECT_EQ(fixtures::factor_hash(factor_or_fail(m, approximate(5, 1))), none);
  EXPECT_NE(fixtures::factor_hash(factor_or_fail(m, approximate(5, 2))), none);
}

// The same seed must repeat the hash exactly and a different seed must change it, both without a
// split and with a split of 3.
TEST(FactorizeTest, ReproducibleBitForBit) {
  const OwnedCsr m = fixtures::grid3d(8, 8, 8, true);
  for (const std::optional<u32> split : {std::optional<u32>{}, std::optional<u32>{3}}) {
    EXPECT_EQ(fixtures::factor_hash(factor_or_fail(m, approximate(11, split))),
              fixtures::factor_hash(factor_or_fail(m, approximate(11, split))));
    EXPECT_NE(fixtures::factor_hash(factor_or_fail(m, approximate(11, split))),
              fixtures::factor_hash(factor_or_fail(m, approximate(12, split))));
  }
}

// y = A x for the CSR matrix.
std::vector<f64> multiply(const OwnedCsr& a, const std::vector<f64>& x) {
  // Walks each row's span row_ptrs[i]..row_ptrs[i + 1] and sums value times x at that column.
  std::vector<f64> y(a.n, 0.0);
  for (u32 i = 0; i < a.n; ++i) {
    f64 s = 0.0;
    for (u32 p = a.row_ptrs[i]; p < a.row_ptrs[i + 1]; ++p)
      s += a.values[p] * x[a.col_indices[p]];
    y[i] = s;
  }
  return y;
}

// Loops over a's length, so b must be at least as long.
f64 dot(const std::vector<f64>& a, const std::vector<f64>& b) {
  f64 s = 0.0;
  for (u64 i = 0; i < a.size(); ++i)
    s += a[i] * b[i];
  return s;
}

// Preconditioned conjugate gradient; returns the iterations needed to reach
// ||b - A x|| <= rtol ||b||, or max_iterations + 1.
int pcg(const OwnedCsr& a, const std::vector<f64>& b, const Factor* m, f64 rtol,
        int max_iterations) {
  // m->n() can exceed a.n when ingestion added a ground vertex at the end. work takes the full
  // solution and only its first n entries are copied back.
  const u64 n = a.n;
  std::vector<f64> x(n, 0.0), r = b, z(n), work(m ? m->n() : 0);
  // With no factor the preconditioner is the identity, which makes this plain conjugate gradient.
  auto precondition = [&](const std::vector<f64>& in, std::vector<f64>& out) {
    if (!m) {
      out = in;
      return;
    }
    if (!m->solve_into(in, work)) ADD_FAILURE() << "solve failed";
    std::copy(work.begin(), work.begin() + static_cast<i64>(n), out.begin());
  };
  precondition(r, z);
  std::vector<f64> p = z;
  f64 rz = dot(r, z);
  // The stop test compares ||r|| against rtol times ||b||. x starts at zero, so r starts equal to
  // b.
  const f64 target = rtol * std::sqrt(dot(b, b));
  for (int it = 1; it <= max_iterations; ++it) {
    const std::vector<f64> ap = multiply(a, p);
    // The step length is rz / (p·Ap), and x and r are updated together with it.
    const f64 alpha = rz / dot(p, ap);
    for (u64 i = 0; i < n; ++i) {
      x[i] += alpha * p[i];
      r[i] -= alpha * ap[i];
    }
    // Convergence is checked before preconditioning, so the returned count is the number of matrix
    // products done.
    if (std::sqrt(dot(r, r)) <= target) return it;
    precondition(r, z);
    const f64 rz_next = dot(r, z);
    // beta is the ratio of the new to the old r·z, and the next direction is z + beta·p.
    const f64 beta = rz_next / rz;
    rz = rz_next;
    for (u64 i = 0; i < n; ++i)
      p[i] = z[i] + beta * p[i];
  }
  // Returns max_iterations + 1 to mean that convergence was not reached.
  return max_iterations + 1;
}

// Many components of different sizes, grounded and not, some dense under the default backend:
// factored on several threads, every block must come out as on one.
OwnedCsr many_components() {
  // Sixty components laid out one after another. Each one's vertices start at first, and first
  // then moves past them.
  std::vector<std::tuple<u32, u32, f64>> edges;
  // The excess vector is left empty here and sized below once the total vertex count is known.
  std::vector<f64> excess(0);
  u32 first = 0;
  fixtures::TestRng rng(4);
  for (u32 c = 0; c < 60; ++c) {
    // Sizes start at 1, so singletons occur. Every seventh component (c % 7 == 0) draws from a
    // bound of 300 instead of 30.
    const u32 size = 1 + static_cast<u32>(rng.below(c % 7 == 0 ? 300 : 30));
    // Each new vertex links to a vertex first + rng.below(v - first), which is within its own
    // component. Weights are 0.5 plus a uniform draw.
    for (u32 v = first + 1; v < first + size; ++v)
      edges.emplace_back(first + static_cast<u32>(rng.below(v - first)), v, 0.5 + rng.uniform());
    first += size;
  }
  excess.assign(first, 0.0);
  // Excess on vertex 3 and on the last vertex grounds those two components, so some blocks include
  // the ground vertex.
  excess[3] = 1.0;
  excess[first - 1] = 2.0;
  return fixtures::laplacian(first, edges, excess);
}

TEST(FactorizeTest, ThreadsFactorTheSameBlocksBitForBit) {
  const OwnedCsr m = many_components();
  for (const FactorConfig& config : {FactorConfig{}, approximate(5), approximate(5, 2)}) {
    // The reference comes from factorize, and every thread count given to factorize_view must
    // reproduce its hash for the same config.
    const u64 reference = fixtures::factor_hash(factor_or_fail(m, config));
    for (const u32 threads : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      auto f = factorize_view(m.view(), config, FactorizeOptions{threads, nullptr, nullptr});
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(fixtures::factor_hash(*f), reference);
    }
  }
}

// Four threads asked for, the k-th refused by the system: the blocks are factored on the
// threads that started (k = 1: the caller alone), bit for bit as on one.
TEST(FactorizeTest, RefusedThreadsFactorTheSameBlocksBitForBit) {
  const OwnedCsr m = many_components();
  const u64 reference = fixtures::factor_hash(factor_or_fail(m));
  for (u64 k = 1; k <= 4; ++k) {
    SCOPED_TRACE(k);
    // For as long as it lives, the fixture makes the k-th thread start fail, with k running from 1
    // to 4.
    const fixtures::RefusedThreads refused(k);
    auto f = factorize_view(m.view(), FactorConfig{}, FactorizeOptions{4, nullptr, nullptr});
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(fixtures::factor_hash(*f), reference);
  }
}

// Both blocks repeat the zero_second_pivot pattern, with the second at 10, 12 and 13. Every thread
// count must return the same error as the sequential run, the one for vertex 7.
TEST(FactorizeTest, ThreadsReportTheFirstFailingBlockInLayoutOrder) {
  // Two failing blocks, {3, 7, 9} and the one after it: the first one's pivot is reported.
  const OwnedCsr m = fixtures::laplacian(14, {{3, 7, 1.0}, {3, 9, 1e-17}, {10, 12, 1.0}, {10, 13, 1e-17}});
  const FactorConfig config{0, std::nullopt, BackendChoice::exact_below(24, ExactFailure::Error)};
  const auto sequential = factorize(m.view(), config);
  ASSERT_FALSE(sequential.has_value());
  for (const u32 threads : {2u, 4u}) {
    const auto parallel = factorize_view(m.view(), config, FactorizeOptions{threads, nullptr, nullptr});
    ASSERT_FALSE(parallel.has_value());
    EXPECT_EQ(parallel.error(), sequential.error());
  }
}

// After a run, both total and done must equal step_count. For a 120 x 120 grid, matrix_edges is 2
// × 120 × 119 = 28560.
TEST(FactorizeTest, ControlCountsStepsAndCancels) {
  const OwnedCsr grid = fixtures::dirichlet_grid(120, 2);
  for (const u32 threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    Control control;
    FactorStats stats;
    const auto f = factorize_view(grid.view(), approximate(), FactorizeOptions{threads, &control, &stats});
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(control.total.load(), f->step_count());
    EXPECT_EQ(control.done.load(), f->step_count());
    EXPECT_EQ(stats.matrix_edges, 2u * 120 * 119);

    Control cancelled;
    // With cancel set before the call, factorize_view throws Cancelled instead of returning.
    cancelled.cancel = true;
    EXPECT_THROW((void)factorize_view(grid.view(), approximate(), FactorizeOptions{threads, &cancelled, nullptr}),
                 Cancelled);
  }
  // Many small blocks are checked one by one, not only inside a long elimination.
  const OwnedCsr m = many_components();
  // many_components has mostly small blocks with few steps each, so cancellation must also be
  // checked between blocks.
  Control cancelled;
  cancelled.cancel = true;
  EXPECT_THROW((void)factorize_view(m.view(), FactorConfig{}, FactorizeOptions{3, &cancelled, nullptr}), Cancelled);
}

TEST(FactorizeTest, PreconditionsConjugateGradient) {
  // A random weighted graph (weights over six orders of magnitude) with one grounded row.
  const u32 n = 3000;
  const OwnedCsr a = fixtures::random_weighted(n, 3 * n, 6.0, 1.0, 17);
  fixtures::TestRng rng(18);
  std::vector<f64> b(n);
  for (f64& x : b)
    x = rng.uniform() - 0.5;

  // Plain CG gets 20000 iterations. The preconditioned runs must finish within 100 iterations and
  // use fewer than a fifth of the plain count, with and without a split.
  const int plain = pcg(a, b, nullptr, 1e-8, 20000);
  for (const std::optional<u32> split : {std::optional<u32>{}, std::optional<u32>{2}}) {
    const Factor f = factor_or_fail(a, approximate(1, split));
    const int preconditioned = pcg(a, b, &f, 1e-8, 300);
    EXPECT_LE(preconditioned, 100);
    EXPECT_LT(preconditioned * 5, plain);
  }
}

}  // namespace
}  // namespace morvane::detail
