// One application of the factor (solve_into) against one sparse matrix-vector product with
// the same matrix, on the grounded 2-D and 3-D grids of a million vertices and a random
// 8-regular graph, single edges and split in two. The two are timed alternately in the same
// process (median and least of `rounds` each), in CPU time of the calling thread: on a machine
// shared with other work, wall time counts the time slices given to others, CPU time does not (the
// caches stay shared, so some noise remains). The factorization is timed the same way. Each
// case also
// prints a hash of every bit of the factor and of the solve's output: two builds that print
// the same hashes computed the same numbers.
//
//   apply_bench [rounds] [case ...]   cases: 2d 3d regular 2d-split 3d-split regular-split
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fixtures/fingerprint.hpp"
#include "support/huge_pages.hpp"
#include "morvane/morvane.hpp"
#include "fixtures/problems.hpp"

using namespace morvane;
using namespace morvane::detail;
using fixtures::factor_hash;
using fixtures::Hash;

namespace {

f64 cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<f64>(t.tv_sec) + 1e-9 * static_cast<f64>(t.tv_nsec);
}

f64 median(std::vector<f64> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

f64 least(const std::vector<f64>& v) {
  return *std::min_element(v.begin(), v.end());
}

void run(const char* name, const fixtures::OwnedCsr& m, bool split, int rounds) {
  FactorConfig config;
  config.backend = BackendChoice::approximate();
  if (split) config.split = 2;
  const f64 start = cpu_seconds();
  const auto factor = factorize(m.view(), config);
  const f64 factor_seconds = cpu_seconds() - start;
  if (!factor) {
    std::fprintf(stderr, "factorization failed: %s\n", to_message(factor.error()).c_str());
    std::exit(1);
  }

  // NumPy backs arrays of 4 MiB or more with huge pages where the kernel grants them on
  // request; so do the vectors and the matrix here, as a caller from Python would have them.
  const std::vector<u32> row_ptrs = huge_copy<u32>(m.row_ptrs);
  const std::vector<u32> col_indices = huge_copy<u32>(m.col_indices);
  const std::vector<f64> values = huge_copy<f64>(m.values);
  fixtures::TestRng rng(3);
  std::vector<f64> b = huge_filled(u64{m.n}, 0.0), x = huge_filled(factor->n(), 0.0),
                   y = huge_filled(u64{m.n}, 0.0);
  for (f64& v : b)
    v = rng.uniform() - 0.5;
  std::vector<f64> solve_times, spmv_times;
  for (int r = 0; r < rounds; ++r) {
    f64 t = cpu_seconds();
    if (!factor->solve_into(b, x)) std::exit(1);
    solve_times.push_back(cpu_seconds() - t);
    t = cpu_seconds();
    for (u32 i = 0; i < m.n; ++i) {
      f64 sum = 0.0;
      for (u32 p = row_ptrs[i]; p < row_ptrs[i + 1]; ++p)
        sum += values[p] * b[col_indices[p]];
      y[i] = sum;
    }
    spmv_times.push_back(cpu_seconds() - t);
  }
  Hash solved;
  for (const f64 v : x)
    solved.add(v);
  const f64 solve = median(solve_times);
  const f64 spmv = median(spmv_times);
  std::printf(
      "%-20s %-8s factor %6.3f s  solve %6.2f ms (min %6.2f)  spmv %5.2f ms (min %5.2f)  "
      "ratio %5.2f (of minima %5.2f)  factor hash %016llx  solve hash %016llx\n",
      name, split ? "split=2" : "single", factor_seconds, 1e3 * solve, 1e3 * least(solve_times),
      1e3 * spmv, 1e3 * least(spmv_times), solve / spmv, least(solve_times) / least(spmv_times),
      static_cast<unsigned long long>(factor_hash(*factor)),
      static_cast<unsigned long long>(solved.value()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  std::vector<std::string> cases;
  for (int i = 2; i < argc; ++i)
    cases.emplace_back(argv[i]);
  if (cases.empty()) cases = {"2d", "3d"};
  for (const std::string& c : cases) {
    const bool split = c.ends_with("-split");
    const std::string base = split ? c.substr(0, c.size() - 6) : c;
    if (base == "2d") {
      run("grid2d 1000x1000", fixtures::grid2d(1000, 1000, true), split, rounds);
    } else if (base == "3d") {
      run("grid3d 100x100x100", fixtures::grid3d(100, 100, 100, true), split, rounds);
    } else if (base == "regular") {
      run("random 8-regular", fixtures::random_regular(1000000, 8, 1), split, rounds);
    } else {
      std::fprintf(stderr, "unknown case %s\n", c.c_str());
      return 1;
    }
  }
  return 0;
}
