// The Fallback class and its variants InvalidPivot, WillNotFit and Other: why a block routed
// to dense Cholesky was eliminated approximately. The first two are the core's fallback
// records themselves; Other exists only in Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <variant>

#include "_morvane/binding/ref.hpp"
#include "morvane/morvane.hpp"

namespace morvane::py {

struct FallbackOther {
  std::string reason;  // UTF-8
  bool operator==(const FallbackOther&) const = default;
};

// The alternatives in the order of the variant classes.
using FallbackValue = std::variant<fallback::InvalidPivot, fallback::WillNotFit, FallbackOther>;

// Fallback and its variants share one layout; the variant class matches the alternative.
struct PyFallback {
  PyObject ob_base;
  FallbackValue value;
};
struct PyFallback_InvalidPivot : PyFallback {};
struct PyFallback_WillNotFit : PyFallback {};
struct PyFallback_Other : PyFallback {};

// The class object with its variants, created on first call. NULL with the exception set when
// creation fails.
PyObject* fallback_type();

// A new Fallback value of the variant that matches the core record.
OwnedRef fallback_from_record(const FallbackRecord& record);

}  // namespace morvane::py
