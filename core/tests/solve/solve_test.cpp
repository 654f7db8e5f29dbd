// solve: conjugate gradient with the factor, with Jacobi, or Auto's choice between them, to the
// true residual; every column bit for bit the same whatever the thread count and whichever
// columns it is solved with.
#include "morvane/morvane.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/problems.hpp"
#include "fixtures/refused_threads.hpp"
#include "solve/conjugate_gradient.hpp"

namespace morvane::detail {
namespace {

using fixtures::OwnedCsr;

std::vector<f64> random_columns(u64 n, u64 k, u64 seed) {
  fixtures::TestRng rng(seed);
  std::vector<f64> v(n * k);
  for (f64& x : v)
    x = rng.uniform() - 0.5;
  return v;
}

struct Solved {
  std::vector<f64> x;
  SolveOutcome outcome;
};

Solved run(const OwnedCsr& m, const std::vector<f64>& b, u64 k, Method method, u32 threads = 1,
        f64 rtol = 1e-8) {
  SolveOptions options;
  options.rtol = rtol;
  options.threads = threads;
  Solved r;
  r.x.assign(b.size(), 0.0);
  auto outcome = solve(m.view(), FactorConfig{}, b, r.x, k, method, options);
  EXPECT_TRUE(outcome.has_value());
  if (outcome) r.outcome = std::move(*outcome);
  return r;
}

bool same_bits(const std::vector<f64>& a, const std::vector<f64>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 8 * a.size()) == 0);
}

// Two components, one grounded and one singular, and a permutation between them.
OwnedCsr mixed() {
  std::vector<std::tuple<u32, u32, f64>> edges;
  const u32 s = 12;
  for (u32 y = 0; y < s; ++y) {
    for (u32 x = 0; x < s; ++x) {
      for (u32 g = 0; g < 2; ++g) {
        const u32 v = 2 * (x + s * y) + g;
        if (x + 1 < s) edges.emplace_back(v, v + 2, 1.0);
        if (y + 1 < s) edges.emplace_back(v, v + 2 * s, g == 0 ? 1.0 : 1e3);
      }
    }
  }
  std::vector<f64> excess(2 * s * s, 0.0);
  excess[0] = 1.0;
  return fixtures::laplacian(2 * s * s, edges, excess);
}

struct Problem {
  const char* name;
  OwnedCsr matrix;
};

std::vector<Problem> problems() {
  std::vector<Problem> p;
  p.push_back({"grounded grid", fixtures::dirichlet_grid(30, 2)});
  p.push_back({"singular grid", fixtures::grid2d(20, 25, false)});
  p.push_back({"grounded and singular", mixed()});
  p.push_back({"wide weights", fixtures::random_weighted(1500, 3000, 6.0, 1.0, 3)});
  return p;
}

TEST(SolveTest, ReachesTheToleranceForEveryMethod) {
  for (const Problem& p : problems()) {
    for (const Method method : {Method::Factor, Method::Jacobi, Method::Auto}) {
      SCOPED_TRACE(std::string(p.name) + " method " + std::to_string(static_cast<int>(method)));
      const u64 k = 3;
      std::vector<f64> b = random_columns(p.matrix.n, k, 7);
      const Solved r = run(p.matrix, b, k, method, 1, 1e-8);
      for (u64 j = 0; j < k; ++j) {
        const ColumnOutcome& c = r.outcome.columns[j];
        EXPECT_TRUE(c.converged) << "column " << j;
        EXPECT_LE(c.residual, 1e-8);
        EXPECT_EQ(c.history.size(), c.iterations + 1);
      }
    }
  }
}

