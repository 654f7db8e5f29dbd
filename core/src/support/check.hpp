// Invariant checks of the core. A failure here is a bug or a broken data structure, never bad
// input, and throws the public InternalError with a fixed text.
#pragma once

#include <string>

#include "morvane/morvane.hpp"

namespace morvane::detail {

[[noreturn]] void internal_error(const char* text);
[[noreturn]] void internal_error(const std::string& text);

// Bounds check used on every index that comes from data rather than from a loop bound.
inline void check_index(u64 index, u64 size, const char* text) {
  if (index >= size) internal_error(text);
}

}  // namespace morvane::detail
