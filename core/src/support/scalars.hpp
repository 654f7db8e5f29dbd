// Scalar helpers of the core's internals: the "no vertex" marker of index arrays and a
// finiteness test that does not depend on the floating-point mode.
#pragma once

#include <bit>

#include "morvane/morvane.hpp"

namespace morvane::detail {

// Marks "no vertex" in index arrays (bucket links, unassigned blocks).
inline constexpr u32 kNone = UINT32_MAX;

// Neither infinite nor NaN: the magnitude's bit pattern is at most that of the largest
// finite double. A bit test, so it means the same under any floating-point mode.
inline bool is_finite(f64 x) {
  return (std::bit_cast<u64>(x) & 0x7FFF'FFFF'FFFF'FFFFull) <= 0x7FEF'FFFF'FFFF'FFFFull;
}

// a + b, or the largest value of the type when the sum would not fit.
inline u32 saturating_add(u32 a, u32 b) {
  return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}
inline u64 saturating_add(u64 a, u64 b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
inline u64 saturating_mul(u64 a, u64 b) {
  u64 product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

}  // namespace morvane::detail
