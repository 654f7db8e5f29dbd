// Ingests a generated 2-D grid Laplacian (grounded at one corner) and prints what ingestion
// found: dimensions, the ground vertex, the blocks, and the time it took.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ingest/ingestion.hpp"
#include "fixtures/problems.hpp"

using namespace morvane;
using namespace morvane::detail;

// Builds a side × side grid Laplacian grounded at one corner, wraps its CSR arrays in a checked
// view, ingests that view and prints the sizes, whether a ground vertex was found, the block
// count, whether rows were rewritten, and the elapsed time. The timer covers CSR checking and
// ingestion but not grid generation. Either failure prints its message and returns 1.
int main(int argc, char** argv) {
  // Side is parsed in base 10 from the first argument, defaulting to 1000; strtoul yields 0 for
  // text without digits.
  const u32 side = argc > 1 ? static_cast<u32>(std::strtoul(argv[1], nullptr, 10)) : 1000;
  const fixtures::OwnedCsr grid = fixtures::grid2d(side, side, true);
  const auto start = std::chrono::steady_clock::now();
  const auto csr = CsrRef::create(grid.row_ptrs, grid.col_indices, grid.values, grid.n);
  if (!csr) {
    std::printf("invalid CSR matrix: %s\n", to_message(csr.error()).c_str());
    return 1;
  }
  const auto ing = ingest(*csr);
  const f64 seconds = std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
  if (!ing) {
    std::printf("%s\n", to_message(ing.error()).c_str());
    return 1;
  }
  std::printf("grid %ux%u: n = %u rows, %llu stored entries\n", side, side, grid.n,
              static_cast<unsigned long long>(grid.nnz()));
  std::printf("ground vertex: %s (%llu rows with diagonal excess)\n", ing->excess ? "yes" : "no",
              static_cast<unsigned long long>(ing->grounded_count));
  // A result with no layout is reported as a single block.
  std::printf("working dimension: %llu, blocks: %zu\n",
              static_cast<unsigned long long>(ing->n_total),
              ing->layout ? ing->layout->ends.size() : size_t{1});
  std::printf("rows rewritten: %s\n", ing->canonical ? "yes" : "no");
  std::printf("ingestion time: %.3f s\n", seconds);
  return 0;
}
