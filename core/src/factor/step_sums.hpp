// The backward pass's sum for one elimination step, shared by every application that walks
// steps (Block's reference application, a partitioned factor's parts), so that they round alike.
#pragma once

#include "morvane/morvane.hpp"

namespace morvane::detail {

// The new value of a step's pivot on the way back: entries first .. end - 1 of the step
// (targets, fractions), x the values the targets hold, pivot the pivot's own value. No entry
// keeps the pivot's value; one entry (fraction 1, not read) adds its target's; more sum the
// pivot's value times the last fraction and every target's value times its fraction in four
// partial sums over groups of four entries, then the leftovers: the grouping fixes the
// rounding, and the +0.0 turns a p0 of -0.0 into +0.0.
inline f64 gathered_pivot(const u32* targets, const f64* fractions, const f64* x, u64 first, u64 end,
                          f64 pivot) {
  if (end - first == 0) return pivot;
  if (end - first == 1) return pivot + x[targets[first]];
  f64 p0 = fractions[end - 1] * pivot;
  f64 p1 = 0.0;
  f64 p2 = 0.0;
  f64 p3 = 0.0;
  u64 i = first;
  for (; end - i >= 4; i += 4) {
    p0 = p0 + fractions[i] * x[targets[i]];
    p1 = p1 + fractions[i + 1] * x[targets[i + 1]];
    p2 = p2 + fractions[i + 2] * x[targets[i + 2]];
    p3 = p3 + fractions[i + 3] * x[targets[i + 3]];
  }
  f64 sum = (((p0 + 0.0) + p1) + p2) + p3;
  for (; i < end; ++i)
    sum = sum + fractions[i] * x[targets[i]];
  return sum;
}

}  // namespace morvane::detail
