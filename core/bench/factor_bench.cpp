// Approximate factorization of large graph Laplacians: a 2-D grid, a 3-D grid and a random
// 8-regular graph of about a million vertices each, with single edges and with every edge
// split in two. For each case: the median time of ingestion plus elimination, the factor's
// entries per matrix edge, and the peak memory the factorization adds. Each grid is also
// factored at half size: the time ratio shows whether the cost is linear.
//
// For the single-edge and split factors alike, one application of the factor (solve_into)
// is set beside one sparse matrix-vector product with the same CSR matrix (medians of ten).
//
// Every case runs in a forked child, so that its peak memory is its own: the child resets
// its peak resident size (/proc/self/clear_refs) and reports the growth of that peak over
// the resident size it started with.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ingest/block_layout.hpp"
#include "ingest/csr_ref.hpp"
#include "ingest/ingestion.hpp"
#include "eliminate/block_factorizer.hpp"
#include "morvane/morvane.hpp"
#include "fixtures/problems.hpp"
#include "fixtures/proc_status.hpp"

using namespace morvane;
using namespace morvane::detail;
using fixtures::status_kib;

namespace {

struct RunResult {
  f64 total_seconds;   // index copies, ingestion and elimination
  f64 factor_seconds;  // elimination alone
  u64 entries;         // targets over all blocks
  u64 blocks;
};

template <class M>
RunResult factor_once(const fixtures::OwnedCsr& m, const FactorConfig& config) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<u32> row_ptrs = cast_slice(m.row_ptrs);
  const std::vector<u32> cols = cast_slice(m.col_indices);
  const auto csr = CsrRef::create(row_ptrs, cols, m.values, m.n);
  if (!csr) {
    std::fprintf(stderr, "invalid csr: %s\n", to_message(csr.error()).c_str());
    std::exit(1);
  }
  auto ing = ingest(*csr);
  if (!ing) {
    std::fprintf(stderr, "ingestion failed: %s\n", to_message(ing.error()).c_str());
    std::exit(1);
  }
  const auto ingested = std::chrono::steady_clock::now();

  BlockFactorizer<M> factorizer(config);
  std::vector<Block> blocks;
  auto keep = [&](BlockResult result) {
    if (!result) {
      std::fprintf(stderr, "block failed: %s\n", to_message(result.error()).c_str());
      std::exit(1);
    }
    blocks.push_back(std::move(result->block));
  };
  walk_blocks(ing->layout, ing->n_total, [&](const BlockView& view) {
    keep(factorizer.factor(*ing, view));
    return true;
  });
  const auto stop = std::chrono::steady_clock::now();

  u64 entries = 0;
  for (const Block& b : blocks)
    entries += std::get<ApproximateBlock>(b.kind).sequence.targets.size();
  return {std::chrono::duration<f64>(stop - start).count(),
          std::chrono::duration<f64>(stop - ingested).count(), entries, blocks.size()};
}

struct CaseResult {
  f64 total_seconds;
  f64 factor_seconds;
  u64 entries;
  u64 blocks;
  u64 peak_kib;  // growth of the peak resident size over the resident size at the start
  f64 solve_seconds;
  f64 spmv_seconds;
};

