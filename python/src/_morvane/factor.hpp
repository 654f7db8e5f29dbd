// The Python Factor class: owns one core Factor and applies it to NumPy vectors.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "_morvane/binding/ref.hpp"
#include "morvane/morvane.hpp"

namespace morvane::py {

struct PyFactor {
  PyObject ob_base;
  Factor factor;
};

// The class object, created on first call; NULL with the exception set on failure.
PyObject* factor_type();

// A new Python Factor that owns `factor`.
OwnedRef wrap_factor(Factor&& factor);

}  // namespace morvane::py
