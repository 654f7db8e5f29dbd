// Ingestion with the rows split into contiguous ranges checked side by side on a pool of
// threads: the same Ingestion as ingest's serial pass, bit for bit, or the same first error,
// for every number of ranges.
#pragma once

#include <expected>

#include "ingest/ingestion.hpp"
#include "morvane/morvane.hpp"

namespace morvane::detail {

class WorkerPool;

// `ranges` (at least 1; more ranges than rows leave some empty) of about equal numbers of
// stored entries plus rows, run as tasks of `pool`, any size. Each range checks its own rows
// (finiteness; each nonzero upper entry against its mirror, found by binary search in the
// mirror's row; signs; dominance), sums each row's off-diagonals in storage order as the serial
// pass does, unions the edges inside it and keeps those leaving it, which are then unioned in
// range order. Accepted matrices cost O(nnz log(row length)) over all ranges, plus O(edges
// between ranges + n) on the caller's thread.
//
// Errors: the serial pass reports a symmetry, sign or non-finite error at the first entry at
// which its mirror bookkeeping meets one, which depends on every row before it; the ranges
// only establish that some row is bad, and ingest_rows then finds the error serially (no
// further than the first bad row). Dominance, the rewrite's sums and the scan of non-finite
// values before a rewrite are row by row and take the first range's error directly.
std::expected<Ingestion, MorvaneError> ingest_in_ranges(const CsrRef& csr, u32 ranges,
                                                        WorkerPool& pool);

}  // namespace morvane::detail