template <class F>
f64 median_of_ten(F&& f) {
  std::vector<f64> times;
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Median times of one application of the factor and of one y = A x.
void time_application(const fixtures::OwnedCsr& m, const FactorConfig& config, CaseResult& r) {
  const auto factor = factorize(m.view(), config);
  if (!factor) {
    std::fprintf(stderr, "factorization failed: %s\n", to_message(factor.error()).c_str());
    std::exit(1);
  }
  fixtures::TestRng rng(3);
  std::vector<f64> b(m.n), x(factor->n()), y(m.n);
  for (f64& v : b)
    v = rng.uniform() - 0.5;
  r.solve_seconds = median_of_ten([&] {
    if (!factor->solve_into(b, x)) std::exit(1);
  });
  r.spmv_seconds = median_of_ten([&] {
    for (u32 i = 0; i < m.n; ++i) {
      f64 sum = 0.0;
      for (u32 p = m.row_ptrs[i]; p < m.row_ptrs[i + 1]; ++p)
        sum += m.values[p] * b[m.col_indices[p]];
      y[i] = sum;
    }
  });
}

// Median over `runs` of the times; entries and peak memory of the first run.
template <class M>
CaseResult run_case(const fixtures::OwnedCsr& m, const FactorConfig& config, int runs) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // reset the peak resident size
    const u64 base = status_kib("VmRSS:");
    CaseResult r{};
    std::vector<f64> totals;
    std::vector<f64> factors;
    for (int i = 0; i < runs; ++i) {
      const RunResult run = factor_once<M>(m, config);
      if (i == 0) {
        r.entries = run.entries;
        r.blocks = run.blocks;
        const u64 peak = status_kib("VmHWM:");
        r.peak_kib = peak > base ? peak - base : 0;
      }
      totals.push_back(run.total_seconds);
      factors.push_back(run.factor_seconds);
    }
    std::sort(totals.begin(), totals.end());
    std::sort(factors.begin(), factors.end());
    r.total_seconds = totals[totals.size() / 2];
    r.factor_seconds = factors[factors.size() / 2];
    time_application(m, config, r);
    if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  CaseResult r{};
  const bool ok = read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "benchmark child failed\n");
    std::exit(1);
  }
  return r;
}

// Off-diagonal pairs of the matrix (its edges), counted from the upper triangle.
u64 matrix_edges(const fixtures::OwnedCsr& m) {
  u64 edges = 0;
  for (u32 i = 0; i < m.n; ++i) {
    for (u32 p = m.row_ptrs[i]; p < m.row_ptrs[i + 1]; ++p)
      edges += m.col_indices[p] > i && m.values[p] != 0.0 ? 1 : 0;
  }
  return edges;
}

CaseResult report(const char* name, const fixtures::OwnedCsr& m, bool split, int runs) {
  FactorConfig config;
  config.backend = BackendChoice::approximate();
  if (split) config.split = 2;
  const CaseResult r = split ? run_case<Multi>(m, config, runs) : run_case<Single>(m, config, runs);
  const u64 edges = matrix_edges(m);
  std::printf(
      "%-22s %-8s n=%8u edges=%9llu  total %7.3f s  factor %7.3f s  %5.2f entries/edge  "
      "peak +%6.1f MiB  solve %6.1f ms  spmv %5.1f ms  ratio %5.2f\n",
      name, split ? "split=2" : "single", m.n, static_cast<unsigned long long>(edges),
      r.total_seconds, r.factor_seconds, static_cast<f64>(r.entries) / static_cast<f64>(edges),
      static_cast<f64>(r.peak_kib) / 1024.0, 1e3 * r.solve_seconds, 1e3 * r.spmv_seconds,
      r.solve_seconds / r.spmv_seconds);
  std::fflush(stdout);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  std::printf("median of %d runs; total = index copies + ingestion + elimination\n", runs);

  struct Grid {
    const char* name;
    const char* half_name;
    fixtures::OwnedCsr full;
    fixtures::OwnedCsr half;
  };
  Grid grids[] = {
      {"grid2d 1000x1000", "grid2d 1000x500", fixtures::grid2d(1000, 1000, true),
       fixtures::grid2d(1000, 500, true)},
      {"grid3d 100x100x100", "grid3d 100x100x50", fixtures::grid3d(100, 100, 100, true),
       fixtures::grid3d(100, 100, 50, true)},
  };
  for (const bool split : {false, true}) {
    for (const Grid& g : grids) {
      const CaseResult full = report(g.name, g.full, split, runs);
      const CaseResult half = report(g.half_name, g.half, split, runs);
      std::printf("  doubling ratio (factor time): %.2f, (total time): %.2f\n",
                  full.factor_seconds / half.factor_seconds,
                  full.total_seconds / half.total_seconds);
    }
    const fixtures::OwnedCsr regular = fixtures::random_regular(1000000, 8, 1);
    report("random 8-regular", regular, split, runs);
  }
  return 0;
}