TEST(SolveTest, ThreadsAndCompanyDoNotChangeABit) {
  for (const Problem& p : problems()) {
    for (const Method method : {Method::Factor, Method::Jacobi, Method::Auto}) {
      SCOPED_TRACE(std::string(p.name) + " method " + std::to_string(static_cast<int>(method)));
      const u64 k = 5;
      const std::vector<f64> b = random_columns(p.matrix.n, k, 9);
      const Solved one = run(p.matrix, b, k, method, 1);
      const Solved two = run(p.matrix, b, k, method, 2);
      const Solved four = run(p.matrix, b, k, method, 4);
      EXPECT_TRUE(same_bits(one.x, two.x));
      EXPECT_TRUE(same_bits(one.x, four.x));
      for (u64 j = 0; j < k; ++j) {
        EXPECT_EQ(one.outcome.columns[j].iterations, two.outcome.columns[j].iterations);
        EXPECT_TRUE(same_bits(one.outcome.columns[j].history, four.outcome.columns[j].history));
      }
      // Column 2 alone, as the only right-hand side: the same bits as among the others.
      std::vector<f64> b2(p.matrix.n);
      for (u64 i = 0; i < p.matrix.n; ++i)
        b2[i] = b[i * k + 2];
      const Solved alone = run(p.matrix, b2, 1, method, 2);
      for (u64 i = 0; i < p.matrix.n; ++i)
        ASSERT_EQ(std::bit_cast<u64>(alone.x[i]), std::bit_cast<u64>(one.x[i * k + 2])) << "row " << i;
      EXPECT_TRUE(same_bits(alone.outcome.columns[0].history, one.outcome.columns[2].history));
    }
  }
}

// Two threads asked for and the iteration's worker refused by the system (k = 1; k = 2 refuses
// nothing): the iteration runs on the caller alone, with the same bits. The grid has rows
// enough (4 chunks per thread) for the iteration to ask for both threads.
TEST(SolveTest, RefusedThreadsChangeNoBit) {
  const OwnedCsr grid = fixtures::dirichlet_grid(256, 2);
  ASSERT_GE(grid.n, 2 * 4 * kChunkRows);
  const u64 k = 2;
  const std::vector<f64> b = random_columns(grid.n, k, 3);
  const Solved reference = run(grid, b, k, Method::Factor, 1, 1e-6);
  for (u64 refused_at = 1; refused_at <= 2; ++refused_at) {
    SCOPED_TRACE(refused_at);
    const fixtures::RefusedThreads refused(refused_at);
    const Solved s = run(grid, b, k, Method::Factor, 2, 1e-6);
    EXPECT_TRUE(same_bits(s.x, reference.x));
    for (u64 j = 0; j < k; ++j)
      EXPECT_TRUE(same_bits(s.outcome.columns[j].history, reference.outcome.columns[j].history));
  }
}

// An indefinite factor is reported in the outcome and never iterated with: the columns
// handed to it stay where they were, unconverged. Under Auto, Jacobi solves the same matrix
// alone and no factor is made.
TEST(SolveTest, AnIndefiniteFactorIsReportedAndNotIterated) {
  const OwnedCsr m = fixtures::cancelled_ground();
  const std::vector<f64> b = {1.0, 2.0, 3.0, 4.0};
  SolveOptions options;
  options.threads = 1;
  std::vector<f64> x(4, 0.0);
  FactorConfig config;
  config.backend = BackendChoice::approximate();
  const auto made = solve(m.view(), config, b, x, 1, Method::Factor, options);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->indefinite, (IndefiniteFactor{4, true}));
  EXPECT_FALSE(made->columns[0].converged);
  EXPECT_EQ(made->columns[0].iterations, 0u);
  EXPECT_EQ(x, std::vector<f64>(4, 0.0));

  const auto automatic = solve(m.view(), config, b, x, 1, Method::Auto, options);
  ASSERT_TRUE(automatic.has_value());
  EXPECT_EQ(automatic->indefinite, std::nullopt);
  EXPECT_TRUE(automatic->columns[0].converged);
}

