// Ingestion on one thread and on two, and what the second thread buys a two-part partitioned
// factorization. The host may be shared and noisy: every comparison runs its variants in turn,
// run after run, and reports the best time of each (or with --median the median) and their
// ratios within the one run.
//
//   ingest_bench ingest       the package's Dirichlet grids (2-D 1000 x 1000, 3-D 100^3), the
//                             2-D grid with every row shuffled (which forces the rewrite) and a
//                             random 8-regular graph of 2^20 vertices (mirrors in scattered
//                             rows): ingest(csr, 1) against ingest(csr, 2)
//   ingest_bench threshold    2-D grids from 2^12 to 2^20 stored entries: the serial pass
//                             against the ranged one on two threads, with a pool made for each
//                             call as ingest makes it; where the ratio passes 1 sets
//                             kRangedIngestionEntries
//   ingest_bench partitioned  factorize_partitioned on the grids' two contiguous halves: one
//                             thread against two, with the serial ingestion in front (before)
//                             and with ingest(csr, 2) (after)
//
// cpu/wall: the processor time of all threads over the wall time of a two-thread run, 2 when
// both threads had a core throughout, near 1 when the host's other load left them one.
//
// Without a section name, all three; --runs k sets the runs per variant (default 7).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/problems.hpp"
#include "ingest/ingestion.hpp"
#include "ingest/ranged_ingestion.hpp"
#include "morvane/morvane.hpp"
#include "partitioned/partitioned_factor.hpp"
#include "support/worker_pool.hpp"

using namespace morvane;
using namespace morvane::detail;

namespace {

int g_runs = 7;
bool g_median = false;

const char* statistic() {
  return g_median ? "median" : "best";
}

f64 process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<f64>(t.tv_sec) + static_cast<f64>(t.tv_nsec) * 1e-9;
}

// One variant's chosen run: its wall time and the processor time of all threads during it
// (on a host whose other load leaves a second thread no core, cpu / wall stays near 1).
struct Timing {
  f64 wall;
  f64 cpu;
};

