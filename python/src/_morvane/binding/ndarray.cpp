/*
 * Defining MORVANE_NUMPY_IMPORT before the header makes this the one file that defines the PyArray
 * API table; other includers of ndarray.hpp get NO_IMPORT_ARRAY. The array tests compare
 * descriptors, not type numbers, and byte_span computes the address range of an arbitrarily
 * strided array with saturating arithmetic so that ByteSpan::overlaps can compare it.
 */
#define MORVANE_NUMPY_IMPORT
#include "_morvane/binding/ndarray.hpp"

#include "_morvane/errors.hpp"
#include "_morvane/binding/ref.hpp"

namespace morvane::py {

void require_numpy_api() {
  if (PyArray_ImportNumPyAPI() < 0) internal_error("the NumPy C API is unavailable");
}

bool is_1d_array_of(PyObject* obj, int typenum) {
  if (!PyArray_Check(obj)) return false;
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(array) != 1) return false;
  // PyArray_DescrFromType returns a new reference; a NULL for a built-in type number is treated as
  // an internal error.
  OwnedRef target = OwnedRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum)));
  if (!target) internal_error("a NumPy built-in descriptor is unavailable");
  // Equivalence rather than identity: a differently built descriptor of the same native type
  // matches, a byte-swapped one does not.
  return PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(target.get())) !=
         0;
}

bool is_contiguous(PyArrayObject* array) {
  // An empty array passes whatever its flags or data pointer.
  if (PyArray_SIZE(array) == 0) return true;
  return PyArray_ISALIGNED(array) &&
         (PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array)) &&
         PyArray_DATA(array) != nullptr;
}

ByteSpan byte_span(PyArrayObject* array) {
  if (PyArray_SIZE(array) == 0) return {};
  // Example: 3 float64 elements, stride -8, data at 1000. The extent is 2 * 8 = 16, begin drops to
  // 984, end stays 1000 and gains the itemsize, giving [984, 1008), which covers the elements at
  // 984, 992 and 1000.
  constexpr std::uintptr_t kTop = UINTPTR_MAX;
  std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(PyArray_BYTES(array));
  std::uintptr_t end = begin;
  for (int d = 0; d < PyArray_NDIM(array); ++d) {
    const npy_intp stride = PyArray_STRIDE(array, d);
    // Negating in unsigned arithmetic gives the stride's magnitude even for the most negative
    // npy_intp, where signed negation would overflow.
    const std::uintptr_t step = stride < 0 ? 0 - static_cast<std::uintptr_t>(stride)
                                           : static_cast<std::uintptr_t>(stride);
    std::uintptr_t extent = 0;
    // DIM - 1 is at least 0 because the array has elements; a stride of 0 adds nothing to either
    // end.
    if (__builtin_mul_overflow(static_cast<std::uintptr_t>(PyArray_DIM(array, d) - 1), step,
                               &extent)) {
      extent = kTop;
    }
    if (stride < 0) {
      // Negative strides move the lowest byte down, positive strides move the highest byte up,
      // each clamped at the address-space limit.
      begin = extent > begin ? 0 : begin - extent;
    } else {
      end = extent > kTop - end ? kTop : end + extent;
    }
  }
  const std::uintptr_t item = static_cast<std::uintptr_t>(PyArray_ITEMSIZE(array));
  end = item > kTop - end ? kTop : end + item;
  return {begin, end};
}

}  // namespace morvane::py