// The grids' warm-up ends within twice its least length: Jacobi's first iterations reduce
// the residual fast, and a rate measured from the start kept the 3-D grid in Jacobi for 25
// iterations that the factor then had to do again.
TEST(SolveTest, AutoTakesJacobiOnAnExpanderAndTheFactorOnAGrid) {
  const OwnedCsr expander = fixtures::random_regular(4000, 8, 2);
  const u64 least = SolveOptions{}.warmup_min;
  for (const u32 threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    std::vector<f64> b = random_columns(expander.n, 1, 1);
    // The Laplacian of the expander is singular: b is made consistent by the solve.
    const Solved e = run(expander, b, 1, Method::Auto, threads);
    EXPECT_EQ(e.outcome.columns[0].finished_by, Method::Jacobi);
    EXPECT_FALSE(e.outcome.factor.has_value());
    EXPECT_GT(e.outcome.columns[0].rhs_removed, 0.0);

    for (const OwnedCsr& grid : {fixtures::dirichlet_grid(60, 2), fixtures::dirichlet_grid(30, 3)}) {
      SCOPED_TRACE(grid.n);
      b = random_columns(grid.n, 1, 1);
      const Solved g = run(grid, b, 1, Method::Auto, threads);
      const ColumnOutcome& c = g.outcome.columns[0];
      EXPECT_EQ(c.finished_by, Method::Factor);
      EXPECT_TRUE(g.outcome.factor.has_value());
      EXPECT_GE(c.warmup_iterations, least);
      EXPECT_LE(c.warmup_iterations, 2 * least);
      EXPECT_TRUE(c.converged);
    }
  }
}

TEST(SolveTest, SingularBlocksGetZeroMeanSolutions) {
  const OwnedCsr m = mixed();
  std::vector<f64> b = random_columns(m.n, 1, 4);
  const Solved r = run(m, b, 1, Method::Factor);
  ASSERT_EQ(r.outcome.grounded.size(), 2u);
  EXPECT_TRUE(r.outcome.grounded[0]);
  EXPECT_FALSE(r.outcome.grounded[1]);
  f64 sum = 0.0, scale = 0.0;
  for (u64 i = 0; i < m.n; ++i) {
    EXPECT_EQ(r.outcome.labels[i], i % 2);
    if (i % 2 == 1) {
      sum += r.x[i];
      scale += std::fabs(r.x[i]);
    }
  }
  EXPECT_LE(std::fabs(sum), 1e-12 * scale);
}

TEST(SolveTest, InitialGuessAndZeroRightHandSide) {
  const OwnedCsr m = fixtures::dirichlet_grid(25, 2);
  const u64 k = 2;
  std::vector<f64> b = random_columns(m.n, k, 5);
  for (u64 i = 0; i < m.n; ++i)
    b[i * k + 1] = 0.0;
  const Solved cold = run(m, b, k, Method::Factor);
  // Starting from the solution: no iteration needed; column 1 (b = 0) is zero.
  std::vector<f64> x = cold.x;
  for (u64 i = 0; i < m.n; ++i)
    x[i * k + 1] = 3.0;
  SolveOptions options;
  auto warm = solve(m.view(), FactorConfig{}, b, x, k, Method::Factor, options);
  ASSERT_TRUE(warm.has_value());
  EXPECT_EQ(warm->columns[0].iterations, 0u);
  EXPECT_TRUE(warm->columns[0].converged);
  EXPECT_EQ(warm->columns[1].iterations, 0u);
  for (u64 i = 0; i < m.n; ++i)
    EXPECT_EQ(x[i * k + 1], 0.0);
}

TEST(SolveTest, StopsAtMaxiterAndOnCancel) {
  const OwnedCsr m = fixtures::dirichlet_grid(40, 2);
  std::vector<f64> b = random_columns(m.n, 1, 5), x(m.n, 0.0);
  SolveOptions options;
  options.maxiter = 3;
  auto capped = solve(m.view(), FactorConfig{}, b, x, 1, Method::Jacobi, options);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->columns[0].iterations, 3u);
  EXPECT_FALSE(capped->columns[0].converged);

  for (const Method method : {Method::Factor, Method::Jacobi, Method::Auto}) {
    for (const u32 threads : {1u, 2u}) {
      Control control;
      control.cancel = true;
      SolveOptions cancelled;
      cancelled.threads = threads;
      cancelled.control = &control;
      EXPECT_THROW((void)solve(m.view(), FactorConfig{}, b, x, 1, method, cancelled), Cancelled);
    }
  }
}

