// One application of the factor against one sparse matrix-vector product with the same matrix:
// the reference application (Factor::solve_into), the streamed one (StreamedFactor::apply),
// and the blocked one for k = 8 and 32 columns, per column. Beside each ratio to the SpMV
// stands the memory-traffic bound: the bytes the application must move at the least
// (StreamedFactor::traffic_bytes) over the bytes one SpMV moves (row pointers, columns and
// values once, the vector read and the product written). Times are the least of `rounds`, in
// CPU time of the calling thread. Each case prints the hashes of the factor and of one
// application, so that two builds that print the same hashes computed the same numbers.
//
//   apply_bench [rounds] [case ...]   cases: 2d 3d regular (Dirichlet grids of 10^6 vertices,
//                                     a random 8-regular graph); default 2d 3d
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "fixtures/fingerprint.hpp"
#include "fixtures/problems.hpp"
#include "morvane/morvane.hpp"
#include "support/huge_pages.hpp"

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

template <class F>
f64 least_time(int rounds, F&& f) {
  f64 best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const f64 start = cpu_seconds();
    f();
    best = std::min(best, cpu_seconds() - start);
  }
  return best;
}

void run(const char* name, const fixtures::OwnedCsr& m, int rounds) {
  FactorConfig config;
  config.backend = BackendChoice::approximate();
  const f64 start = cpu_seconds();
  auto factor = factorize(m.view(), config);
  const f64 factor_seconds = cpu_seconds() - start;
  if (!factor) {
    std::fprintf(stderr, "factorization failed: %s\n", to_message(factor.error()).c_str());
    std::exit(1);
  }
  const u64 hash = factor_hash(*factor);
  const u64 N = m.n;

  // NumPy backs arrays of 4 MiB or more with huge pages where the kernel grants them on
  // request; so do the vectors and the matrix here, as a caller from Python would have them.
  const std::vector<u32> row_ptrs = huge_copy<u32>(m.row_ptrs);
  const std::vector<u32> col_indices = huge_copy<u32>(m.col_indices);
  const std::vector<f64> values = huge_copy<f64>(m.values);
  fixtures::TestRng rng(3);
  std::vector<f64> b = huge_filled(N, 0.0), y = huge_filled(N, 0.0);
  for (f64& v : b)
    v = rng.uniform() - 0.5;
  const f64 spmv = least_time(rounds, [&] {
    for (u32 i = 0; i < m.n; ++i) {
      f64 sum = 0.0;
      for (u32 p = row_ptrs[i]; p < row_ptrs[i + 1]; ++p)
        sum += values[p] * b[col_indices[p]];
      y[i] = sum;
    }
  });
  const f64 spmv_bytes = static_cast<f64>(4 * (N + 1) + 12 * m.nnz() + 16 * N);

  std::vector<f64> reference = huge_filled(factor->n(), 0.0);
  const f64 solve_into = least_time(rounds, [&] { (void)factor->solve_into(b, reference); });
  const StreamedFactor streamed(std::move(*factor));
  std::vector<f64> out = huge_filled(N, 0.0), work = huge_filled(streamed.n(), 0.0);
  const f64 single = least_time(rounds, [&] { (void)streamed.apply(b, out, work); });
  Hash applied;
  for (u64 i = 0; i < N; ++i)
    applied.add(out[i]);
  const bool same = std::equal(out.begin(), out.end(), reference.begin(),
                               [](f64 a, f64 r) { return std::bit_cast<u64>(a) == std::bit_cast<u64>(r); });

  std::printf("%-18s factor %6.3f s  SpMV %6.2f ms  entries/vertex %.2f  factor hash %016llx  apply hash %016llx%s\n",
              name, factor_seconds, 1e3 * spmv, static_cast<f64>(streamed.entry_count()) / static_cast<f64>(N),
              static_cast<unsigned long long>(hash), static_cast<unsigned long long>(applied.value()),
              same ? "" : "  MISMATCH");
  std::printf("  %-26s %8.2f ms  %5.2f SpMV\n", "reference solve_into", 1e3 * solve_into, solve_into / spmv);
  std::printf("  %-26s %8.2f ms  %5.2f SpMV  bound %5.2f SpMV\n", "streamed, one column", 1e3 * single,
              single / spmv, static_cast<f64>(streamed.traffic_bytes(1)) / spmv_bytes);
  for (const u64 k : {u64{8}, u64{32}}) {
    std::vector<f64> rhs = huge_filled(N * k, 0.0), outk = huge_filled(N * k, 0.0);
    std::vector<f64> workk = huge_filled(streamed.work_values(k), 0.0);
    for (f64& v : rhs)
      v = rng.uniform() - 0.5;
    const f64 t = least_time(std::max(1, rounds / 4), [&] { (void)streamed.apply_block(rhs, outk, k, workk); });
    const f64 per = t / static_cast<f64>(k);
    std::printf("  %-26s %8.2f ms  %5.2f SpMV  bound %5.2f SpMV  %.2f of one column\n",
                ("blocked, per column of " + std::to_string(k)).c_str(), 1e3 * per, per / spmv,
                static_cast<f64>(streamed.traffic_bytes(k)) / static_cast<f64>(k) / spmv_bytes,
                per / single);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  std::vector<std::string> cases;
  for (int i = 2; i < argc; ++i)
    cases.emplace_back(argv[i]);
  if (cases.empty()) cases = {"2d", "3d"};
  for (const std::string& c : cases) {
    if (c == "2d") {
      run("grid2d 1000^2", fixtures::dirichlet_grid(1000, 2), rounds);
    } else if (c == "3d") {
      run("grid3d 100^3", fixtures::dirichlet_grid(100, 3), rounds);
    } else if (c == "regular") {
      run("random 8-regular", fixtures::random_regular(1000000, 8, 1), rounds);
    } else {
      std::fprintf(stderr, "unknown case %s\n", c.c_str());
      return 1;
    }
  }
  return 0;
}
