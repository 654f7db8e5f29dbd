/*
 * Exposes two Python functions that factorize a square sparse matrix given in compressed-row form.
 * factorize reads indptr, indices, data and shape from any object that has them, checks that the
 * shape is square and fits u32, and has NumPy convert each array to a new contiguous uint32 or
 * float64 array. factorize_raw takes arrays that already have the exact dtypes and reads them in
 * place. Both paths hold read borrows on their arrays while run builds a CsrRef and calls
 * factorize_csr, and they wrap the resulting Factor only after the borrows end. Each entry point
 * runs inside guard, which turns a thrown C++ exception into a Python exception and a NULL return.
 */
#include "_morvane/entry.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "morvane/morvane.hpp"
#include "_morvane/errors.hpp"
#include "_morvane/binding/bind.hpp"
#include "_morvane/binding/borrow.hpp"
#include "_morvane/binding/convert.hpp"
#include "_morvane/binding/guard.hpp"
#include "_morvane/binding/ndarray.hpp"
#include "_morvane/binding/ref.hpp"
#include "_morvane/binding/types.hpp"
#include "_morvane/driver.hpp"
#include "_morvane/factor.hpp"
#include "_morvane/config.hpp"

namespace morvane::py {
namespace {

// The bound for index values and for the matrix dimension, which u32 indices must be able to
// address.
constexpr u64 kU32Max = std::numeric_limits<u32>::max();

// The role of an array of factorize's matrix: its target element type, the dtype kinds it
// accepts, and whether its values need a range check before the cast.
struct IndexColumn {
  // Index arrays become uint32. Kind "u" or "i" admits unsigned and signed integers only, so bool,
  // float and object arrays are refused before any cast.
  static constexpr int kTarget = NPY_UINT32;
  static constexpr const char* kKinds = "ui";
  static constexpr const char* kRequirement = "an integer dtype";
  static constexpr bool kCheckRange = true;
};
struct ValueColumn {
  static constexpr int kTarget = NPY_FLOAT64;
  // Integers of any width convert to float64 without raising, so values need no range check.
  static constexpr const char* kKinds = "fiu";
  static constexpr const char* kRequirement = "an integer or floating-point dtype";
  static constexpr bool kCheckRange = false;
};

// Calls a method with no arguments and takes ownership of the new reference. The result is empty
// with the exception pending if the call fails.
OwnedRef call_method(PyObject* obj, const char* name) {
  return OwnedRef::steal(PyObject_CallMethod(obj, name, nullptr));
}

// PyArray_DescrFromType returns a new reference to the descriptor, which the OwnedRef now owns.
OwnedRef descriptor(int typenum) {
  return OwnedRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum)));
}

// Index values must fit u32 before the unchecked cast. Signed arrays are widened to int64
// and their minimum examined first; unsigned ones are compared in their own type, since
// widening a uint64 of 2^63 or more to int64 would wrap it to a negative number.
int check_range(PyObject* array, const char* name, char kind) {
  // Read through Python attributes so that any ndarray works, whatever its dtype or layout.
  OwnedRef size_attr = OwnedRef::steal(PyObject_GetAttrString(array, "size"));
  if (!size_attr) return -1;
  u64 size = 0;
  if (to_u64(size_attr.get(), &size) < 0) return -1;
  // NumPy's min and max raise on a zero-size array, so an empty array returns before calling them.
  if (size == 0) return 0;

  // An unsigned array cannot hold negatives, so only its maximum matters. For example, a uint64
  // maximum of 4294967296 is larger than 4294967295 and is rejected.
  if (kind == 'u') {
    OwnedRef high_obj = call_method(array, "max");
    if (!high_obj) return -1;
    u64 high = 0;
    if (to_u64(high_obj.get(), &high) < 0) return -1;
    if (high > kU32Max) return raise_value_error(std::string(name) + " exceeds u32::MAX");
    return 0;
  }

  OwnedRef wide_type = descriptor(NPY_INT64);
  if (!wide_type) return -1;
  // Every signed integer dtype fits int64, so the widened copy keeps each value exactly.
  OwnedRef wide = OwnedRef::steal(PyObject_CallMethod(array, "astype", "O", wide_type.get()));
  if (!wide) return -1;
  OwnedRef low_obj = call_method(wide.get(), "min");
  if (!low_obj) return -1;
  std::int64_t low = 0;
  if (to_i64(low_obj.get(), &low) < 0) return -1;
  // The minimum is checked first. Once low is known to be non-negative, high is non-negative too,
  // and the cast to u64 below keeps its value. For example, an index of -1 stops here.
  if (low < 0) return raise_value_error(std::string(name) + " must be non-negative");
  OwnedRef high_obj = call_method(wide.get(), "max");
  if (!high_obj) return -1;
  std::int64_t high = 0;
  if (to_i64(high_obj.get(), &high) < 0) return -1;
  // For example, an int64 maximum of 5000000000 converts to the same u64 value and exceeds
  // 4294967295.
  if (static_cast<u64>(high) > kU32Max) return raise_value_error(std::string(name) + " exceeds u32::MAX");
  return 0;
}

