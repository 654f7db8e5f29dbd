/*
 * Defines the Python Factor type, which holds a core Factor and exposes it through methods and
 * getters. solve, matvec and rmatvec each return a new float64 array of the matrix dimension. The
 * array's memory is a C++ buffer handed to NumPy through a capsule, so it is not copied.
 * solve_into writes into a caller's array after a sequence of borrow and shape checks. Input
 * arrays must be 1-D native float64 and are read in place under borrows from the shared registry.
 * The core's internal size n can be larger than matrix_dim, and only the first matrix_dim values
 * reach Python. The type is created on first use, and wrap_factor moves a core Factor into a new
 * instance.
 */
#include "_morvane/factor.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "_morvane/binding/bind.hpp"
#include "_morvane/binding/borrow.hpp"
#include "_morvane/binding/convert.hpp"
#include "_morvane/binding/guard.hpp"
#include "_morvane/binding/ndarray.hpp"
#include "_morvane/binding/types.hpp"
#include "_morvane/errors.hpp"
#include "_morvane/fallback.hpp"

namespace morvane::py {
namespace {

// The cast assumes that self is a Factor instance, which holds for methods and getters reached
// through the type's slots.
const Factor& payload(PyObject* self) {
  return reinterpret_cast<PyFactor*>(self)->factor;
}

// A one-dimensional NumPy array of native float64, read in place.
int to_f64_array(PyObject* obj, PyArrayObject** out) {
  require_numpy_api();
  // Nothing is converted, so a list or a float32 array raises TypeError instead of being copied.
  if (!is_1d_array_of(obj, NPY_FLOAT64)) return type_mismatch(obj, "ndarray");
  *out = reinterpret_cast<PyArrayObject*>(obj);
  return 0;
}

// The right-hand side is only read; a caller who holds it for writing elsewhere in the
// shared registry gets the same BufferError as for `out`, named after b.
int borrow_rhs(ArrayBorrow& borrow, PyArrayObject* b) {
  // A read borrow, which fails only when someone else holds b for writing.
  if (const auto failure = borrow.acquire(reinterpret_cast<PyObject*>(b), false)) {
    return raise_exception(borrow_error(*failure, "b"));
  }
  if (!is_contiguous(b)) return raise_value_error("b must be contiguous");
  return 0;
}

constexpr const char* kBufferCapsule = "_morvane.solution_buffer";

void free_buffer(PyObject* capsule) noexcept {
  // The name must match the one given to PyCapsule_New, or no pointer is returned. delete[]
  // matches the array allocation made with make_unique<f64[]>.
  delete[] static_cast<f64*>(PyCapsule_GetPointer(capsule, kBufferCapsule));
}

// A writeable float64 array of the first `length` values of `buffer`, which it owns from now
// on through a capsule as its base object: no copy.
OwnedRef array_owning(std::unique_ptr<f64[]> buffer, u64 length) {
  // The capsule is created while the unique_ptr still owns the buffer, so a failure here frees it
  // through the unique_ptr.
  OwnedRef capsule = OwnedRef::steal(PyCapsule_New(buffer.get(), kBufferCapsule, free_buffer));
  if (!capsule) return {};
  // From here on the capsule owns the buffer. If the array cannot be made, destroying the capsule
  // frees the buffer through free_buffer.
  f64* data = buffer.release();
  npy_intp dims[1] = {static_cast<npy_intp>(length)};
  OwnedRef array =
      OwnedRef::steal(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_FLOAT64), 1,
                                           dims, nullptr, data, NPY_ARRAY_CARRAY, nullptr));
  if (!array) return {};
  // PyArray_SetBaseObject takes the capsule's reference even when it fails, so the reference is
  // released before the call.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) {
    return {};
  }
  return array;
}

