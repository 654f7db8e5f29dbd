// Internals of the factor's byte image that tests reach: where the checksum sits and how it
// is computed, so that a test can forge an image that passes it and still breaks the factor.
#pragma once

#include "morvane/morvane.hpp"

namespace morvane::detail {

// Bytes before the checksummed part, and the offset of the checksum itself.
inline constexpr u64 kFormatHeaderBytes = 32;
inline constexpr u64 kFormatChecksumAt = 24;

u64 format_checksum(const unsigned char* data, u64 size);

}  // namespace morvane::detail
