// The rounding of a factor's values to f32 (Precision::Single), shared by the ordinary and the
// partitioned factor.
#pragma once

#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "support/huge_pages.hpp"
#include "support/scalars.hpp"

namespace morvane::detail {

// Whether every value is 0 or of a magnitude f32 holds as a normal number once rounded: then
// rounding keeps each value to a relative 2^-24 and every sign. A value beyond (or a NaN or
// an infinity, which no factorization makes) keeps the factor in f64. O(values).
inline bool fits_single(std::span<const f64> values) {
  constexpr f64 kSmallest = static_cast<f64>(std::numeric_limits<f32>::min());
  constexpr f64 kLargest = static_cast<f64>(std::numeric_limits<f32>::max());
  for (const f64 v : values) {
    const f64 a = std::fabs(v);
    if (v != 0.0 && !(a >= kSmallest && a <= kLargest)) return false;
  }
  return true;
}

// The values rounded to the nearest f32 (ties to even), in storage advised for huge pages.
inline std::vector<f32> rounded_to_single(std::span<const f64> values) {
  std::vector<f32> out;
  reserve_huge(out, values.size());
  for (const f64 v : values)
    out.push_back(static_cast<f32>(v));
  return out;
}

}  // namespace morvane::detail
