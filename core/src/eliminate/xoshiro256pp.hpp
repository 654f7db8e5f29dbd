// The random source of approximate elimination: xoshiro256++ (Blackman and Vigna), seeded
// per block from SplitMix64, and the weighted choice of a star neighbour. A block's stream
// depends on nothing but the configured seed and the block's first working index.
#pragma once

#include <array>
#include <bit>
#include <span>

#include "support/check.hpp"
#include "support/scalars.hpp"

namespace morvane::detail {

// Index of the first cumulative[i] >= r for j + 1 <= i <= k - 1, or k - 1 when there is none
// (r above every sum through rounding); k = cumulative.size(), j <= k - 2. The two searches
// agree on non-decreasing sums. Linear: upward scan. Binary: branch-free halving over
// cumulative[j+1 .. k-1], O(log(k - j)).
inline u32 search_linear(std::span<const f64> cumulative, u32 j, f64 r) {
  const u32 last = static_cast<u32>(cumulative.size() - 1);
  for (u32 i = j + 1; i < last; ++i) {
    if (cumulative[i] >= r) return i;
  }
  return last;
}

inline u32 search_binary(std::span<const f64> cumulative, u32 j, f64 r) {
  const u32 last = static_cast<u32>(cumulative.size() - 1);
  const f64* tail = cumulative.data() + j + 1;
  u32 base = 0;
  u32 size = last - j;
  while (size > 1) {
    const u32 half = size / 2;
    base = tail[base + half] < r ? base + half : base;
    size -= half;
  }
  const u32 idx = j + 1 + base + (tail[base] < r ? 1u : 0u);
  return idx < last ? idx : last;
}

// Tails of at most this many entries are searched linearly.
inline constexpr u32 kLinearSearchMax = 32;

class Xoshiro256pp {
 public:
  // State = the first four SplitMix64 outputs from (seed + first) mod 2^64.
  void seed_block(u64 seed, u32 first);

  u64 next_u64() {
    const u64 result = std::rotl(m_s[0] + m_s[3], 23) + m_s[0];
    const u64 t = m_s[1] << 17;
    m_s[2] ^= m_s[0];
    m_s[3] ^= m_s[1];
    m_s[1] ^= m_s[2];
    m_s[0] ^= m_s[3];
    m_s[2] ^= t;
    m_s[3] = std::rotl(m_s[3], 45);
    return result;
  }

  // Uniform in [0, 1) from the top 53 bits of one output; exact.
  f64 next_f64() { return static_cast<f64>(next_u64() >> 11) * 0x1p-53; }

  // Weighted choice among the star entries after position j, one draw: with U = next_f64()
  // and r = cumulative[j] + (cumulative[k-1] - cumulative[j]) * U, the neighbour of the
  // first sum >= r (the last one when rounding puts r above all). cumulative[k] holds the
  // running sums of the star's weights, neighbors[k] their vertices, 0 <= j <= k - 2, and
  // the caller guarantees cumulative[k-1] > cumulative[j]. Entry j itself is never chosen.
  u32 sample_neighbor(std::span<const f64> cumulative, std::span<const u32> neighbors, u32 j) {
    const u64 k = cumulative.size();
    if (u64{j} + 2 > k || neighbors.size() < k) internal_error("star position outside the star");
    const f64 u = next_f64();
    const f64 lo = cumulative[j];
    const f64 span = cumulative[k - 1] - lo;
    const f64 r = lo + span * u;
    const u32 idx = k - 1 - j <= kLinearSearchMax ? search_linear(cumulative, j, r)
                                                  : search_binary(cumulative, j, r);
    return neighbors[idx];
  }

  std::array<u64, 4> state() const { return {m_s[0], m_s[1], m_s[2], m_s[3]}; }

 private:
  u64 m_s[4] = {0, 0, 0, 0};
};

}  // namespace morvane::detail
