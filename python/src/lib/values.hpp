// The value classes that cross the boundary: Config, Backend (ExactBelow, Approximate),
// ExactFailure, DenseFailure and Fallback (InvalidPivot, WillNotFit, Other). Every class
// object and every enumeration member is created once per process, on first need.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <variant>

#include "lib/binding/ref.hpp"
#include "morvane/config.hpp"
#include "morvane/factorization/block.hpp"
#include "types.hpp"

namespace morvane::py {

// The Python DenseFailure has a member the core never produces.
enum class DenseFailureKind : unsigned char {
  NonPositivePivot = 0,
  NonFinitePivot = 1,
  Unknown = 2
};

namespace fallback_value {
struct InvalidPivot {
  u64 vertex;
  DenseFailureKind failure;
  bool operator==(const InvalidPivot&) const = default;
};
struct WillNotFit {
  u64 dim;
  bool operator==(const WillNotFit&) const = default;
};
struct Other {
  std::string reason;  // UTF-8
  bool operator==(const Other&) const = default;
};
}  // namespace fallback_value

using FallbackValue =
    std::variant<fallback_value::InvalidPivot, fallback_value::WillNotFit, fallback_value::Other>;

struct PyConfig {
  PyObject ob_base;
  FactorConfig config;
};

// Backend and its variants share one layout; the variant class matches the kind.
struct PyBackend {
  PyObject ob_base;
  BackendChoice backend;
};
struct PyBackend_ExactBelow : PyBackend {};
struct PyBackend_Approximate : PyBackend {};

struct PyExactFailure {
  PyObject ob_base;
  ExactFailure value;
};

struct PyDenseFailure {
  PyObject ob_base;
  DenseFailureKind value;
};

// Fallback and its variants share one layout; the variant class matches the alternative.
struct PyFallback {
  PyObject ob_base;
  FallbackValue value;
};
struct PyFallback_InvalidPivot : PyFallback {};
struct PyFallback_WillNotFit : PyFallback {};
struct PyFallback_Other : PyFallback {};

// The class objects, created on first call. NULL with the exception set when creation fails.
PyObject* config_type();
PyObject* backend_type();
PyObject* exact_failure_type();
PyObject* dense_failure_type();
PyObject* fallback_type();

// The configuration a Config argument carries: None gives no record (the driver's defaults),
// anything else must be a Config. Converter for bind_args.
int to_config(PyObject* obj, std::optional<FactorConfig>* out);

// A new Fallback value of the variant that matches the core record.
OwnedRef fallback_from_record(const FallbackRecord& record);

}  // namespace morvane::py
