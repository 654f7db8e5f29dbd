// A node's rows of a level's interface matrix, assembled from what the nodes of the level below
// contributed to them (decompose_level): the rows the threaded partitioned factor's
// interface_ingestion makes of the whole interface, for these rows alone, bit for bit.
#pragma once

#include <span>
#include <vector>

#include "morvane/morvane.hpp"

namespace morvane::detail {

// Canonical rows without their diagonal entries: row i (rows[i] of the whole matrix) holds
// col_indices[row_ptrs[i] .. row_ptrs[i + 1]) (rows of the whole matrix, ascending) with values
// -w, w every contribution to the pair summed from 0.0 in (source, index) order; diagonal[i] is
// the merged weights summed in column order from 0.0, plus excess[i], the row's contributions
// to the ground summed from 0.0 in source order.
struct LevelRows {
  std::vector<u32> row_ptrs;
  std::vector<u32> col_indices;
  std::vector<f64> values;
  std::vector<f64> diagonal;
  std::vector<f64> excess;
};

// rows: ascending; every edge touches one of them at least (both ends are read when both are
// held), every excess names one; a contribution given twice is a broken precondition
// (InternalError), since its place in the sums would be undefined. O((edges + excess) log edges).
LevelRows assemble_level_rows(std::span<const u32> rows, std::span<const LevelEdge> edges,
                              std::span<const LevelExcess> excess);

}  // namespace morvane::detail
