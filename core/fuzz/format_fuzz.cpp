// Factorization::deserialize on arbitrary bytes, and the application of whatever it accepts.
// A damaged or foreign image of any kind, ordinary or partitioned, must come back as a
// FormatError; an accepted one must serialize to the very bytes it was read from (one of an
// earlier version: to a current image that reads back and writes itself unchanged) and apply
// without reading or writing outside the buffers (AddressSanitizer watches), writing every
// entry of the result, and the same values on one thread and on two, run after run (a row
// that two parts write is a race whose result changes from run to run).
//
// Input: [mode] [image ...]. Mode bit 0 set: the checksum is rewritten to match before the
// image is read, so that the fuzzer reaches the structural checks behind it instead of
// stopping at the checksum; clear: the image is read as given.
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_reader.hpp"
#include "morvane/morvane.hpp"
#include "operator/factor_format.hpp"

namespace morvane::detail::fuzz {
namespace {

// Bit for bit, but any NaN for any NaN: a forged factor may hold NaNs, and which payload wins
// when two meet is the instruction's choice, not ours.
bool same_values(const std::vector<f64>& a, const std::vector<f64>& b) {
  if (a.size() != b.size()) return false;
  for (u64 i = 0; i < a.size(); ++i) {
    if (std::bit_cast<u64>(a[i]) != std::bit_cast<u64>(b[i]) && !(a[i] != a[i] && b[i] != b[i])) return false;
  }
  return true;
}

// The k columns of Z rhs on `threads` threads. Applied twice, into buffers holding two
// different NaNs: an entry that keeps each one's was never written (a forged factor may hold
// either NaN itself, but then it lands in both results).
std::vector<f64> applied(const Factorization& f, const std::vector<f64>& rhs, u64 k, u32 threads) {
  constexpr u64 kFirst = 0x7FF8DEADBEEF0001ull;
  constexpr u64 kSecond = 0x7FF8DEADBEEF0002ull;
  std::vector<f64> first(rhs.size(), std::bit_cast<f64>(kFirst));
  std::vector<f64> second(rhs.size(), std::bit_cast<f64>(kSecond));
  Factorization::Workspace work;
  FUZZ_CHECK(f.apply(rhs, first, k, threads, work).has_value());
  FUZZ_CHECK(f.apply(rhs, second, k, threads, work).has_value());
  for (u64 i = 0; i < rhs.size(); ++i)
    FUZZ_CHECK(std::bit_cast<u64>(first[i]) != kFirst || std::bit_cast<u64>(second[i]) != kSecond);
  FUZZ_CHECK(same_values(first, second));
  return first;
}

int run(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool forge = (data[0] & 1) != 0;
  std::vector<unsigned char> image(data + 1, data + size);
  if (forge && image.size() >= kFormatHeaderBytes) {
    const u64 sum = format_checksum(image);
    std::memcpy(image.data() + kFormatChecksumAt, &sum, sizeof(sum));
  }
  const auto factor = Factorization::deserialize(image);
  if (!factor) {
    FUZZ_CHECK(!to_message(factor.error()).empty());
    return 0;
  }
  const std::vector<unsigned char> written = factor->serialize();
  if (written != image) {
    // Only an image of an earlier version may be written differently: in the current version,
    // which must read back as a factor that writes the very same bytes again.
    u32 version = 0;
    std::memcpy(&version, image.data() + sizeof(kFormatMagic), sizeof(version));
    FUZZ_CHECK(version < kFormatVersion);
    const auto again = Factorization::deserialize(written);
    FUZZ_CHECK(again.has_value() && again->serialize() == written);
  }
  // Keep the work bounded: the dimension comes from the bytes.
  const u64 N = factor->matrix_dim();
  if (N == 0 || factor->n() > (u64{1} << 16)) return 0;
  for (const u64 k : {u64{1}, u64{3}}) {
    std::vector<f64> rhs(N * k);
    for (u64 i = 0; i < rhs.size(); ++i)
      rhs[i] = static_cast<f64>(i % 7) - 3.0;
    const std::vector<f64> one = applied(*factor, rhs, k, 1);
    FUZZ_CHECK(same_values(applied(*factor, rhs, k, 2), one));
  }
  return 0;
}

}  // namespace
}  // namespace morvane::detail::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return morvane::detail::fuzz::run(data, size);
}
