// The driver's second half, for callers in the core that ingest the matrix themselves (solve
// needs the ingestion's blocks before it knows whether a factor is wanted).
#pragma once

#include "ingest/ingestion.hpp"
#include "morvane/morvane.hpp"

namespace morvane::detail {

// Every block of an ingested matrix factored into a Factor. Takes the layout's vertex list
// over as the permutation; the ingestion is not usable for factoring again afterwards.
std::expected<Factor, MorvaneError> factor_ingestion(Ingestion& ingestion, const FactorConfig& config,
                                                     const FactorizeOptions& options);

// The same for a caller that keeps the control's total and the statistics itself (a factor
// made of several factorizations): the blocks alone, reporting their steps as done.
std::expected<Factor, MorvaneError> factor_ingestion_blocks(Ingestion& ingestion,
                                                            const FactorConfig& config,
                                                            const FactorizeOptions& options);

}  // namespace morvane::detail