// solve, matvec and rmatvec: the operator is symmetric, so they are one operation.
PyObject* solve_new_array(PyObject* self, Signature& sig, const CallArgs& call) {
  PyArrayObject* b = nullptr;
  if (bind_args(sig, call, Arg{to_f64_array, &b}) < 0) return nullptr;
  ArrayBorrow b_borrow;
  if (borrow_rhs(b_borrow, b) < 0) return nullptr;

  const Factor& factor = payload(self);
  const u64 n = factor.n();
  // The buffer holds n values, the full length that solve_into fills, while the returned array
  // shows only the first matrix_dim of them.
  std::unique_ptr<f64[]> buffer = std::make_unique<f64[]>(n);
  const auto solved = factor.solve_into(elements<const f64>(b), std::span<f64>(buffer.get(), n));
  if (!solved) {
    raise_exception(apply_error_to_py(solved.error()));
    return nullptr;
  }
  return array_owning(std::move(buffer), factor.matrix_dim()).release();
}

PyObject* factor_solve(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    // Each method has its own static signature, so argument errors name the method called and its
    // parameter.
    static Signature sig("Factor.solve()", {"b"}, 1);
    return solve_new_array(self, sig, CallArgs::vector(args, nargs, kwnames));
  });
}

PyObject* factor_matvec(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    static Signature sig("Factor.matvec()", {"x"}, 1);
    return solve_new_array(self, sig, CallArgs::vector(args, nargs, kwnames));
  });
}

PyObject* factor_rmatvec(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    static Signature sig("Factor.rmatvec()", {"x"}, 1);
    return solve_new_array(self, sig, CallArgs::vector(args, nargs, kwnames));
  });
}

int check_out_contiguous(PyArrayObject* out) {
  return is_contiguous(out) ? 0 : raise_value_error("out must be contiguous");
}

// Every check comes before the first write, so `out` is unchanged whenever this fails.
PyObject* solve_into_out(PyObject* self, const CallArgs& call) {
  static Signature sig("Factor.solve_into()", {"b", "out"}, 2);
  PyArrayObject* b = nullptr;
  PyArrayObject* out = nullptr;
  if (bind_args(sig, call, Arg{to_f64_array, &b}, Arg{to_f64_array, &out}) < 0) return nullptr;
  ArrayBorrow b_borrow;
  if (borrow_rhs(b_borrow, b) < 0) return nullptr;

  const Factor& factor = payload(self);
  const u64 dim = factor.matrix_dim();

  ArrayBorrow out_borrow;
  // Taken as a read borrow first. The contiguity, length and overlap checks below run before the
  // borrow is upgraded to a write borrow.
  if (const auto failure = out_borrow.acquire(reinterpret_cast<PyObject*>(out), false)) {
    raise_exception(borrow_error(*failure));
    return nullptr;
  }
  if (check_out_contiguous(out) < 0) return nullptr;
  const u64 out_len = static_cast<u64>(PyArray_SIZE(out));
  // For example, with dim 5, an out of length 4 fails with "out length 4 is smaller than original
  // matrix dimension 5". An out longer than dim is accepted.
  if (out_len < dim) {
    raise_value_error("out length " + std::to_string(out_len) +
                      " is smaller than original matrix dimension " + std::to_string(dim));
    return nullptr;
  }
  // The two arrays' byte ranges are compared, so any shared byte is refused, including a view of
  // the same buffer.
  if (byte_span(b).overlaps(byte_span(out))) {
    raise_value_error("b and out must not overlap");
    return nullptr;
  }
  // A second acquire on the same borrow asks for write access. It fails if someone else holds out
  // in any way.
  if (const auto failure = out_borrow.acquire(reinterpret_cast<PyObject*>(out), true)) {
    raise_exception(borrow_error(*failure));
    return nullptr;
  }
  if (check_out_contiguous(out) < 0) return nullptr;

  const std::span<const f64> rhs = elements<const f64>(b);
  const std::span<f64> target = elements<f64>(out);
  if (factor.ground_count() > 0) {
    // The ground vertex's entry lies past N, where out may hold the caller's data.
    const u64 n = factor.n();
    // The solve writes n values into a private work buffer. Only the first dim values are copied,
    // so out's entries past dim keep the caller's data.
    std::unique_ptr<f64[]> work = std::make_unique<f64[]>(n);
    const auto solved = factor.solve_into(rhs, std::span<f64>(work.get(), n));
    if (!solved) {
      raise_exception(apply_error_to_py(solved.error()));
      return nullptr;
    }
    std::copy_n(work.get(), dim, target.begin());
  } else {
    // With no ground entries, the solution is written directly into out, through a span over its
    // whole length.
    const auto solved = factor.solve_into(rhs, target);
    if (!solved) {
      raise_exception(apply_error_to_py(solved.error()));
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

PyObject* factor_solve_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
  return guard<PyObject*>(
      nullptr, [&] { return solve_into_out(self, CallArgs::vector(args, nargs, kwnames)); });
}

PyObject* factor_n(PyObject* self, void*) noexcept {
  // Getters that only read counts run without guard.
  return PyLong_FromUnsignedLongLong(payload(self).n());
}

PyObject* factor_n_steps(PyObject* self, void*) noexcept {
  return PyLong_FromUnsignedLongLong(payload(self).step_count());
}

PyObject* factor_fallbacks(PyObject* self, void*) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    const std::vector<FallbackRecord>& records = payload(self).fallbacks();
    // The list is pre-sized. If an item fails, the unfilled NULL slots are allowed when the list
    // is deallocated. PyList_SET_ITEM takes over each item's reference.
    OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < records.size(); ++i) {
      OwnedRef item = fallback_from_record(records[i]);
      if (!item) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list.release();
  });
}