// Each variant's best or median run over the rounds, in each of which every variant runs once
// in turn.
std::vector<Timing> compare(const std::vector<std::function<void()>>& variants,
                            int rounds = g_runs) {
  std::vector<std::vector<Timing>> times(variants.size());
  for (int r = 0; r < rounds; ++r) {
    for (u64 k = 0; k < variants.size(); ++k) {
      const f64 cpu = process_cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      variants[k]();
      times[k].push_back(
          {std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count(),
           process_cpu_seconds() - cpu});
    }
  }
  std::vector<Timing> chosen;
  for (auto& t : times) {
    std::sort(t.begin(), t.end(), [](const Timing& a, const Timing& b) { return a.wall < b.wall; });
    chosen.push_back(g_median ? t[t.size() / 2] : t.front());
  }
  return chosen;
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

struct Problem {
  const char* name;
  fixtures::OwnedCsr matrix;
};

fixtures::OwnedCsr shuffled_rows(fixtures::OwnedCsr m) {
  fixtures::TestRng rng(7);
  for (u32 i = 0; i < m.n; ++i) {
    const u32 begin = m.row_ptrs[i];
    const u32 len = m.row_ptrs[i + 1] - begin;
    for (u32 k = len; k > 1; --k) {
      const u32 j = rng.below(k);
      std::swap(m.col_indices[begin + k - 1], m.col_indices[begin + j]);
      std::swap(m.values[begin + k - 1], m.values[begin + j]);
    }
  }
  return m;
}

void ingest_section() {
  std::printf("ingestion, 1 thread against 2 (%s of %d)\n", statistic(), g_runs);
  std::printf("  %-16s %10s %12s %9s %9s %7s %8s\n", "matrix", "n", "entries", "1t", "2t", "ratio",
              "2t cpu/wall");
  const fixtures::OwnedCsr grid2 = fixtures::dirichlet_grid(1000, 2);
  const Problem problems[] = {
      {"grid2d 1000^2", grid2},
      {"grid3d 100^3", fixtures::dirichlet_grid(100, 3)},
      {"grid2d shuffled", shuffled_rows(grid2)},
      {"random 8-regular", fixtures::random_regular(1u << 20, 8, 3)},
  };
  for (const Problem& p : problems) {
    const CsrRef csr = p.matrix.view();
    const auto times = compare({[&] { must(ingest(csr, 1).has_value(), "ingestion"); },
                                [&] { must(ingest(csr, 2).has_value(), "ingestion"); }});
    std::printf("  %-16s %10u %12llu %8.1fms %8.1fms %7.2f %8.2f\n", p.name, p.matrix.n,
                static_cast<unsigned long long>(p.matrix.nnz()), times[0].wall * 1e3,
                times[1].wall * 1e3, times[0].wall / times[1].wall, times[1].cpu / times[1].wall);
    std::fflush(stdout);
  }
}

void threshold_section() {
  const int rounds = 20 * g_runs;
  std::printf("threshold: serial pass against 2 threads with a new pool per call (%s of %d)\n",
              statistic(), rounds);
  std::printf("  %-12s %12s %10s %10s %7s %8s\n", "grid", "entries", "serial", "2 threads", "ratio",
              "cpu/wall");
  for (u32 side = 32; side <= 512; side = side * 3 / 2) {
    const fixtures::OwnedCsr m = fixtures::dirichlet_grid(side, 2);
    const CsrRef csr = m.view();
    const auto times =
        compare({[&] { must(ingest(csr, 1).has_value(), "ingestion"); },
                 [&] {
                   WorkerPool pool(2);
                   must(ingest_in_ranges(csr, 2 * kRangesPerThread, pool).has_value(), "ingestion");
                 }},
                rounds);
    std::printf("  %4u x %-5u %12llu %8.1fus %8.1fus %7.2f %8.2f\n", side, side,
                static_cast<unsigned long long>(m.nnz()), times[0].wall * 1e6, times[1].wall * 1e6,
                times[0].wall / times[1].wall, times[1].cpu / times[1].wall);
    std::fflush(stdout);
  }
}

void partitioned_section() {
  std::printf("two-part partitioned factorization (contiguous halves; %s of %d)\n", statistic(),
              g_runs);
  std::printf("  %-14s %9s %9s %9s %9s %9s %8s %8s %8s\n", "matrix", "ingest 1t", "ingest 2t", "1t",
              "2t before", "2t after", "before", "after", "cpu/wall");
  const Problem problems[] = {
      {"grid2d 1000^2", fixtures::dirichlet_grid(1000, 2)},
      {"grid3d 100^3", fixtures::dirichlet_grid(100, 3)},
  };
  for (const Problem& p : problems) {
    const CsrRef csr = p.matrix.view();
    std::vector<u32> part_of(p.matrix.n);
    for (u32 i = 0; i < p.matrix.n; ++i)
      part_of[i] = i < p.matrix.n / 2 ? 0 : 1;
    const FactorConfig config;
    // Ingestion on `ingest_threads`, then the factorization on `threads`.
    const auto factor = [&](u32 ingest_threads, u32 threads) {
      const auto ing = ingest(csr, ingest_threads);
      must(ing.has_value(), "ingestion");
      must(factor_partitioned(*ing, config, part_of, 2, FactorizeOptions{threads, nullptr, nullptr},
                              kRepartitionRows)
               .has_value(),
           "partitioned factorization");
    };
    const auto times =
        compare({[&] { must(ingest(csr, 1).has_value(), "ingestion"); },
                 [&] { must(ingest(csr, 2).has_value(), "ingestion"); }, [&] { factor(1, 1); },
                 [&] { factor(1, 2); }, [&] { factor(2, 2); }});
    std::printf("  %-14s %7.1fms %7.1fms %8.3fs %8.3fs %8.3fs %8.2f %8.2f %8.2f\n", p.name,
                times[0].wall * 1e3, times[1].wall * 1e3, times[2].wall, times[3].wall,
                times[4].wall, times[2].wall / times[3].wall, times[2].wall / times[4].wall,
                times[4].cpu / times[4].wall);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sections;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--median") == 0) {
      g_median = true;
    } else if (std::strcmp(argv[a], "--runs") == 0 && a + 1 < argc) {
      g_runs = std::max(1, std::atoi(argv[++a]));
    } else {
      sections.emplace_back(argv[a]);
    }
  }
  if (sections.empty()) sections = {"ingest", "threshold", "partitioned"};
  for (const std::string& s : sections) {
    if (s == "ingest") {
      ingest_section();
    } else if (s == "threshold") {
      threshold_section();
    } else if (s == "partitioned") {
      partitioned_section();
    } else {
      std::fprintf(stderr, "usage: %s [ingest|threshold|partitioned]... [--runs k] [--median]\n",
                   argv[0]);
      return 2;
    }
  }
  return 0;
}
