#include "factorize.hpp"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "eliminate/block_factorizer.hpp"
#include "ingest/block_layout.hpp"
#include "ingest/csr_ref.hpp"
#include "ingest/ingestion.hpp"
#include "support/worker_pool.hpp"

namespace morvane {

using namespace detail;

namespace {

bool is_identity(const std::vector<u32>& vertices) {
  for (u64 p = 0; p < vertices.size(); ++p) {
    if (vertices[p] != p) return false;
  }
  return true;
}

// The factor's blocks in layout order, each with its fallback record, or the error of the
// first block in layout order that failed.
using BlockResults = std::vector<BlockResult>;

// Every block in layout order through one factorizer, whose scratch storage is reused from
// block to block. The first failing block ends the walk.
template <class M>
BlockResults factor_in_order(const Ingestion& ingestion, const FactorConfig& config, Control* control) {
  BlockFactorizer<M> factorizer(config, control);
  BlockResults results;
  results.reserve(ingestion.layout ? ingestion.layout->ends.size() : 1);
  walk_blocks(ingestion.layout, ingestion.n_total, [&](const BlockView& view) {
    results.push_back(factorizer.factor(ingestion, view));
    return results.back().has_value();
  });
  return results;
}

// The blocks of a layout on a pool of threads, one factorizer per thread, the largest blocks
// handed out first so that no thread is left with a big one at the end. Each block comes out
// as it would alone, so the results equal factor_in_order's whatever the schedule; a failing
// block stops nothing, and the first failure in layout order is what the caller reports.
template <class M>
BlockResults factor_in_parallel(const Ingestion& ingestion, const FactorConfig& config,
                                Control* control, u32 threads) {
  const BlockLayout& layout = *ingestion.layout;
  const u64 count = layout.ends.size();
  // Every vertex's position in its own block, for all blocks at once: the blocks' positions
  // never overlap, so concurrent views can share the array.
  std::vector<u32> local_index(ingestion.n_total, 0);
  for (u64 b = 0; b < count; ++b) {
    const u64 start = b == 0 ? 0 : layout.ends[b - 1];
    for (u64 k = start; k < layout.ends[b]; ++k)
      local_index[layout.vertices[k]] = static_cast<u32>(k - start);
  }
  std::vector<u64> order(count);
  std::iota(order.begin(), order.end(), u64{0});
  const auto size = [&](u64 b) { return layout.ends[b] - (b == 0 ? 0 : layout.ends[b - 1]); };
  std::stable_sort(order.begin(), order.end(), [&](u64 a, u64 b) { return size(a) > size(b); });

  WorkerPool pool(threads);
  std::vector<BlockFactorizer<M>> factorizers;
  factorizers.reserve(pool.size());
  for (u32 t = 0; t < pool.size(); ++t)
    factorizers.emplace_back(config, control);
  std::vector<std::optional<BlockResult>> results(count);
  pool.run(count, [&](u64 task, u32 thread) {
    const u64 b = order[task];
    const u64 start = b == 0 ? 0 : layout.ends[b - 1];
    const std::span<const u32> vertices(layout.vertices.data() + start, layout.ends[b] - start);
    results[b] = factorizers[thread].factor(ingestion, BlockView(vertices, local_index));
  });

  BlockResults in_order;
  in_order.reserve(count);
  for (std::optional<BlockResult>& r : results) {
    in_order.push_back(std::move(*r));
    if (!in_order.back()) break;
  }
  return in_order;
}

template <class M>
std::expected<Factor, MorvaneError> factor_blocks(Ingestion& ingestion, const FactorConfig& config,
                                                  const FactorizeOptions& options) {
  const u64 count = ingestion.layout ? ingestion.layout->ends.size() : 1;
  const u32 threads = static_cast<u32>(std::min<u64>(std::max<u32>(options.threads, 1), count));
  BlockResults results = threads > 1
                             ? factor_in_parallel<M>(ingestion, config, options.control, threads)
                             : factor_in_order<M>(ingestion, config, options.control);

  std::vector<Block> blocks;
  std::vector<FallbackRecord> fallbacks;
  blocks.reserve(results.size());
  u64 n = 0;
  for (BlockResult& result : results) {
    if (!result) return std::unexpected(std::move(result.error()));
    n += result->block.dim;
    blocks.push_back(std::move(result->block));
    if (result->fallback) fallbacks.push_back(*result->fallback);
  }
  std::optional<std::vector<u32>> permutation;
  if (ingestion.layout && !is_identity(ingestion.layout->vertices)) {
    permutation = std::move(ingestion.layout->vertices);
  }
  return Factor(std::move(blocks), std::move(fallbacks), std::move(permutation), n);
}

}  // namespace

namespace detail {

std::expected<Factor, MorvaneError> factor_ingestion(Ingestion& ingestion, const FactorConfig& config,
                                                     const FactorizeOptions& options) {
  if (options.stats != nullptr) options.stats->matrix_edges = ingestion.edge_count;
  if (options.control != nullptr) {
    const u64 blocks = ingestion.layout ? ingestion.layout->ends.size() : (ingestion.n_total > 0 ? 1 : 0);
    options.control->total.store(ingestion.n_total - blocks, std::memory_order_relaxed);
  }
  return factor_ingestion_blocks(ingestion, config, options);
}

std::expected<Factor, MorvaneError> factor_ingestion_blocks(Ingestion& ingestion,
                                                            const FactorConfig& config,
                                                            const FactorizeOptions& options) {
  if (ingestion.n_total == 0) return Factor();
  if (config.uses_split()) return factor_blocks<Multi>(ingestion, config, options);
  return factor_blocks<Single>(ingestion, config, options);
}

}  // namespace detail

std::expected<Factor, MorvaneError> factorize_view(const CsrRef& csr, const FactorConfig& config,
                                                   const FactorizeOptions& options) {
  // Ingestion reads the index arrays (and the caller's values) until every block is factored.
  auto ingestion = ingest(csr, options.threads);
  if (!ingestion) return std::unexpected(std::move(ingestion.error()));
  return factor_ingestion(*ingestion, config, options);
}

std::expected<Factor, MorvaneError> factorize(const CsrRef& csr, const FactorConfig& config) {
  const std::vector<u32> row_ptrs = cast_slice(csr.row_ptrs);
  const std::vector<u32> col_indices = cast_slice(csr.col_indices);
  return factorize_view(CsrRef{row_ptrs, col_indices, csr.values, csr.n}, config);
}

}  // namespace morvane
