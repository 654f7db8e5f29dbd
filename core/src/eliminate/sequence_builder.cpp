/*
 * Appends one step per eliminated vertex to an EliminationSequence whose targets and fractions are
 * flat arrays. Each step stores the end offset of its entries.
 */
#include "eliminate/sequence_builder.hpp"

#include <algorithm>
#include <string>

#include "support/check.hpp"
#include "support/huge_pages.hpp"

namespace morvane::detail {
namespace {

template <class T>
void reserve_checked(std::vector<T>& items, u64 count) {
  if (count > items.max_size()) internal_error("capacity overflow");
  reserve_huge(items, count);
}

// Room for `extra` more items, growing geometrically so that per-step reservations stay
// amortized O(1).
template <class T>
void reserve_more(std::vector<T>& items, u64 extra) {
  const u64 need = items.size() + extra;
  // For example, size 7, capacity 8 and extra 3 need 10 and reserve 16.
  if (need > items.capacity()) reserve_checked(items, std::max<u64>(need, 2 * items.capacity()));
}

}  // namespace

SequenceBuilder SequenceBuilder::with_capacity(u64 c, u64 total) {
  SequenceBuilder builder;
  reserve_checked(builder.m_sequence.steps, c);
  reserve_checked(builder.m_sequence.targets, total);
  reserve_checked(builder.m_sequence.fractions, total);
  return builder;
}

void SequenceBuilder::push_sampled(u32 pivot, const std::optional<SampledColumn>& column, f64 d) {
  std::vector<u32>& targets = m_sequence.targets;
  std::vector<f64>& fractions = m_sequence.fractions;
  f64 a = 1.0;
  if (column) {
    const u64 n = std::min(column->targets.size(), column->fractions.size());
    reserve_more(targets, n + 1);
    reserve_more(fractions, n + 1);
    for (u64 i = 0; i < n; ++i) {
      targets.push_back(column->targets[i]);
      fractions.push_back(column->fractions[i]);
      // a ends as the remainder that the last entry receives, so a column's fractions sum to 1 up
      // to rounding.
      a = a - column->fractions[i];
    }
    targets.push_back(column->last);
    fractions.push_back(a);
  }
  const u64 e = targets.size();
  // The end offset is stored as u32, so the total entry count is checked.
  if (e > UINT32_MAX) {
    internal_error("factor nonzero count " + std::to_string(e) + " exceeds u32 range capacity");
  }
  const f64 q = 1.0 / d;
  // d = 0 gives q = inf and a NaN d gives NaN; both fall back to inv = 1.0.
  const f64 inv = is_finite(q) ? q : 1.0;
  m_sequence.steps.push_back(StepRecord{inv * a, pivot, static_cast<u32>(e)});
}

}  // namespace morvane::detail
