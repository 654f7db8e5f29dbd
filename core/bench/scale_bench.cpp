// Memory and time at scale, to know the largest problem one machine can take. Each case builds
// a matrix straight into CSR arrays, factors it once with factorize() under the default
// configuration (index copies, ingestion, every block) and applies the factor once; it
// reports the peak resident memory against the size of the input arrays and the bytes the
// factor holds per matrix edge. Growing sizes show whether time and memory stay linear.
//
//   scale_bench grid3d 48 96 192   grounded 7-point grids (Dirichlet boundary: every boundary
//                                  vertex has diagonal excess); side 192 is 7.1 million
//                                  vertices and 49 million stored entries
//   scale_bench grid2d 3162        the 5-point grid of 10 million vertices
//   scale_bench pairs 10000000     n/2 disjoint edges: n/2 blocks, the per-block overhead
//
// Every case runs in a forked child, so that its peak is its own: the child resets its peak
// resident size (/proc/self/clear_refs) after building the input and reports the peak.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "morvane/morvane.hpp"
#include "fixtures/proc_status.hpp"

using namespace morvane;
using namespace morvane::detail;
using fixtures::status_kib;

namespace {

struct Csr {
  std::vector<u32> row_ptrs;
  std::vector<u32> col_indices;
  std::vector<f64> values;
  u32 n = 0;
};

// The 2-D (nz = 1) or 3-D grid of unit edges with the Dirichlet diagonal 2 * dims: rows in
// order, columns ascending, so the input is canonical and ingestion copies nothing.
Csr grid(u32 nx, u32 ny, u32 nz) {
  Csr m;
  const u64 n = u64{nx} * ny * nz;
  const f64 diagonal = nz > 1 ? 6.0 : 4.0;
  m.n = static_cast<u32>(n);
  m.row_ptrs.reserve(n + 1);
  m.col_indices.reserve(7 * n);
  m.values.reserve(7 * n);
  m.row_ptrs.push_back(0);
  const u64 plane = u64{nx} * ny;
  for (u32 z = 0; z < nz; ++z) {
    for (u32 y = 0; y < ny; ++y) {
      for (u32 x = 0; x < nx; ++x) {
        const u64 v = x + nx * (y + u64{ny} * z);
        const auto put = [&](u64 c, f64 a) {
          m.col_indices.push_back(static_cast<u32>(c));
          m.values.push_back(a);
        };
        if (z > 0) put(v - plane, -1.0);
        if (y > 0) put(v - nx, -1.0);
        if (x > 0) put(v - 1, -1.0);
        put(v, diagonal);
        if (x + 1 < nx) put(v + 1, -1.0);
        if (y + 1 < ny) put(v + nx, -1.0);
        if (z + 1 < nz) put(v + plane, -1.0);
        m.row_ptrs.push_back(static_cast<u32>(m.col_indices.size()));
      }
    }
  }
  return m;
}

// n/2 disjoint unit edges (2k, 2k+1): a singular Laplacian of n/2 two-vertex blocks.
Csr pairs(u32 n) {
  Csr m;
  m.n = n;
  m.row_ptrs.push_back(0);
  for (u32 v = 0; v < n; ++v) {
    const u32 partner = v ^ 1u;
    if (partner < n) {
      const bool first = v < partner;
      m.col_indices.push_back(first ? v : partner);
      m.values.push_back(first ? 1.0 : -1.0);
      m.col_indices.push_back(first ? partner : v);
      m.values.push_back(first ? -1.0 : 1.0);
    }
    m.row_ptrs.push_back(static_cast<u32>(m.col_indices.size()));
  }
  return m;
}

template <class T>
u64 bytes(const std::vector<T>& v) {
  return v.size() * sizeof(T);
}

template <class T>
u64 held(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

// Bytes of the factor's arrays: their lengths, and what their capacities hold.
std::pair<u64, u64> factor_bytes(const Factor& f) {
  u64 used = f.blocks().capacity() * sizeof(Block);
  u64 capacity = used;
  if (f.permutation()) {
    used += bytes(*f.permutation());
    capacity += held(*f.permutation());
  }
  for (const Block& b : f.blocks()) {
    if (const auto* dense = std::get_if<DenseBlock>(&b.kind)) {
      used += bytes(dense->lower);
      capacity += held(dense->lower);
      continue;
    }
    const EliminationSequence& s = std::get<ApproximateBlock>(b.kind).sequence;
    used += bytes(s.steps) + bytes(s.targets) + bytes(s.fractions);
    capacity += held(s.steps) + held(s.targets) + held(s.fractions);
  }
  return {used, capacity};
}

f64 seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
}

constexpr f64 kMiB = 1024.0 * 1024.0;

void run(const std::string& shape, u32 size) {
  const auto start = std::chrono::steady_clock::now();
  const Csr m = shape == "grid3d"   ? grid(size, size, size)
                : shape == "grid2d" ? grid(size, size, 1)
                                    : pairs(size);
  const f64 build = seconds_since(start);
  const u64 nnz = m.col_indices.size();
  const u64 edges = (nnz - m.n) / 2;  // every row stores its diagonal
  const u64 input = bytes(m.row_ptrs) + bytes(m.col_indices) + bytes(m.values);

  std::ofstream("/proc/self/clear_refs") << "5";
  const u64 base_kib = status_kib("VmRSS:");
  const auto csr = CsrRef::create(m.row_ptrs, m.col_indices, m.values, m.n);
  const auto factor_start = std::chrono::steady_clock::now();
  const auto factor = factorize(*csr, FactorConfig{});
  const f64 factor_seconds = seconds_since(factor_start);
  if (!factor) {
    std::fprintf(stderr, "factorization failed: %s\n", to_message(factor.error()).c_str());
    std::exit(1);
  }
  const u64 factor_peak_kib = status_kib("VmHWM:");
  const u64 after_kib = status_kib("VmRSS:");

  std::vector<f64> b(m.n, 1.0);
  std::vector<f64> x(factor->n());
  const auto solve_start = std::chrono::steady_clock::now();
  if (!factor->solve_into(b, x)) std::exit(1);
  const f64 solve_seconds = seconds_since(solve_start);
  const u64 peak_kib = status_kib("VmHWM:");

  const auto [used, capacity] = factor_bytes(*factor);
  u64 entries = 0;
  for (const Block& block : factor->blocks()) {
    if (const auto* a = std::get_if<ApproximateBlock>(&block.kind)) {
      entries += a->sequence.targets.size();
    }
  }
  const auto mib = [](u64 value_bytes) { return static_cast<f64>(value_bytes) / kMiB; };
  const auto ratio = [](u64 a, u64 b) { return static_cast<f64>(a) / static_cast<f64>(b); };
  const u64 base = base_kib * 1024;
  const u64 factor_peak = factor_peak_kib * 1024;
  const u64 peak = peak_kib * 1024;
  std::printf("%s %u: n %u, stored entries %llu, edges %llu, blocks %zu (built in %.1f s)\n",
              shape.c_str(), size, m.n, static_cast<unsigned long long>(nnz),
              static_cast<unsigned long long>(edges), factor->blocks().size(), build);
  std::printf("  input arrays        %9.1f MiB, %.2f B per stored entry\n", mib(input),
              ratio(input, nnz));
  std::printf("  resident before     %9.1f MiB\n", mib(base));
  std::printf("  peak in factorize   %9.1f MiB = %.2f x input; adds %.1f MiB = %.2f x input\n",
              mib(factor_peak), ratio(factor_peak, input), mib(factor_peak - base),
              ratio(factor_peak - base, input));
  std::printf("  peak with the solve %9.1f MiB, %.1f B per stored entry\n", mib(peak),
              ratio(peak, nnz));
  std::printf("  resident after      %9.1f MiB\n", mib(after_kib * 1024));
  std::printf("  factor arrays       %9.1f MiB, %.1f B per edge (capacities %.1f MiB, %.1f B)\n",
              mib(used), ratio(used, edges), mib(capacity), ratio(capacity, edges));
  std::printf("  factor entries      %9.3f per edge\n", ratio(entries, edges));
  std::printf("  factorize %.2f s (%.1f ns per stored entry), solve %.2f s\n", factor_seconds,
              factor_seconds * 1e9 / static_cast<f64>(nnz), solve_seconds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s grid3d|grid2d|pairs size...\n", argv[0]);
    return 2;
  }
  const std::string shape = argv[1];
  if (shape != "grid3d" && shape != "grid2d" && shape != "pairs") {
    std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const u32 size = static_cast<u32>(std::strtoul(argv[i], nullptr, 10));
    const pid_t child = fork();
    if (child == 0) {
      run(shape, size);
      std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