TEST(SolveTest, AClaimTheTrueResidualRefutesStartsAfresh) {
  // Weights over ten decades: the recurrence's residual drifts from b - A x far enough that it
  // claims 5.5e-5 before x is there. Without a fresh start the column ends unconverged with a
  // recurrence below the target; with one, x gets there.
  const OwnedCsr m = fixtures::random_weighted(1500, 3000, 10.0, 1.0, 3);
  const std::vector<f64> b = random_columns(m.n, 1, 7);
  const f64 rtol = 5.5e-5;
  for (const u32 restarts : {0u, 3u}) {
    SCOPED_TRACE(restarts);
    SolveOptions options;
    options.rtol = rtol;
    options.restarts = restarts;
    std::vector<f64> x(m.n, 0.0);
    auto r = solve(m.view(), FactorConfig{}, b, x, 1, Method::Factor, options);
    ASSERT_TRUE(r.has_value());
    const ColumnOutcome& c = r->columns[0];
    if (restarts == 0) {
      EXPECT_FALSE(c.converged);
      EXPECT_LE(c.history.back(), rtol);
      EXPECT_GT(c.residual, rtol);
    } else {
      EXPECT_TRUE(c.converged);
      EXPECT_LE(c.residual, rtol);
    }
  }
}

TEST(SolveTest, IngestionErrorsComeFirst) {
  const OwnedCsr m = fixtures::from_triplets(2, {{0, 0, 1.0}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 1.0}});
  std::vector<f64> b(2, 1.0), x(2, 0.0);
  for (const Method method : {Method::Factor, Method::Jacobi, Method::Auto}) {
    const auto r = solve(m.view(), FactorConfig{}, b, x, 1, method, SolveOptions{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_message(r.error()),
              "off-diagonal (0, 1) is positive; morvane requires SDDM/Laplacian input (off-diagonals must be <= 0)");
  }
}

// The plan is asked only when a factor is made, once; a renumbered factor's solve runs on the
// renumbered matrix but shows the caller x, the callback's iterate and the blocks in A's rows.
TEST(SolveTest, ThePlanIsAskedOnlyForAFactorAndRenumbersNothingTheCallerSees) {
  const OwnedCsr expander = fixtures::random_regular(4000, 8, 2);
  const OwnedCsr grid = fixtures::dirichlet_grid(40, 2);
  for (const OwnedCsr* m : {&expander, &grid}) {
    const u32 N = m->n;
    std::vector<u32> reversed(N);
    std::iota(reversed.rbegin(), reversed.rend(), 0u);
    u64 asked = 0;
    u64 shown = 0;
    f64 last_shown = 0.0;
    SolveOptions options;
    options.plan = [&] {
      ++asked;
      return FactorPlan{reversed, {}, 1};
    };
    options.on_iteration = [&](std::span<const f64> x) {
      ++shown;
      last_shown = x[0];
    };
    const std::vector<f64> b = random_columns(N, 1, 3);
    std::vector<f64> x(N, 0.0);
    auto r = solve(m->view(), FactorConfig{}, b, x, 1, Method::Auto, options);
    ASSERT_TRUE(r.has_value());
    const bool factored = m == &grid;
    EXPECT_EQ(asked, factored ? 1u : 0u);
    EXPECT_EQ(r->factor.has_value(), factored);
    EXPECT_TRUE(r->columns[0].converged);
    EXPECT_EQ(shown, r->columns[0].iterations);
    if (factored) {
      // The last iterate shown is x, in A's numbering (the grid is grounded: no mean removed
      // after the last iteration).
      EXPECT_EQ(std::bit_cast<u64>(last_shown), std::bit_cast<u64>(x[0]));
      EXPECT_EQ(r->factor->ordering().size(), N);
      // x solves A's system, not the renumbered one's.
      std::vector<f64> ax(N, 0.0);
      const CsrRef a = m->view();
      f64 rr = 0.0, bb = 0.0;
      for (u32 i = 0; i < N; ++i) {
        for (u32 p = a.row_begin(i); p < a.row_end(i); ++p)
          ax[i] += a.values[p] * x[a.col_indices[p]];
        rr += (b[i] - ax[i]) * (b[i] - ax[i]);
        bb += b[i] * b[i];
      }
      EXPECT_LE(std::sqrt(rr / bb), 1.01e-8);
    }
  }
}

