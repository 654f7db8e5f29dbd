// The enumeration classes ExactFailure and DenseFailure: fixed members created with the
// class, compared by value with each other and with integers, converted by int().
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "morvane/morvane.hpp"

namespace morvane::py {

// The instance layout of an enumeration class: one member's value.
template <class E>
struct PyEnum {
  PyObject ob_base;
  E value;
};
using PyExactFailure = PyEnum<ExactFailure>;
using PyDenseFailure = PyEnum<DenseFailure>;

// The Python DenseFailure has a third member, Unknown, which the core never produces; a
// Fallback.InvalidPivot made in Python may carry it.
inline constexpr DenseFailure kDenseFailureUnknown = static_cast<DenseFailure>(2);

// The class objects, created with their members on first call. NULL with the exception set
// when creation fails.
PyObject* exact_failure_type();
PyObject* dense_failure_type();

// Converters for bind_args: the argument must be a member of the class.
int to_exact_failure(PyObject* obj, ExactFailure* out);
int to_dense_failure(PyObject* obj, DenseFailure* out);

// New references to the member objects of a value.
PyObject* exact_failure_member(ExactFailure value);
PyObject* dense_failure_member(DenseFailure value);

}  // namespace morvane::py
