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
// stored entries plus rows, run as tasks of `pool`, of any size. Each range checks its own rows
// (finiteness, column order, each nonzero upper entry against its mirror found by binary search
// in the mirror's row, signs, dominance), sums each row's off-diagonals in storage order as the
// serial pass does, unions the edges inside it and keeps those leaving it, which are then
// unioned in range order. Input out of order is rewritten in ranges and checked in a second
// pass. Cost O(nnz log(row length)) over the ranges; on the caller's thread, O(edges between
// ranges + rows with excess) and the filling of the n-long arrays.
//
// Errors are the serial pass's. Its symmetry, sign and non-finite errors come out in the order
// in which its mirror bookkeeping meets them, which depends on every row before: the ranges only
// establish that some row is bad, and ingest_rows then finds the error serially (stopping at it,
// no later than the first bad row). The dominance test and the rewrite's sums go row by row after
// every check before them, the scan for non-finite values before a rewrite by position: each of
// those takes the first range's error.
std::expected<Ingestion, MorvaneError> ingest_in_ranges(const CsrRef& csr, u32 ranges,
                                                        WorkerPool& pool);

}  // namespace morvane::detail
