#include "partitioned/level_rows.hpp"

#include <algorithm>
#include <tuple>

#include "support/check.hpp"
#include "support/scalars.hpp"

namespace morvane::detail {
namespace {

// Position of `row` among the ascending `rows`, kNone when absent.
u32 position_of(std::span<const u32> rows, u32 row) {
  const auto at = std::lower_bound(rows.begin(), rows.end(), row);
  return at != rows.end() && *at == row ? static_cast<u32>(at - rows.begin()) : kNone;
}

// One end of a contributed edge: the entry (row, col) of a held row.
struct Entry {
  u32 row;  // position among the held rows
  u32 col;  // row of the whole matrix
  u32 source;
  u64 index;
  f64 weight;

  auto key() const { return std::tie(row, col, source, index); }
};

}  // namespace

LevelRows assemble_level_rows(std::span<const u32> rows, std::span<const LevelEdge> edges,
                              std::span<const LevelExcess> excess) {
  const u64 m = rows.size();
  if (m >= kNone) internal_error("a level node exceeds u32 capacity");
  for (u64 i = 1; i < m; ++i) {
    if (rows[i] <= rows[i - 1]) internal_error("a level node's rows do not increase");
  }

  std::vector<Entry> entries;
  entries.reserve(2 * edges.size());
  for (const LevelEdge& e : edges) {
    if (e.a >= e.b) internal_error("a level edge does not join a < b");
    const u32 pa = position_of(rows, e.a);
    const u32 pb = position_of(rows, e.b);
    if (pa == kNone && pb == kNone) internal_error("a level edge touches none of the node's rows");
    if (pa != kNone) entries.push_back({pa, e.b, e.source, e.index, e.weight});
    if (pb != kNone) entries.push_back({pb, e.a, e.source, e.index, e.weight});
  }
  // The threaded factor lists the level's edges as (own edges, then every node's in node order)
  // and sums each pair in that order: (source, index) is that order.
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.key() < y.key(); });
  for (u64 i = 1; i < entries.size(); ++i) {
    if (entries[i].key() == entries[i - 1].key()) internal_error("a level edge contributed twice");
  }

  LevelRows out;
  out.excess.assign(m, 0.0);
  {
    std::vector<std::pair<u32, u32>> order;  // (position, source) of every excess, and its index
    std::vector<u64> at;
    order.reserve(excess.size());
    for (const LevelExcess& x : excess) {
      const u32 p = position_of(rows, x.row);
      if (p == kNone) internal_error("a level excess names none of the node's rows");
      order.emplace_back(p, x.source);
    }
    at.resize(excess.size());
    for (u64 i = 0; i < at.size(); ++i)
      at[i] = i;
    std::sort(at.begin(), at.end(), [&](u64 x, u64 y) { return order[x] < order[y]; });
    for (u64 i = 0; i < at.size(); ++i) {
      if (i > 0 && order[at[i]] == order[at[i - 1]]) internal_error("a level excess contributed twice");
      f64& e = out.excess[order[at[i]].first];
      e = e + excess[at[i]].weight;
    }
  }

  out.row_ptrs.reserve(m + 1);
  out.row_ptrs.push_back(0);
  out.diagonal.assign(m, 0.0);
  u64 i = 0;
  for (u32 r = 0; r < m; ++r) {
    f64 degree = 0.0;
    while (i < entries.size() && entries[i].row == r) {
      const u32 col = entries[i].col;
      f64 w = 0.0;
      for (; i < entries.size() && entries[i].row == r && entries[i].col == col; ++i)
        w = w + entries[i].weight;
      out.col_indices.push_back(col);
      out.values.push_back(-w);
      degree = degree + w;
    }
    if (out.col_indices.size() >= kNone) internal_error("a level node exceeds u32 entry capacity");
    out.row_ptrs.push_back(static_cast<u32>(out.col_indices.size()));
    out.diagonal[r] = degree + out.excess[r];
  }
  return out;
}

}  // namespace morvane::detail
