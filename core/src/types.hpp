// Scalar types of the core. Vertex and CSR indices are u32 everywhere; sizes that can pass
// 2^32 are computed in u64 and checked before they are narrowed.
#pragma once

#include <bit>
#include <cstdint>

namespace morvane {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;
using f64 = double;

// Marks "no vertex" in index arrays (bucket links, unassigned blocks).
inline constexpr u32 kNone = UINT32_MAX;

// Neither infinite nor NaN: the magnitude's bit pattern is at most that of the largest
// finite double. A bit test, so it means the same under any floating-point mode.
inline bool is_finite(f64 x) {
  return (std::bit_cast<u64>(x) & 0x7FFF'FFFF'FFFF'FFFFull) <= 0x7FEF'FFFF'FFFF'FFFFull;
}

}  // namespace morvane
