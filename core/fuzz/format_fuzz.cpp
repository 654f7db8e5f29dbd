// StreamedFactor::deserialize on arbitrary bytes, and the application of whatever it accepts.
// A damaged or foreign image must come back as a FormatError; an accepted one must apply to a
// vector of every length up to its dimension without reading or writing outside the buffers
// (AddressSanitizer watches), and must serialize to the very bytes it was read from.
//
// Input: [mode] [image ...]. Mode bit 0 set: the checksum is rewritten to match before the
// image is read, so that the fuzzer reaches the structural checks behind it instead of
// stopping at the checksum; clear: the image is read as given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/morvane.hpp"
#include "operator/factor_format.hpp"

namespace morvane::detail::fuzz {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken property: %s\n", what);
    std::abort();
  }
}

int run(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool forge = (data[0] & 1) != 0;
  std::vector<unsigned char> image(data + 1, data + size);
  if (forge && image.size() >= kFormatHeaderBytes) {
    const u64 sum = format_checksum(image.data() + kFormatHeaderBytes, image.size() - kFormatHeaderBytes);
    std::memcpy(image.data() + kFormatChecksumAt, &sum, sizeof(sum));
  }
  const auto factor = StreamedFactor::deserialize(image);
  if (!factor) {
    check(!to_message(factor.error()).empty(), "a format error has a message");
    return 0;
  }
  check(factor->serialize() == image, "an accepted image serializes to itself");
  // Keep the work bounded: the dimension comes from the bytes.
  if (factor->n() > (u64{1} << 16)) return 0;
  const u64 N = factor->matrix_dim();
  std::vector<f64> out(N), work(factor->n());
  for (const u64 len : {N, N / 2}) {
    std::vector<f64> rhs(len, 1.0);
    check(factor->apply(rhs, out, work).has_value(), "an accepted factor applies");
  }
  const u64 k = 3;
  std::vector<f64> block(N * k, 0.5), block_out(N * k), block_work(factor->work_values(k));
  check(factor->apply_block(block, block_out, k, block_work).has_value(),
        "an accepted factor applies to a block");
  return 0;
}

}  // namespace
}  // namespace morvane::detail::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return morvane::detail::fuzz::run(data, size);
}
