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
#include <chrono>
#include <cmath>
#include <numeric>

#include "factorize.hpp"
#include "ingest/block_layout.hpp"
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
  walk_blocks(ingestion.layout, ingestion.n_total, [&](const BlockView& view) {
    std::vector<u32> rows;
    rows.reserve(view.length());
    for (u64 l = 0; l < view.length(); ++l) {
      const u32 g = view.global(l);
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

  // The consistent right-hand sides, and the starting points moved onto the same subspace.
  std::vector<f64> rhs(b.begin(), b.end());
  std::vector<f64> removed;
  remove_means(blocks, rhs, k, &removed);
  std::vector<f64> norms(k, 0.0);
  for (u64 i = 0; i < N; ++i) {
    for (u64 j = 0; j < k; ++j)
      norms[j] = norms[j] + b[i * k + j] * b[i * k + j];
  }
  for (u64 j = 0; j < k; ++j)
    outcome.columns[j].rhs_removed = norms[j] > 0.0 ? removed[j] / std::sqrt(norms[j]) : 0.0;

  std::vector<u64> all(k);
  std::iota(all.begin(), all.end(), u64{0});

  WorkerPool pool(pool_threads);
  std::vector<u64> for_factor = all;
  if (method != Method::Factor) {
    const std::vector<f64> inverse = inverse_diagonal(csr);
    CgSettings s = settings_of(options, Method::Jacobi);
    if (method == Method::Auto) {
      s.give_up_after = options.warmup_budget;
      s.give_up_min = options.warmup_min;
    }
    conjugate_gradient(csr, Preconditioning{nullptr, inverse}, rhs, x, k, all, outcome.columns, s,
                       pool, control);
    for_factor.clear();
    if (method == Method::Auto) {
      for (u64 j = 0; j < k; ++j) {
        ColumnOutcome& c = outcome.columns[j];
        if (c.converged) continue;
        c.warmup_iterations = c.iterations;
        for_factor.push_back(j);
      }
    }
  }

  if (options.warmup_only) for_factor.clear();
  if (!for_factor.empty() && options.parts >= 2) {
    const auto t0 = std::chrono::steady_clock::now();
    auto factored = factor_partitioned(*ingestion, config, options.partition, options.parts,
                                       FactorizeOptions{threads, control, nullptr}, options.repartition_rows);
    outcome.factor_seconds = seconds_since(t0);
    if (!factored) return std::unexpected(std::move(factored.error()));
    outcome.partitioned.emplace(std::move(*factored));
    conjugate_gradient(csr, Preconditioning{nullptr, {}, &*outcome.partitioned}, rhs, x, k,
                       for_factor, outcome.columns, settings_of(options, Method::Factor), pool,
                       control);
  } else if (!for_factor.empty()) {
    const auto t0 = std::chrono::steady_clock::now();
    auto factored = factor_ingestion(*ingestion, config, FactorizeOptions{threads, control, nullptr});
    outcome.factor_seconds = seconds_since(t0);
    if (!factored) return std::unexpected(std::move(factored.error()));
    outcome.factor.emplace(std::move(*factored));
    conjugate_gradient(csr, Preconditioning{&*outcome.factor, {}}, rhs, x, k, for_factor,
                       outcome.columns, settings_of(options, Method::Factor), pool, control);
  }

  remove_means(blocks, x, k, nullptr);
  final_residuals(csr, rhs, x, k, outcome.columns, pool);
  outcome.solve_seconds = seconds_since(start) - outcome.factor_seconds;
  return outcome;
}

}  // namespace morvane
