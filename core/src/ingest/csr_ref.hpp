// The driver's owned copies of a CSR view's index arrays (CsrRef itself is public).
#pragma once

#include <span>
#include <vector>

#include "morvane/morvane.hpp"

namespace morvane::detail {

// Element-for-element copy of an index array into owned storage (advised for huge pages).
std::vector<u32> cast_slice(std::span<const u32> source);

}  // namespace morvane::detail
