// The one wrapper around the body of every C entry point: no C++ exception may cross into
// the interpreter.
#pragma once

#include <utility>

namespace morvane::py {

// Turns the C++ exception being handled into the pending Python exception. Called only from
// inside a catch block; the mapping itself lives with the module's errors.
void raise_current_exception() noexcept;

// Runs body(); if it throws, the exception becomes a Python exception and on_error is
// returned (NULL or -1, the C-API failure value of the entry point).
template <class R, class F>
R guard(R on_error, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    raise_current_exception();
    return on_error;
  }
}

}  // namespace morvane::py
