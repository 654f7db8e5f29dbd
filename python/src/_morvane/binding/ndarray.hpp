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

#include <cstdint>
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

// The bytes an array's elements span, [begin, end): from its lowest to one past its highest
// element byte. Strides are arbitrary (as_strided makes any), so the ends saturate at the
// limits of the address space instead of wrapping. (0, 0) for an array without elements.
struct ByteSpan {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;

  // Live allocations never share addresses, so spans that intersect belong to the same
  // underlying buffer, whichever views led to them.
  bool overlaps(const ByteSpan& other) const { return begin < other.end && other.begin < end; }
};
ByteSpan byte_span(PyArrayObject* array);

// The elements of a 1-D array that passed is_contiguous; an empty span for an empty array.
template <class T>
std::span<T> elements(PyArrayObject* array) {
  const npy_intp size = PyArray_SIZE(array);
  if (size == 0) return {};
  return {static_cast<T*>(PyArray_DATA(array)), static_cast<std::size_t>(size)};
}

}  // namespace morvane::py
