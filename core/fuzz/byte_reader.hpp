// Decoding of fuzzer inputs, shared by the harnesses. Header-only; not part of the library.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "support/scalars.hpp"

namespace morvane::detail::fuzz {

// A broken property is a crash: libFuzzer keeps the input that led to it.
[[noreturn]] inline void fail(const char* what, int line) {
  std::fprintf(stderr, "broken property (line %d): %s\n", line, what);
  std::abort();
}

#define FUZZ_CHECK(cond)                                 \
  do {                                                   \
    if (!(cond)) ::morvane::detail::fuzz::fail(#cond, __LINE__); \
  } while (0)

// Reads an input front to back. Past the end every read yields zero bytes, so every prefix
// of an input decodes to something and the mutator's truncations stay meaningful.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

  std::uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

  u32 u32le() {
    u32 v = 0;
    for (int k = 0; k < 4; ++k)
      v |= u32{byte()} << (8 * k);
    return v;
  }

  u64 u64le() {
    u64 v = 0;
    for (int k = 0; k < 8; ++k)
      v |= u64{byte()} << (8 * k);
    return v;
  }

  // A matrix value. The tag byte picks
  //   0 .. 15:    the values that break naive code: signed zeros, NaNs, infinities,
  //               subnormals, the smallest normal and the largest finite magnitudes;
  //   16 .. 127:  -1 .. -112, the typical off-diagonal;
  //   128 .. 191: 1 .. 64;
  //   192 .. 239: (1 + m/256) 2^e with sign, e from -1024 to 1016, the whole exponent range;
  //   240 .. 255: eight raw bytes, any bit pattern.
  f64 value() {
    constexpr f64 kInf = std::numeric_limits<f64>::infinity();
    constexpr f64 kDenorm = std::numeric_limits<f64>::denorm_min();
    constexpr f64 kTiny = std::numeric_limits<f64>::min();
    constexpr f64 kHuge = std::numeric_limits<f64>::max();
    static constexpr f64 kSpecial[16] = {0.0,
                                         -0.0,
                                         std::numeric_limits<f64>::quiet_NaN(),
                                         kInf,
                                         -kInf,
                                         kDenorm,
                                         -kDenorm,
                                         kTiny,
                                         -kTiny,
                                         kHuge,
                                         -kHuge,
                                         -0x1p1023,
                                         -(1.0 + 0x1p-52),
                                         -1e-300,
                                         -1e300,
                                         std::numeric_limits<f64>::signaling_NaN()};
    const std::uint8_t tag = byte();
    if (tag < 16) return kSpecial[tag];
    if (tag < 128) return -static_cast<f64>(tag - 15);
    if (tag < 192) return static_cast<f64>(tag - 127);
    if (tag < 240) {
      const std::uint8_t sign_mantissa = byte();
      const int exponent = static_cast<int>(byte()) * 8 - 1024;
      const f64 m = 1.0 + static_cast<f64>(sign_mantissa & 0x7F) / 128.0;
      return std::ldexp((sign_mantissa & 0x80) ? -m : m, exponent);
    }
    return std::bit_cast<f64>(u64le());
  }

  // A right-hand side entry in [-1, 1]: bounded, so that a finite factor must give a finite
  // solve.
  f64 unit() { return (static_cast<f64>(byte()) - 127.5) / 127.5; }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_pos = 0;
};

}  // namespace morvane::detail::fuzz