PyObject* factor_shape(PyObject* self, void*) noexcept {
  const unsigned long long dim = payload(self).matrix_dim();
  // "K" is unsigned long long, giving the tuple (dim, dim).
  return Py_BuildValue("(KK)", dim, dim);
}

PyObject* factor_dtype(PyObject*, void*) noexcept {
  return guard<PyObject*>(nullptr, []() -> PyObject* {
    OwnedRef numpy = OwnedRef::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return nullptr;
    // Returns the numpy.float64 scalar type. numpy is imported on each access.
    return PyObject_GetAttrString(numpy.get(), "float64");
  });
}

PyGetSetDef kFactorGetSet[] = {
    {"n", factor_n, nullptr, nullptr, nullptr},
    {"n_steps", factor_n_steps, nullptr, nullptr, nullptr},
    {"fallbacks", factor_fallbacks, nullptr, nullptr, nullptr},
    {"shape", factor_shape, nullptr, nullptr, nullptr},
    {"dtype", factor_dtype, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kFactorMethods[] = {
    {"matvec", fastcall(factor_matvec), METH_FASTCALL | METH_KEYWORDS, "matvec($self, x)\n--\n\n"},
    {"rmatvec", fastcall(factor_rmatvec), METH_FASTCALL | METH_KEYWORDS,
     "rmatvec($self, x)\n--\n\n"},
    {"solve", fastcall(factor_solve), METH_FASTCALL | METH_KEYWORDS, "solve($self, b)\n--\n\n"},
    {"solve_into", fastcall(factor_solve_into), METH_FASTCALL | METH_KEYWORDS,
     "solve_into($self, b, out)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kFactorSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<PyFactor>)},
    {Py_tp_getset, kFactorGetSet},
    {Py_tp_methods, kFactorMethods},
    {0, nullptr},
};
// Python code cannot call Factor(), so instances come from wrap_factor.
PyType_Spec kFactorSpec{"builtins.Factor", sizeof(PyFactor), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kFactorSlots};

PyObject* g_factor = nullptr;

}  // namespace

PyObject* factor_type() {
  // A failed creation leaves g_factor null with the exception pending, so a later call tries
  // again.
  if (g_factor == nullptr) g_factor = make_type(&kFactorSpec, nullptr).release();
  return g_factor;
}

OwnedRef wrap_factor(Factor&& factor) {
  PyObject* type = factor_type();
  if (type == nullptr) return {};
  // Moves the core Factor into the new instance's factor field; an empty result means the
  // allocation failed.
  return new_object(reinterpret_cast<PyTypeObject*>(type), &PyFactor::factor, std::move(factor));
}

}  // namespace morvane::py
