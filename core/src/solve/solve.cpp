// solve: the ingestion, the factorization and the conjugate gradient of one call, for every
// method.
//
// The matrix is ingested once, first: its checks decide whether it is accepted at all, and its
// blocks tell on which rows the right-hand sides need their mean removed. Auto then runs
// Jacobi-preconditioned conjugate gradient as a measured warm-up: a column stays with Jacobi
// while its rate of convergence predicts that it finishes within the budget, and is handed,
// from where it stands, to the factor once it does not. The factor is made only then, and
// only if some column was handed over.
//
// The warm-up and the factorization run one after the other, each on every thread. Running
// the factorization beside the warm-up, on a thread of its own, was measured and dropped: on a
// random 8-regular graph of 10^6 vertices, where Jacobi finishes alone, the factorization
// beside it took the memory bandwidth and the second core that the warm-up's products need
// (2.74 s against 1.53 s on two threads), while on a grid, where the factor is needed, it saved
// at most the warm-up's ten iterations (about 3 % of the total).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

#include "factorize.hpp"
#include "ingest/block_layout.hpp"
#include "ingest/permuted_csr.hpp"
#include "morvane/morvane.hpp"
#include "partitioned/partitioned_factor.hpp"
#include "solve/conjugate_gradient.hpp"
#include "support/check.hpp"

namespace morvane {

using namespace detail;

namespace {

f64 seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
}

CgSettings settings_of(const SolveOptions& options, Method method) {
  CgSettings s;
  s.rtol = options.rtol;
  s.atol = options.atol;
  s.maxiter = options.maxiter;
  s.restarts = options.restarts;
  s.method = method;
  s.on_iteration = &options.on_iteration;
  return s;
}

// The rows of every block in ascending order, and which blocks hold the ground vertex.
struct Blocks {
  std::vector<std::vector<u32>> rows;
  std::vector<bool> grounded;
};

Blocks blocks_of(const Ingestion& ingestion) {
  Blocks blocks;
  const u64 N = ingestion.matrix_dim();
  const bool has_ground = ingestion.n_total > N;
  // An empty matrix has no block, not one empty block.
  if (ingestion.n_total == 0) return blocks;
  walk_blocks(ingestion.layout, ingestion.n_total, [&](const BlockView& view) {
    std::vector<u32> rows;
    rows.reserve(view.length());
    for (u64 l = 0; l < view.length(); ++l) {
      const u32 g = view.working(l);
      if (g < N) rows.push_back(g);
    }
    blocks.grounded.push_back(has_ground && view.last() == N);
    blocks.rows.push_back(std::move(rows));
    return true;
  });
  return blocks;
}

// Removes from every column of v (N x k, row-major) its mean over the rows of every singular
// block: summed in row order from 0.0, divided by the block's size. removed[j], when given,
// receives the norm of what column j lost.
void remove_means(const Blocks& blocks, std::span<f64> v, u64 k, std::vector<f64>* removed) {
  std::vector<f64> squares(k, 0.0), sum(k);
  for (u64 b = 0; b < blocks.rows.size(); ++b) {
    if (blocks.grounded[b]) continue;
    const std::vector<u32>& rows = blocks.rows[b];
    sum.assign(k, 0.0);
    for (const u32 i : rows) {
      for (u64 j = 0; j < k; ++j)
        sum[j] = sum[j] + v[u64{i} * k + j];
    }
    const f64 size = static_cast<f64>(rows.size());
    for (u64 j = 0; j < k; ++j) {
      const f64 mean = sum[j] / size;
      for (const u32 i : rows)
        v[u64{i} * k + j] = v[u64{i} * k + j] - mean;
      squares[j] = squares[j] + size * (mean * mean);
    }
  }
  if (removed != nullptr) {
    removed->resize(k);
    for (u64 j = 0; j < k; ++j)
      (*removed)[j] = std::sqrt(squares[j]);
  }
}

// The true residual of every column relative to its right-hand side.
void final_residuals(const CsrRef& a, std::span<const f64> b, std::span<const f64> x, u64 k,
                     std::vector<ColumnOutcome>& columns, WorkerPool& pool) {
  const u64 N = a.n;
  std::vector<f64> ax(N * k);
  csr_product(a, x.data(), ax.data(), k, pool);
  std::vector<f64> rr(k, 0.0), bb(k, 0.0);
  for (u64 i = 0; i < N; ++i) {
    for (u64 j = 0; j < k; ++j) {
      const f64 d = b[i * k + j] - ax[i * k + j];
      rr[j] = rr[j] + d * d;
      bb[j] = bb[j] + b[i * k + j] * b[i * k + j];
    }
  }
  for (u64 j = 0; j < k; ++j)
    columns[j].residual = bb[j] > 0.0 ? std::sqrt(rr[j]) / std::sqrt(bb[j]) : 0.0;
}

// The power of two that brings the right-hand sides' largest magnitude near 1 when it lies
// outside [2^-kScaleExponent, 2^kScaleExponent], else 1. Conjugate gradient's scalars are
// squares and products of its vectors' entries: ||b||^2 overflows from about 1e154 and loses
// every digit below about 1e-154, and the recurrence would then report convergence of nothing.
// Scaling b and x by a power of two scales every vector of the iteration exactly and leaves
// every ratio (the step lengths, the relative residuals) unchanged, so for ordinary scales,
// where the factor is 1, not one bit changes.
constexpr int kScaleExponent = 200;

f64 rhs_scale(std::span<const f64> b) {
  f64 largest = 0.0;
  for (const f64 v : b)
    largest = std::max(largest, std::abs(v));
  if (largest == 0.0) return 1.0;
  const int exponent = std::ilogb(largest);
  if (exponent >= -kScaleExponent && exponent <= kScaleExponent) return 1.0;
  return std::ldexp(1.0, -exponent);
}

void scale(std::span<f64> v, f64 factor) {
  if (factor == 1.0) return;
  for (f64& value : v)
    value = value * factor;
}

}  // namespace