// A new one-dimensional contiguous array of the column's target type, made with NumPy's own
// asarray, astype and ascontiguousarray. Empty with the exception set on failure.
template <class Column>
OwnedRef as_contiguous_1d(PyObject* numpy, PyObject* obj, const char* name) {
  // asarray accepts lists and other array-likes as well as ndarrays.
  OwnedRef array = OwnedRef::steal(PyObject_CallMethod(numpy, "asarray", "O", obj));
  if (!array) return {};

  OwnedRef ndim_attr = OwnedRef::steal(PyObject_GetAttrString(array.get(), "ndim"));
  if (!ndim_attr) return {};
  u64 ndim = 0;
  if (to_u64(ndim_attr.get(), &ndim) < 0) return {};
  // A 0-D scalar and a 2-D array are both rejected here.
  if (ndim != 1) {
    raise_value_error(std::string(name) + " must be a 1-D array");
    return {};
  }

  OwnedRef dtype = OwnedRef::steal(PyObject_GetAttrString(array.get(), "dtype"));
  if (!dtype) return {};
  OwnedRef kind_attr = OwnedRef::steal(PyObject_GetAttrString(dtype.get(), "kind"));
  if (!kind_attr) return {};
  Py_ssize_t kind_len = 0;
  // dtype.kind is a one-character str such as "i", "u", "f" or "b".
  const char* kind = PyUnicode_AsUTF8AndSize(kind_attr.get(), &kind_len);
  if (kind == nullptr) return {};
  // The length check also matters for strchr. strchr finds the terminating NUL of kKinds, so an
  // empty kind string would otherwise count as a match.
  if (kind_len != 1 || std::strchr(Column::kKinds, kind[0]) == nullptr) {
    raise_value_error(std::string(name) + " must have " + Column::kRequirement);
    return {};
  }

  // The range check runs on the original dtype. astype to uint32 casts without checking, so -1
  // would otherwise arrive silently as 4294967295.
  if constexpr (Column::kCheckRange) {
    if (check_range(array.get(), name, kind[0]) < 0) return {};
  }

  OwnedRef target = descriptor(Column::kTarget);
  if (!target) return {};
  OwnedRef converted =
      OwnedRef::steal(PyObject_CallMethod(array.get(), "astype", "O", target.get()));
  if (!converted) return {};
  // ascontiguousarray gives the C-contiguous layout that converted_view checks for.
  return OwnedRef::steal(PyObject_CallMethod(numpy, "ascontiguousarray", "O", converted.get()));
}

// A read borrow of an input array; another user's write borrow of it is an internal error.
void borrow_input(ArrayBorrow& borrow, PyObject* array) {
  // A truthy result from acquire is a refused borrow. Here that can only mean another user is
  // writing, because a read is requested.
  if (borrow.acquire(array, false)) {
    internal_error("an input array is borrowed for writing elsewhere");
  }
}

// The arrays that as_contiguous_1d made are aligned and contiguous by construction.
template <class T>
std::span<const T> converted_view(PyObject* array, int typenum) {
  // Checked again as an invariant. A failure means as_contiguous_1d broke its own guarantee, not
  // that the input was bad, so it is an internal error.
  if (!is_1d_array_of(array, typenum) || !is_contiguous(reinterpret_cast<PyArrayObject*>(array))) {
    internal_error("a converted input array is not contiguous");
  }
  return elements<const T>(reinterpret_cast<PyArrayObject*>(array));
}

