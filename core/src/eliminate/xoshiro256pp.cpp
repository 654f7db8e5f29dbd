/*
 * Fills the four state words with SplitMix64 outputs, so a block's stream depends only on the seed
 * and first index.
 */
#include "eliminate/xoshiro256pp.hpp"

namespace morvane::detail {

void Xoshiro256pp::seed_block(u64 seed, u32 first) {
  // The sum wraps modulo 2^64.
  const u64 base = seed + u64{first};
  for (u64 i = 1; i <= 4; ++i) {
    u64 z = base + i * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    m_s[i - 1] = z ^ (z >> 31);
  }
}

}  // namespace morvane::detail
