// Test helper: the text of the InternalError a call raises.
#pragma once

#include <string>

#include "error.hpp"

namespace morvane::support {

// The InternalError's text, or "no internal error" when the call returns normally.
inline std::string internal_error_text(const auto& call) {
  try {
    call();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "no internal error";
}

}  // namespace morvane::support
