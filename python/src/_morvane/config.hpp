// The configuration classes: Config and Backend with its variants ExactBelow and Approximate,
// each holding the core record it stands for.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "morvane/morvane.hpp"

namespace morvane::py {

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

// The class objects, created on first call. NULL with the exception set when creation fails.
PyObject* config_type();
PyObject* backend_type();

// The configuration a Config argument carries: None gives no record (the driver's defaults),
// anything else must be a Config. Converter for bind_args.
int to_config(PyObject* obj, std::optional<FactorConfig>* out);

}  // namespace morvane::py