std::expected<SolveOutcome, MorvaneError> solve(const CsrRef& csr, const FactorConfig& config,
                                                std::span<const f64> b, std::span<f64> x, u64 k,
                                                Method method, const SolveOptions& options) {
  const u64 N = csr.n;
  if (b.size() != N * k || x.size() != N * k) {
    internal_error("right-hand sides and solutions differ from their shape");
  }
  const auto start = std::chrono::steady_clock::now();
  const u32 threads = std::max<u32>(options.threads, 1);
  // Below a few chunks of rows per thread, waking threads for every product and update of the
  // iterations costs more than they save; the count never changes a result, only the time.
  const u32 pool_threads = static_cast<u32>(std::clamp<u64>(N / (4 * kChunkRows), 1, threads));
  Control own;
  Control* control = options.control != nullptr ? options.control : &own;

  auto ingestion = ingest(csr, threads);
  if (!ingestion) return std::unexpected(std::move(ingestion.error()));
  SolveOutcome outcome;
  outcome.columns.resize(k);
  outcome.stats.matrix_edges = ingestion->edge_count;
  const Blocks blocks = blocks_of(*ingestion);
  outcome.grounded = blocks.grounded;
  outcome.labels.assign(N, 0);
  for (u64 blk = 0; blk < blocks.rows.size(); ++blk) {
    for (const u32 i : blocks.rows[blk])
      outcome.labels[i] = static_cast<u32>(blk);
  }

  // The consistent right-hand sides, and the starting points moved onto the same subspace,
  // both scaled into the range where conjugate gradient's scalars neither overflow nor vanish.
  const f64 factor = rhs_scale(b);
  std::vector<f64> rhs(b.begin(), b.end());
  scale(rhs, factor);
  scale(x, factor);
  std::vector<f64> removed;
  remove_means(blocks, rhs, k, &removed);
  std::vector<f64> norms(k, 0.0);
  for (u64 i = 0; i < N; ++i) {
    for (u64 j = 0; j < k; ++j) {
      const f64 v = b[i * k + j] * factor;
      norms[j] = norms[j] + v * v;
    }
  }
  for (u64 j = 0; j < k; ++j)
    outcome.columns[j].rhs_removed = norms[j] > 0.0 ? removed[j] / std::sqrt(norms[j]) : 0.0;

  SolveOptions scaled = options;
  scaled.atol = options.atol * factor;
  std::vector<f64> unscaled;
  if (options.on_iteration && factor != 1.0) {
    // The caller watches x as it is, not as conjugate gradient scaled it.
    scaled.on_iteration = [&](std::span<const f64> iterate) {
      unscaled.assign(iterate.begin(), iterate.end());
      scale(unscaled, 1.0 / factor);
      options.on_iteration(unscaled);
    };
  }
  std::vector<u64> all(k);
  std::iota(all.begin(), all.end(), u64{0});
  const u64 maxiter = options.maxiter == 0 ? 10 * std::max<u64>(N, 1) : options.maxiter;

  WorkerPool pool(pool_threads);
  std::vector<u64> for_factor = all;
  if (method != Method::Factor) {
    const std::vector<f64> inverse = inverse_diagonal(csr);
    CgSettings s = settings_of(scaled, Method::Jacobi);
    if (method == Method::Auto) {
      s.give_up_after = options.warmup_budget;
      s.give_up_min = options.warmup_min;
    }
    conjugate_gradient(csr, Preconditioning{nullptr, inverse}, rhs, x, k, all, outcome.columns, s,
                       pool, control);
    for_factor.clear();
    if (method == Method::Auto) {
      // The columns Jacobi gave up; one that spent its iterations has none left for a factor.
      for (u64 j = 0; j < k; ++j) {
        ColumnOutcome& c = outcome.columns[j];
        if (c.converged || c.iterations >= maxiter) continue;
        c.warmup_iterations = c.iterations;
        for_factor.push_back(j);
      }
    }
  }

  if (!for_factor.empty()) {
    // The plan's work (a partition, a renumbering) is part of making the factor.
    const auto t0 = std::chrono::steady_clock::now();
    const FactorPlan plan = options.plan ? options.plan() : FactorPlan{};
    const FactorizeOptions factorize{threads, control, nullptr};
    const CgSettings s = settings_of(scaled, Method::Factor);
    if (!plan.part_of.empty()) {
      if (!plan.ordering.empty()) internal_error("a plan with both an ordering and parts");
      auto factored = factor_partitioned(*ingestion, config, plan.part_of, plan.parts, factorize,
                                         plan.repartition_rows);
      if (!factored) return std::unexpected(std::move(factored.error()));
      outcome.factor.emplace(std::move(*factored), ingestion->edge_count, std::vector<u32>{}, plan.precision);
      outcome.factor_seconds = seconds_since(t0);
      outcome.indefinite = outcome.factor->indefinite();
      if (!outcome.indefinite) {
        conjugate_gradient(csr, Preconditioning{nullptr, {}, outcome.factor->partitioned()}, rhs, x, k,
                           for_factor, outcome.columns, s, pool, control);
      }
    } else if (plan.ordering.empty()) {
      auto factored = factor_ingestion(*ingestion, config, factorize);
      if (!factored) return std::unexpected(std::move(factored.error()));
      outcome.factor.emplace(StreamedFactor(std::move(*factored)), ingestion->edge_count, std::vector<u32>{},
                             plan.precision);
      outcome.factor_seconds = seconds_since(t0);
      outcome.indefinite = outcome.factor->indefinite();
      if (!outcome.indefinite) {
        conjugate_gradient(csr, Preconditioning{outcome.factor->streamed(), {}}, rhs, x, k, for_factor,
                           outcome.columns, s, pool, control);
      }
    } else {
      // The factor of A renumbered, and conjugate gradient on the renumbered matrix beside it,
      // whose products then enjoy the same locality; x and the callback stay in A's numbering.
      const PermutedCsr permuted = permuted_csr(csr, plan.ordering);
      auto renumbered = ingest(permuted.view(), threads);
      if (!renumbered) internal_error("a renumbered matrix failed the checks its original passed");
      auto factored = factor_ingestion(*renumbered, config, factorize);
      if (!factored) {
        outcome.factor_seconds = seconds_since(t0);
        MorvaneError error = std::move(factored.error());
        if (auto* exact = std::get_if<morvane_error::ExactFactorization>(&error)) {
          if (exact->pivot.vertex < N) exact->pivot.vertex = plan.ordering[exact->pivot.vertex];
        }
        return std::unexpected(std::move(error));
      }
      outcome.factor.emplace(StreamedFactor(std::move(*factored)), ingestion->edge_count, plan.ordering,
                             plan.precision);
      outcome.factor_seconds = seconds_since(t0);
      outcome.indefinite = outcome.factor->indefinite();
      if (!outcome.indefinite) {
        const std::span<const u32> ordering = outcome.factor->ordering();
        const auto gather = [&](std::span<const f64> from, std::vector<f64>& to) {
          to.resize(N * k);
          for (u64 i = 0; i < N; ++i)
            std::copy_n(from.data() + u64{ordering[i]} * k, k, to.data() + i * k);
        };
        const auto scatter = [&](std::span<const f64> from, std::span<f64> to) {
          for (u64 i = 0; i < N; ++i)
            std::copy_n(from.data() + i * k, k, to.data() + u64{ordering[i]} * k);
        };
        std::vector<f64> prhs, px, shown;
        gather(rhs, prhs);
        gather(x, px);
        CgSettings renumbered_settings = s;
        std::function<void(std::span<const f64>)> expand;
        if (scaled.on_iteration) {
          expand = [&](std::span<const f64> iterate) {
            shown.resize(N * k);
            scatter(iterate, shown);
            scaled.on_iteration(shown);
          };
          renumbered_settings.on_iteration = &expand;
        }
        conjugate_gradient(permuted.view(), Preconditioning{outcome.factor->streamed(), {}}, prhs, px, k,
                           for_factor, outcome.columns, renumbered_settings, pool, control);
        scatter(px, x);
      }
    }
  }

  remove_means(blocks, x, k, nullptr);
  final_residuals(csr, rhs, x, k, outcome.columns, pool);
  scale(x, 1.0 / factor);
  outcome.solve_seconds = seconds_since(start) - outcome.factor_seconds;
  return outcome;
}

}  // namespace morvane
