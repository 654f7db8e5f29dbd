// NumPy C API access for the module. The API table is imported on first need, not at module
// import, so that the module imports without NumPy; every user calls require_numpy_api().
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL morvane_PyArray_API
#ifndef MORVANE_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <span>

namespace morvane::py {

// Imports the NumPy C API once. Throws InternalError, with the import's exception as its
// cause, when it cannot be had.
void require_numpy_api();

// A NumPy array (or subclass) of one dimension whose element type is `typenum` in native
// byte order (NumPy's "equivalent" types: readable in place without conversion).
bool is_1d_array_of(PyObject* obj, int typenum);

// Empty, or aligned, C- or F-contiguous and with a data buffer: readable as one span.
bool is_contiguous(PyArrayObject* array);

// The elements of a 1-D array that passed is_contiguous; an empty span for an empty array.
template <class T>
std::span<T> elements(PyArrayObject* array) {
  const npy_intp size = PyArray_SIZE(array);
  if (size == 0) return {};
  return {static_cast<T*>(PyArray_DATA(array)), static_cast<std::size_t>(size)};
}

}  // namespace morvane::py
