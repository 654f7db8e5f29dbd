#include "morvane/morvane.hpp"

#include <utility>
#include <vector>

#include "eliminate/block_factorizer.hpp"
#include "ingest/block_layout.hpp"
#include "ingest/csr_ref.hpp"
#include "ingest/ingestion.hpp"

namespace morvane {

using namespace detail;

namespace {

bool is_identity(const std::vector<u32>& vertices) {
  for (u64 p = 0; p < vertices.size(); ++p) {
    if (vertices[p] != p) return false;
  }
  return true;
}

// Every block in layout order through one factorizer, whose scratch storage is reused from
// block to block. The first failing block ends the factorization; nothing of it survives.
template <class M>
std::expected<Factor, MorvaneError> factor_blocks(Ingestion& ingestion,
                                                  const FactorConfig& config) {
  BlockFactorizer<M> factorizer(config);
  std::vector<Block> blocks;
  std::vector<FallbackRecord> fallbacks;
  blocks.reserve(ingestion.layout ? ingestion.layout->ends.size() : 1);
  std::optional<MorvaneError> failure;
  u64 n = 0;
  walk_blocks(ingestion.layout, ingestion.n_total, [&](const BlockView& view) {
    BlockResult result = factorizer.factor(ingestion, view);
    if (!result) {
      failure = std::move(result.error());
      return false;
    }
    n += result->block.dim;
    blocks.push_back(std::move(result->block));
    if (result->fallback) fallbacks.push_back(*result->fallback);
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));

  std::optional<std::vector<u32>> permutation;
  if (ingestion.layout && !is_identity(ingestion.layout->vertices)) {
    permutation = std::move(ingestion.layout->vertices);
  }
  return Factor(std::move(blocks), std::move(fallbacks), std::move(permutation), n);
}

}  // namespace

namespace {

// The factorization proper, over index arrays the call owns (the caller's values borrowed).
std::expected<Factor, MorvaneError> factorize_view(const CsrRef& owned, const FactorConfig& config,
                                                   FactorStats* stats) {
  // Ingestion reads the index arrays (and the caller's values) until every block is factored.
  auto ingestion = ingest(owned);
  if (!ingestion) return std::unexpected(std::move(ingestion.error()));
  if (stats != nullptr) stats->matrix_edges = ingestion->edge_count;
  if (ingestion->n_total == 0) return Factor();
  if (config.uses_split()) return factor_blocks<Multi>(*ingestion, config);
  return factor_blocks<Single>(*ingestion, config);
}

}  // namespace

std::expected<Factor, MorvaneError> factorize(const CsrRef& csr, const FactorConfig& config) {
  const std::vector<u32> row_ptrs = cast_slice(csr.row_ptrs);
  const std::vector<u32> col_indices = cast_slice(csr.col_indices);
  return factorize_view(CsrRef{row_ptrs, col_indices, csr.values, csr.n}, config, nullptr);
}

std::expected<Factor, MorvaneError> factorize_owned(std::vector<u32> row_ptrs,
                                                    std::vector<u32> col_indices,
                                                    std::span<const f64> values, u32 n,
                                                    const FactorConfig& config, FactorStats* stats) {
  const auto csr = CsrRef::create(row_ptrs, col_indices, values, n);
  if (!csr) return std::unexpected(morvane_error::Csr{csr.error()});
  return factorize_view(*csr, config, stats);
}

}  // namespace morvane
