// The application of a StreamedFactor to part of a wider problem, for callers inside the core
// that split it between threads: a range of the columns of row-major arrays, and a range of
// the blocks. Disjoint column ranges, or disjoint block ranges, write disjoint parts of out,
// and every column comes out as its own single application.
#pragma once

#include <vector>

#include "morvane/morvane.hpp"
#include "support/worker_pool.hpp"

namespace morvane::detail {

// Columns [first, first + count) of rhs and out, arrays of `stride` values per row; rhs holds
// `rows` rows (those up to N beyond them count as zeros), out N.
struct ColumnRange {
  const f64* rhs;
  u64 rows;
  f64* out;
  u64 stride;
  u64 first;
  u64 count;
};

// The first value of work at the start of a 64-byte cache line (at most
// StreamedFactor::kLineValues - 1 values in): a group of W > 1 columns laid out from there
// takes one line per row instead of straddling two.
f64* line_aligned(f64* work);

// Blocks [first_block, end_block) applied to the columns of io. work: at least
// f.work_values(io.count) values, used by this call alone.
void apply_columns(const StreamedFactor& f, const ColumnRange& io, f64* work, u64 first_block,
                   u64 end_block);

// The application of io split between the pool's threads: by contiguous ranges of columns, or,
// for a single column of a factor with several blocks, by ranges of blocks of about equal
// total dimension. work[t] is thread t's scratch, grown when it is too small.
void apply_in_parallel(const StreamedFactor& f, const ColumnRange& io, WorkerPool& pool,
                       std::vector<std::vector<f64>>& work);

}  // namespace morvane::detail