// After the view is validated: the factorization, with the borrows released (by the
// caller's scope) before the Python Factor is built.
std::optional<Factor> run(std::span<const u32> row_ptrs, std::span<const u32> col_indices,
                          std::span<const f64> values, u32 n,
                          const std::optional<FactorConfig>& config) {
  // The structural checks of the three arrays against n happen in CsrRef::create. A refusal
  // becomes a ValueError carrying the core's message.
  const std::expected<CsrRef, CsrError> csr = CsrRef::create(row_ptrs, col_indices, values, n);
  if (!csr) {
    raise_exception(morvane_err_to_py(morvane_error::Csr{csr.error()}));
    return std::nullopt;
  }
  // The caller turns an empty result into a NULL return, so factorize_csr must leave an exception
  // pending whenever it returns nullopt.
  return factorize_csr(*csr, config);
}

PyObject* factorize_matrix(const CallArgs& call) {
  // Built once on first call. Only the first parameter is required, so config may be omitted.
  static Signature sig("factorize()", {"matrix", "config"}, 1);
  PyObject* matrix = nullptr;
  std::optional<FactorConfig> config;
  if (bind_args(sig, call, Arg{take_object, &matrix}, Arg{to_config, &config}) < 0) {
    return nullptr;
  }

  // The matrix is duck-typed: any object with these four attributes is accepted. A missing
  // attribute leaves AttributeError pending.
  OwnedRef indptr = OwnedRef::steal(PyObject_GetAttrString(matrix, "indptr"));
  if (!indptr) return nullptr;
  OwnedRef indices = OwnedRef::steal(PyObject_GetAttrString(matrix, "indices"));
  if (!indices) return nullptr;
  OwnedRef data = OwnedRef::steal(PyObject_GetAttrString(matrix, "data"));
  if (!data) return nullptr;
  OwnedRef shape = OwnedRef::steal(PyObject_GetAttrString(matrix, "shape"));
  if (!shape) return nullptr;

  // shape must be a real tuple. A list of two numbers raises TypeError.
  if (!PyTuple_Check(shape.get())) {
    type_mismatch(shape.get(), "tuple");
    return nullptr;
  }
  if (PyTuple_GET_SIZE(shape.get()) != 2) {
    raise_error(PyExc_ValueError,
                OwnedRef::steal(PyUnicode_FromFormat(
                    "expected tuple of length 2, but got tuple of length %zd", PyTuple_GET_SIZE(shape.get()))));
    return nullptr;
  }
  u64 rows = 0;
  u64 cols = 0;
  if (to_u64(PyTuple_GET_ITEM(shape.get(), 0), &rows) < 0 ||
      to_u64(PyTuple_GET_ITEM(shape.get(), 1), &cols) < 0) {
    return nullptr;
  }
  // For example, shape (3, 4) is refused here, even before the arrays are looked at.
  if (rows != cols) {
    raise_value_error("matrix must be square");
    return nullptr;
  }
  // Checked before the narrowing cast below, which would otherwise drop high bits.
  if (rows > kU32Max) {
    raise_value_error("matrix dimension exceeds u32::MAX");
    return nullptr;
  }
  const u32 n = static_cast<u32>(rows);

  // Each call imports numpy again; the import returns the module cached in sys.modules.
  OwnedRef numpy = OwnedRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  // Must run before as_contiguous_1d, whose descriptor calls use the NumPy C API.
  require_numpy_api();
  OwnedRef indptr_array = as_contiguous_1d<IndexColumn>(numpy.get(), indptr.get(), "indptr");
  if (!indptr_array) return nullptr;
  OwnedRef indices_array = as_contiguous_1d<IndexColumn>(numpy.get(), indices.get(), "indices");
  if (!indices_array) return nullptr;
  OwnedRef data_array = as_contiguous_1d<ValueColumn>(numpy.get(), data.get(), "data");
  if (!data_array) return nullptr;

  // Declared outside the block so that the result outlives the borrows, which end at its closing
  // brace.
  std::optional<Factor> factor;
  {
    ArrayBorrow indptr_borrow;
    ArrayBorrow indices_borrow;
    ArrayBorrow data_borrow;
    // All three borrows are taken before any view is read, and they stay held until run returns.
    borrow_input(indptr_borrow, indptr_array.get());
    borrow_input(indices_borrow, indices_array.get());
    borrow_input(data_borrow, data_array.get());
    const std::span<const u32> row_ptrs = converted_view<u32>(indptr_array.get(), NPY_UINT32);
    const std::span<const u32> col_indices = converted_view<u32>(indices_array.get(), NPY_UINT32);
    const std::span<const f64> values = converted_view<f64>(data_array.get(), NPY_FLOAT64);
    // The spans point into the converted arrays, which indptr_array and the other two owners keep
    // alive until the function returns.
    factor = run(row_ptrs, col_indices, values, n, config);
  }
  if (!factor) return nullptr;
  return wrap_factor(std::move(*factor)).release();
}