// maxiter caps every iteration, the warm-up's included; a column that spent them gets no factor
// (up to the warm-up's least length, after which Jacobi may give the column up).
TEST(SolveTest, MaxiterCapsTheWarmUp) {
  const OwnedCsr grid = fixtures::dirichlet_grid(40, 2);
  const u64 least = SolveOptions{}.warmup_min;
  for (const u64 maxiter : {u64{1}, least - 1, least}) {
    SCOPED_TRACE(maxiter);
    SolveOptions options;
    options.maxiter = maxiter;
    u64 asked = 0;
    options.plan = [&] {
      ++asked;
      return FactorPlan{};
    };
    const std::vector<f64> b = random_columns(grid.n, 2, 4);
    std::vector<f64> x(2 * grid.n, 0.0);
    auto r = solve(grid.view(), FactorConfig{}, b, x, 2, Method::Auto, options);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(asked, 0u);
    EXPECT_FALSE(r->factor.has_value());
    for (const ColumnOutcome& c : r->columns) {
      EXPECT_EQ(c.iterations, maxiter);
      EXPECT_FALSE(c.converged);
    }
  }
}

// b scaled by a power of two scales x by the same power, bit for bit, however far the scale is
// from 1 (below it the squares of b vanish, above it they overflow); the residual reported is
// the true one.
TEST(SolveTest, EveryScaleOfTheRightHandSideIsSolvedAlike) {
  const OwnedCsr m = fixtures::dirichlet_grid(30, 2);
  const std::vector<f64> b = random_columns(m.n, 1, 8);
  for (const Method method : {Method::Factor, Method::Jacobi, Method::Auto}) {
    const Solved reference = run(m, b, 1, method);
    for (const int exponent : {-1000, -700, -500, -100, 100, 500, 900}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(method)) + " at 2^" + std::to_string(exponent));
      std::vector<f64> scaled(b);
      for (f64& v : scaled)
        v = std::ldexp(v, exponent);
      const Solved r = run(m, scaled, 1, method);
      const ColumnOutcome& c = r.outcome.columns[0];
      EXPECT_TRUE(c.converged);
      EXPECT_EQ(c.iterations, reference.outcome.columns[0].iterations);
      EXPECT_EQ(std::bit_cast<u64>(c.residual), std::bit_cast<u64>(reference.outcome.columns[0].residual));
      // Subnormal results lose bits of their own; elsewhere every bit is the reference's.
      for (u64 i = 0; i < m.n; ++i) {
        if (std::fabs(r.x[i]) < 0x1p-1000) continue;
        ASSERT_EQ(std::bit_cast<u64>(r.x[i]), std::bit_cast<u64>(std::ldexp(reference.x[i], exponent))) << i;
      }
    }
  }
}

// An empty matrix has no block.
TEST(SolveTest, AnEmptyMatrixHasNoBlock) {
  const OwnedCsr empty = fixtures::from_triplets(0, {});
  const Solved r = run(empty, {}, 1, Method::Auto);
  EXPECT_TRUE(r.outcome.grounded.empty());
  EXPECT_TRUE(r.outcome.labels.empty());
  EXPECT_TRUE(r.outcome.columns[0].converged);
}

}  // namespace
}  // namespace morvane::detail
