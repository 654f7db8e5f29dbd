// The record of an approximate elimination: one step per eliminated vertex, with its column
// as (target, fraction) entries whose last fraction is the remainder, and one scale that
// folds the step's diagonal value and that remainder together.
#pragma once

#include <optional>

#include "eliminate/clique_tree.hpp"
#include "morvane/morvane.hpp"
#include "support/scalars.hpp"

namespace morvane::detail {

class SequenceBuilder {
 public:
  // Room for c steps and `total` entries (capacity hints only: a block records c - 1 steps,
  // and its entries may exceed total or stay below it).
  static SequenceBuilder with_capacity(u64 c, u64 total);

  // Appends the column's targets and fractions, then `last` with a = 1 - f_0 - f_1 - ...
  // (subtracted left to right), and the step {scale = inv * a, pivot, end}, where
  // inv = 1/d when finite, else 1.0. Without a column: no entries, scale = inv.
  void push_sampled(u32 pivot, const std::optional<SampledColumn>& column, f64 d);

  const EliminationSequence& sequence() const { return m_sequence; }
  EliminationSequence take() { return std::move(m_sequence); }

 private:
  EliminationSequence m_sequence;
};

}  // namespace morvane::detail
