// One factorization, from a validated CSR view to a finished Factor: the index copies,
// ingestion, one block factorizer for all blocks in layout order, and the permutation from
// block order to vertex order. The Python driver adds only the fallback warning on top.
#pragma once

#include <expected>

#include "csr.hpp"
#include "error.hpp"
#include "morvane/config.hpp"
#include "morvane/factorization/factor.hpp"

namespace morvane {

// The caller's arrays must stay alive and unchanged during the call; nothing of them is kept.
std::expected<Factor, MorvaneError> factorize(const CsrRef& csr, const FactorConfig& config);

}  // namespace morvane
