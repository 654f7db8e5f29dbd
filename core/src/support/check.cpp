/*
 * Turns a failed invariant check into a thrown InternalError carrying the given text.
 */
#include "support/check.hpp"

namespace morvane::detail {

void internal_error(const char* text) {
  throw InternalError(text);
}
void internal_error(const std::string& text) {
  throw InternalError(text);
}

}  // namespace morvane::detail
