/*
 * Checks whether a Python object is a one-dimensional NumPy array of a given element type that can
 * be read in place as one span. Defining the macro before the header makes this unit own the NumPy
 * API table.
 */
#define MORVANE_NUMPY_IMPORT
#include "lib/binding/ndarray.hpp"

#include "error.hpp"
#include "lib/binding/ref.hpp"

namespace morvane::py {

void require_numpy_api() {
  if (PyArray_ImportNumPyAPI() < 0) internal_error("the NumPy C API is unavailable");
}

bool is_1d_array_of(PyObject* obj, int typenum) {
  if (!PyArray_Check(obj)) return false;
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(array) != 1) return false;
  OwnedRef target = OwnedRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum)));
  if (!target) internal_error("a NumPy built-in descriptor is unavailable");
  return PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(target.get())) !=
         0;
}

bool is_contiguous(PyArrayObject* array) {
  // An empty array counts as contiguous whatever its flags or data pointer, because no element is
  // ever read.
  if (PyArray_SIZE(array) == 0) return true;
  return PyArray_ISALIGNED(array) &&
         (PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array)) &&
         PyArray_DATA(array) != nullptr;
}

}  // namespace morvane::py
