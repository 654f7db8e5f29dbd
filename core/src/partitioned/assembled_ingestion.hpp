// An Ingestion assembled from parts of an ingested matrix, for the factorization of a
// partitioned matrix: the local matrix of one part, or the interface's Schur complement. Their
// entries come from a matrix that passed ingestion (or from its elimination), so the checks are
// not run again; only the ground vertex and the connected blocks are worked out, as ingest
// does. The excess is taken as given, never recomputed from a row sum, so that no weight to the
// ground, however small against its row, is lost to rounding.
#pragma once

#include <vector>

#include "ingest/canonical_csr.hpp"
#include "ingest/ingestion.hpp"
#include "morvane/morvane.hpp"

namespace morvane::detail {

// rows: canonical rows of an n x n matrix whose off-diagonal entries are non-positive and
// symmetric (bit for bit), only the upper ones (column above the row) being read as edges;
// diagonal: n values, the weighted degrees including the excess; excess: n non-negative
// values, or empty for none. The ground vertex (number n) exists when some excess is
// positive. O(n + entries).
Ingestion assembled_ingestion(CanonicalCsr rows, u32 n, std::vector<f64> diagonal,
                              std::vector<f64> excess);

}  // namespace morvane::detail