// A caller's array, read in place for the call under a read borrow.
struct InputArray {
  // A reference borrowed from the call's arguments, not owned by this struct.
  PyArrayObject* array = nullptr;
  ArrayBorrow borrow;
};

// A bind_args converter. The dtype must match Typenum exactly and nothing is converted, so a
// float32 values array or an int64 row_ptrs array raises TypeError.
template <int Typenum>
int to_input_array(PyObject* obj, InputArray* out) {
  require_numpy_api();
  if (!is_1d_array_of(obj, Typenum)) return type_mismatch(obj, "ndarray");
  // The borrow is taken before the pointer is stored. A writer elsewhere throws an internal error,
  // which the entry point's guard reports.
  borrow_input(out->borrow, obj);
  out->array = reinterpret_cast<PyArrayObject*>(obj);
  return 0;
}

// Contiguity is checked after all arguments are bound, so type and count errors are reported
// first.
int check_contiguous(const InputArray& input, const char* name) {
  if (is_contiguous(input.array)) return 0;
  return raise_value_error(std::string(name) + " must be contiguous");
}

PyObject* factorize_arrays(const CallArgs& call) {
  static Signature sig("factorize_raw()", {"row_ptrs", "col_indices", "values", "n", "config"}, 4);
  std::optional<Factor> factor;
  {
    // Declared in argument order, so the borrows end in reverse: values, col_indices, row_ptrs.
    InputArray row_ptrs;
    InputArray col_indices;
    InputArray values;
    u32 n = 0;
    std::optional<FactorConfig> config;
    if (bind_args(sig, call, Arg{to_input_array<NPY_UINT32>, &row_ptrs},
                  Arg{to_input_array<NPY_UINT32>, &col_indices},
                  Arg{to_input_array<NPY_FLOAT64>, &values}, Arg{to_u32, &n},
                  Arg{to_config, &config}) < 0) {
      return nullptr;
    }
    // Checked in argument order, so the first non-contiguous array gives the message.
    if (check_contiguous(row_ptrs, "row_ptrs") < 0 ||
        check_contiguous(col_indices, "col_indices") < 0 ||
        check_contiguous(values, "values") < 0) {
      return nullptr;
    }
    // The caller's memory is read in place, with no copy, while the three borrows are held.
    factor = run(elements<const u32>(row_ptrs.array), elements<const u32>(col_indices.array),
                 elements<const f64>(values.array), n, config);
  }
  if (!factor) return nullptr;
  return wrap_factor(std::move(*factor)).release();
}

// noexcept holds because guard catches every C++ exception, sets the matching Python exception and
// returns nullptr.
PyObject* factorize_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
  return guard<PyObject*>(nullptr,
                          [&] { return factorize_matrix(CallArgs::vector(args, nargs, kwnames)); });
}

PyObject* factorize_raw_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
  return guard<PyObject*>(nullptr,
                          [&] { return factorize_arrays(CallArgs::vector(args, nargs, kwnames)); });
}

// The "--" line after the signature lets Python's inspect read the parameter list as the
// function's text signature.
PyMethodDef g_factorize_def{"factorize", fastcall(factorize_fn), METH_FASTCALL | METH_KEYWORDS,
                            "factorize(matrix, config=None)\n--\n\n"};
PyMethodDef g_factorize_raw_def{
    "factorize_raw", fastcall(factorize_raw_fn), METH_FASTCALL | METH_KEYWORDS,
    "factorize_raw(row_ptrs, col_indices, values, n, config=None)\n--\n\n"};

}  // namespace

// Returns the address of a namespace-scope definition, which lives as long as the module's
// function objects that point to it.
PyMethodDef* factorize_def() {
  return &g_factorize_def;
}

PyMethodDef* factorize_raw_def() {
  return &g_factorize_raw_def;
}

}  // namespace morvane::py
