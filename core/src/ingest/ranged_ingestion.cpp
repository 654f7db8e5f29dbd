#include "ingest/ranged_ingestion.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ingest/canonical_csr.hpp"
#include "ingest/disjoint_sets.hpp"
#include "support/huge_pages.hpp"
#include "support/prefetch.hpp"
#include "support/worker_pool.hpp"

namespace morvane::detail {
namespace {

// The serial pass's tolerances (ingestion.cpp), which the ranges must apply identically.
constexpr f64 kSymmetryTolerance = 0x1p-49;
constexpr f64 kDominanceUnit = 0x1p-52;

constexpr u64 kNoPosition = UINT64_MAX;
// More ranges than this only add edges between ranges; the result is the same for any count.
constexpr u32 kMaxRanges = 1u << 12;

// starts[r] .. starts[r + 1] are the rows of range r: the first row whose stored entries plus
// rows before it reach r / ranges of the total. row_ptrs[i] + i strictly increases, so the
// boundaries ascend and every row lands in exactly one range.
std::vector<u32> range_starts(const CsrRef& csr, u32 ranges) {
  const u64 total = csr.nnz() + csr.n;
  std::vector<u32> starts(u64{ranges} + 1);
  for (u32 r = 0; r <= ranges; ++r) {
    const u64 target = total / ranges * r + total % ranges * r / ranges;
    u32 lo = 0;
    u32 hi = csr.n;
    while (lo < hi) {  // first row i in [0, n] with row_ptrs[i] + i >= target
      const u32 mid = lo + (hi - lo) / 2;
      if (u64{csr.row_ptrs[mid]} + mid < target) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    starts[r] = lo;
  }
  return starts;
}

// What the rewrite of one range found.
struct RewrittenRange {
  u64 non_finite = kNoPosition;  // first non-finite stored value of the range's rows
  u32 failed_row = kNone;        // first row whose merged sum is not finite
  u32 end = 0;                   // position after its merged rows, before compaction
};

// The rewrite of every row, each range writing its merged rows from its own first input
// position on (merging never lengthens a row), then moved down in range order over the room
// that merged duplicates left. Reports what rewrite and the scan of values before it report:
// the first non-finite value by position, else the first row whose sum is not finite.
std::expected<CanonicalCsr, MorvaneError> rewrite_in_ranges(const CsrRef& csr,
                                                            std::span<const u32> starts,
                                                            WorkerPool& pool) {
  const u64 ranges = starts.size() - 1;
  CanonicalCsr out;
  reserve_huge(out.row_ptrs, u64{csr.n} + 1);
  reserve_huge(out.col_indices, csr.nnz());
  reserve_huge(out.values, csr.nnz());
  out.row_ptrs.resize(u64{csr.n} + 1);
  out.col_indices.resize(csr.nnz());
  out.values.resize(csr.nnz());
  std::vector<RewrittenRange> found(ranges);
  pool.run(ranges, [&](u64 r, u32) {
    RewrittenRange& range = found[r];
    const u32 first = csr.row_begin(starts[r]);
    const u32 last = csr.row_begin(starts[r + 1]);
    for (u32 p = first; p < last; ++p) {
      if (!is_finite(csr.values[p])) {
        range.non_finite = p;
        return;
      }
    }
    std::vector<std::pair<u32, f64>> row;
    u32 at = first;
    const auto emit = [&](u32 column, f64 sum) {
      out.col_indices[at] = column;
      out.values[at] = sum;
      ++at;
    };
    for (u32 i = starts[r]; i < starts[r + 1]; ++i) {
      if (!merge_row(csr, i, row, emit)) {
        range.failed_row = i;
        return;
      }
      out.row_ptrs[u64{i} + 1] = at;
    }
    range.end = at;
  });
  for (const RewrittenRange& range : found) {
    if (range.non_finite != kNoPosition) {
      return std::unexpected(morvane_error::NonFiniteValue{range.non_finite});
    }
  }
  for (const RewrittenRange& range : found) {
    if (range.failed_row != kNone) {
      return std::unexpected(morvane_error::NonFiniteRowSum{range.failed_row});
    }
  }
  // Invariant: [0, to) holds the merged rows of the ranges before r, in place.
  u32 to = 0;
  for (u64 r = 0; r < ranges; ++r) {
    const u32 from = csr.row_begin(starts[r]);
    const u32 length = found[r].end - from;
    if (from != to) {
      std::memmove(out.col_indices.data() + to, out.col_indices.data() + from,
                   u64{length} * sizeof(u32));
      std::memmove(out.values.data() + to, out.values.data() + from, u64{length} * sizeof(f64));
      for (u32 i = starts[r]; i < starts[r + 1]; ++i)
        out.row_ptrs[u64{i} + 1] -= from - to;
    }
    to += length;
  }
  out.col_indices.resize(to);
  out.values.resize(to);
  return out;
}

// Whether the pair of entries (i, j) and (j, i), i != j, of a matrix of n rows is compared from
// row i (else from row j), with half = n / 2 rounded down: from the row that reaches the other
// going forward, cyclically, the shorter way; from the upper entry's row when both ways are as
// long. The columns a row compares are then at most two runs of its sorted columns, which keeps
// the test's branch predictable, and for a graph numbered at random about half of its entries.
// Never true for j = i.
bool compared_from(u32 i, u32 j, u32 half) {
  return j > i ? j - i <= half : i - j > half;
}

// What the row pass of one range found.
struct CheckedRange {
  // A row whose columns do not strictly increase (looked for only before a rewrite).
  bool unsorted = false;
  // Some entry of the range is not finite, or some nonzero upper entry is positive or differs
  // from its mirror beyond the tolerance.
  bool bad = false;
  // Nonzero off-diagonal entries: all, those compared from their own row, those right of the
  // diagonal.
  u64 off_diagonal = 0;
  u64 compared = 0;
  u64 upper = 0;
  std::optional<MorvaneError> dominance;     // the first row failing the dominance test
  std::vector<std::pair<u32, u32>> leaving;  // edges (i, j) with j outside the range
};

// Rows [begin, end) of `a`, as the serial pass checks them, with mirrors looked up rather than
// claimed. The serial pass accepts exactly when every value is finite, every nonzero upper entry
// (i, j) is negative and within the tolerance of its mirror (0.0 when absent), and no nonzero
// lower entry is left unclaimed. Here each pair is compared from one side only (compared_from),
// so that a row makes about as many look-ups whatever its index (the upper entries of a graph
// numbered at random crowd into its first rows, and with them the work). Comparing a nonzero
// entry with its mirror (the same test either way round, the upper value's sign included) maps
// the nonzero entries of its side to distinct nonzero entries of the other; when, over all
// ranges and for each side compared from, both sides hold as many nonzero entries, every nonzero
// entry is matched and all of the serial pass's conditions hold. With u upper entries compared
// from their row among c compared and t in all, the pairs compared from the upper side hold u
// upper and t - c - (upper - u) lower entries, those compared from the lower side c - u lower
// and upper - u upper ones: both balance exactly when c = upper and c + upper = t. The serial pass
// adds to a row's off-diagonal sum its claimed lower entries in column order, then its upper ones:
// its nonzero off-diagonals in storage order, as here. `input` gives the stored entries per row of
// the dominance tolerance. With `check_order`, a row whose columns do not increase stops the pass
// (`a` is then the input, whose mirrors a binary search cannot be trusted to find). Any finding
// that ends the pass sets `stop`, which every range reads once per row. Rows of positive excess are
// listed in `grounded`.
void check_range(const CsrRef& input, const CsrRef& a, u32 begin, u32 end, bool check_order,
                 f64* diagonal, f64* excess, std::vector<u32>& grounded, DisjointSets& sets,
                 std::atomic<bool>& stop, CheckedRange& out) {
  // Each entry (i, j) compared from row i reads row j's bounds, then its columns and values,
  // and j's set: scattered loads, asked for ahead of time over the stream of the range's
  // entries, the bounds and the set kFarAhead entries ahead, the row's first entries (which need
  // the bounds) kNearAhead entries ahead. Hints only.
  constexpr u64 kFarAhead = 48;
  constexpr u64 kNearAhead = 24;
  struct Stage {
    u64 at = 0;   // next entry to hint
    u32 row = 0;  // the row holding it
  };
  const u32 half = a.n / 2;
  Stage far{a.row_begin(begin), begin};
  Stage near = far;
  const u64 stream_end = a.row_begin(end);
  const auto hint = [&](Stage& stage, u64 until, auto&& each) {
    until = std::min(until, stream_end);
    for (; stage.at < until; ++stage.at) {
      while (a.row_end(stage.row) <= stage.at)
        ++stage.row;
      const u32 j = a.col_indices[stage.at];
      if (compared_from(stage.row, j, half)) each(j);
    }
  };
  const u32* columns = a.col_indices.data();
  const auto fail = [&](bool CheckedRange::* finding) {
    out.*finding = true;
    stop.store(true, std::memory_order_relaxed);
  };

  u64 off_diagonal = 0;
  u64 compared = 0;
  u64 upper_count = 0;
  for (u32 i = begin; i < end; ++i) {
    if (stop.load(std::memory_order_relaxed)) return;
    const u32 row_begin = a.row_begin(i);
    const u32 row_end = a.row_end(i);
    hint(far, u64{row_end} + kFarAhead, [&](u32 j) {
      prefetch(&a.row_ptrs[j]);
      sets.prefetch(j);
    });
    hint(near, u64{row_end} + kNearAhead, [&](u32 j) {
      prefetch(columns + a.row_begin(j));
      prefetch(&a.values[a.row_begin(j)]);
    });
    f64 d = 0.0;
    f64 s = 0.0;
    u32 root = sets.find(i);
    for (u32 p = row_begin; p < row_end; ++p) {
      const u32 j = columns[p];
      if (check_order && p > row_begin && j <= columns[p - 1]) return fail(&CheckedRange::unsorted);
      const f64 value = a.values[p];
      if (!is_finite(value)) return fail(&CheckedRange::bad);
      if (j == i) {
        d = value;
        continue;
      }
      if (value == 0.0) continue;
      s += value;
      const bool upper = j > i;
      const bool here = compared_from(i, j, half);
      ++off_diagonal;
      upper_count += upper;
      if (!here) continue;
      ++compared;
      const u32* first = columns + a.row_begin(j);
      const u32* last = columns + a.row_end(j);
      const u32* at = std::lower_bound(first, last, i);
      const f64 m = at != last && *at == i ? a.values[static_cast<u64>(at - columns)] : 0.0;
      if ((value != m &&
           std::fabs(value - m) > kSymmetryTolerance * std::fmax(std::fabs(value), std::fabs(m))) ||
          (upper ? value : m) > 0.0) {
        return fail(&CheckedRange::bad);
      }
      if (j >= begin && j < end) {
        root = sets.union_resolved(root, j);
      } else {
        out.leaving.emplace_back(i, j);
      }
    }
    diagonal[i] = d;
    if (out.dominance) continue;
    // The serial dominance test, term for term.
    const f64 e = d + s;
    const f64 magnitude = d + (std::fabs(d) - e);
    if (!is_finite(magnitude)) {
      out.dominance = morvane_error::NonFiniteRowSum{i};
      continue;
    }
    const f64 entries = static_cast<f64>(input.row_end(i) - input.row_begin(i));
    const f64 tol = (magnitude * kDominanceUnit) * entries;
    if (e < -tol) {
      out.dominance = morvane_error::NotDiagonallyDominant{i};
    } else if (e > tol) {
      excess[i] = e;
      grounded.push_back(i);
    }
  }
  out.off_diagonal = off_diagonal;
  out.compared = compared;
  out.upper = upper_count;
}

// The row pass over every range, on a fresh excess array.
struct RowPass {
  std::vector<f64> excess;
  std::vector<std::vector<u32>> grounded;  // per range
  std::vector<CheckedRange> checked;
  bool unsorted = false;  // some range met a row out of order: nothing else is meaningful
  bool bad = false;       // some range met a fault
};

RowPass row_pass(const CsrRef& input, const CsrRef& a, std::span<const u32> starts,
                 bool check_order, std::vector<f64>& diagonal, DisjointSets& sets,
                 WorkerPool& pool) {
  const u64 count = starts.size() - 1;
  RowPass pass{huge_filled(u64{a.n}, 0.0), std::vector<std::vector<u32>>(count),
               std::vector<CheckedRange>(count)};
  std::atomic<bool> stop{false};
  // A range's unions stay inside its own rows (edges leaving it are kept for later), so the
  // ranges share the union-find without touching the same sets.
  pool.run(count, [&](u64 r, u32) {
    check_range(input, a, starts[r], starts[r + 1], check_order, diagonal.data(),
                pass.excess.data(), pass.grounded[r], sets, stop, pass.checked[r]);
  });
  for (const CheckedRange& range : pass.checked) {
    pass.unsorted = pass.unsorted || range.unsorted;
    pass.bad = pass.bad || range.bad;
  }
  return pass;
}

}  // namespace

std::expected<Ingestion, MorvaneError> ingest_in_ranges(const CsrRef& csr, u32 ranges,
                                                        WorkerPool& pool) {
  const u32 n = csr.n;
  const std::vector<u32> starts = range_starts(csr, std::clamp<u32>(ranges, 1, kMaxRanges));
  const u64 count = starts.size() - 1;

  Ingestion ing;
  ing.input = csr;
  // Room for the ground vertex's diagonal, which attach_ground appends.
  reserve_huge(ing.diagonal, u64{n} + 1);
  ing.diagonal.resize(n);
  // Canonical input, the common case, is checked in one pass that also looks at the order of
  // its columns; a row out of order discards that pass for the rewrite and a second one. A
  // range stops at the first fault any range meets, before it has seen the order of all its
  // rows (and a mirror in a row out of order may look missing): the order is then looked at
  // alone, since it decides whether the fault is looked for in the input or in its rewrite.
  DisjointSets sets(n, u64{n} + 1);
  RowPass pass = row_pass(csr, csr, starts, true, ing.diagonal, sets, pool);
  if (pass.bad && !pass.unsorted) {
    std::vector<unsigned char> in_order(count, 1);
    pool.run(count,
             [&](u64 r, u32) { in_order[r] = rows_canonical(csr, starts[r], starts[r + 1]); });
    pass.unsorted = std::find(in_order.begin(), in_order.end(), 0) != in_order.end();
  }
  if (pass.unsorted) {
    auto rewritten = rewrite_in_ranges(csr, starts, pool);
    if (!rewritten) return std::unexpected(rewritten.error());
    ing.canonical = std::move(*rewritten);
    sets = DisjointSets(n, u64{n} + 1);
    pass = row_pass(csr, ing.arrays(), starts, false, ing.diagonal, sets, pool);
  }
  const std::vector<CheckedRange>& checked = pass.checked;

  u64 off_diagonal = 0;
  u64 compared = 0;
  u64 upper = 0;
  for (const CheckedRange& range : checked) {
    off_diagonal += range.off_diagonal;
    compared += range.compared;
    upper += range.upper;
  }
  if (pass.bad || compared != upper || compared + upper != off_diagonal) {
    return ingest_rows(csr, std::move(ing.canonical));
  }
  for (const CheckedRange& range : checked) {
    if (range.dominance) return std::unexpected(*range.dominance);
  }

  ing.edge_count = upper;
  for (const CheckedRange& range : checked) {
    for (const auto& [i, j] : range.leaving)
      sets.union_resolved(sets.find(i), j);
  }
  // The ground's diagonal sums the excess in row order, as the serial pass does.
  f64 total = 0.0;
  for (const std::vector<u32>& rows : pass.grounded) {
    for (const u32 k : rows)
      total += pass.excess[k];
  }
  const bool grounded = std::any_of(pass.grounded.begin(), pass.grounded.end(),
                                    [](const std::vector<u32>& rows) { return !rows.empty(); });
  if (grounded && u64{n} + 1 > kNone) {
    return std::unexpected(morvane_error::Csr{csr_error::DimensionCapacity{u64{n} + 1}});
  }
  attach_ground(ing, sets, n, std::move(pass.excess), total, pass.grounded);
  return ing;
}

}  // namespace morvane::detail
