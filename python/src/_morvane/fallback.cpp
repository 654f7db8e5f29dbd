/*
 * Builds the Python Fallback class and its variants InvalidPivot, WillNotFit and Other, each
 * holding one alternative of FallbackValue in the shared PyFallback layout. fallback_type()
 * creates all four classes together on first call and caches them in g_fallback. Every constructor
 * and fallback_from_record go through make_fallback, which picks the variant class from the
 * alternative's index, so an instance's class always matches its stored alternative. The getters
 * rely on that match and raise the internal error when it is broken.
 */
#include "_morvane/fallback.hpp"

#include <array>
#include <utility>

#include "_morvane/binding/bind.hpp"
#include "_morvane/binding/convert.hpp"
#include "_morvane/binding/guard.hpp"
#include "_morvane/binding/types.hpp"
#include "_morvane/binding/value_class.hpp"
#include "_morvane/enums.hpp"
#include "_morvane/errors.hpp"

namespace morvane::py {
namespace {

PyObject* u64_object(u64 value) {
  return PyLong_FromUnsignedLongLong(value);
}

// Fallback, InvalidPivot, WillNotFit, Other.
std::array<PyObject*, 4> g_fallback{};

// Only another Fallback (any variant) compares, through std::variant equality: different
// alternatives are unequal, and equal alternatives compare their fields. WillNotFit(3) ==
// WillNotFit(3) is True, while WillNotFit(3) == Other("3") is False. Orderings and foreign types
// give NotImplemented.
PyObject* fallback_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!is_comparison(op) ||
        !PyObject_TypeCheck(other, reinterpret_cast<PyTypeObject*>(g_fallback[0]))) {
      return not_implemented();
    }
    return equality_result(
        reinterpret_cast<PyFallback*>(self)->value == reinterpret_cast<PyFallback*>(other)->value,
        op);
  });
}

// Reads the alternative a getter expects; a mismatch between class and stored alternative is
// treated as a broken invariant, not as bad input.
template <class Alternative>
const Alternative& fallback_of(PyObject* self) {
  const Alternative* alternative =
      std::get_if<Alternative>(&reinterpret_cast<PyFallback*>(self)->value);
  if (alternative == nullptr) internal_error("fallback value does not match its class");
  return *alternative;
}

// Accepts only str, with no str() conversion. The explicit size keeps embedded NUL characters, and
// text that cannot be encoded as UTF-8 fails with the pending exception.
int to_utf8(PyObject* obj, std::string* out) {
  if (!PyUnicode_Check(obj)) return type_mismatch(obj, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (text == nullptr) return -1;
  out->assign(text, static_cast<std::size_t>(size));
  return 0;
}

// fallback_type() is called first so the classes exist even when no class object was requested
// earlier. Index mapping: InvalidPivot (0) uses g_fallback[1], WillNotFit (1) uses [2], Other (2)
// uses [3].
OwnedRef make_fallback(FallbackValue value) {
  if (fallback_type() == nullptr) return {};
  PyObject* type = g_fallback[1 + value.index()];
  return new_object(reinterpret_cast<PyTypeObject*>(type), &PyFallback::value, std::move(value));
}

// The passed type is ignored; the instance's class always comes from make_fallback. Both arguments
// are bound into the pivot record, overwriting the placeholder values.
PyObject* invalid_pivot_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static Signature sig("InvalidPivot.__new__()", {"vertex", "failure"}, 2);
    fallback::InvalidPivot value{{0, kDenseFailureUnknown}};
    if (bind_args(sig, CallArgs::tuple(args, kwargs), Arg{to_u64, &value.pivot.vertex},
                  Arg{to_dense_failure, &value.pivot.failure}) < 0) {
      return nullptr;
    }
    return make_fallback(value).release();
  });
}

PyObject* will_not_fit_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static Signature sig("WillNotFit.__new__()", {"dim"}, 1);
    fallback::WillNotFit value{0};
    if (bind_args(sig, CallArgs::tuple(args, kwargs), Arg{to_u64, &value.dim}) < 0) {
      return nullptr;
    }
    return make_fallback(value).release();
  });
}

PyObject* other_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static Signature sig("Other.__new__()", {"reason"}, 1);
    FallbackOther value;
    if (bind_args(sig, CallArgs::tuple(args, kwargs), Arg{to_utf8, &value.reason}) < 0) {
      return nullptr;
    }
    return make_fallback(std::move(value)).release();
  });
}

// Getters return new objects on each access, built from the stored alternative.
PyObject* invalid_pivot_vertex(PyObject* self, void*) noexcept {
  return guard<PyObject*>(
      nullptr, [&] { return u64_object(fallback_of<fallback::InvalidPivot>(self).pivot.vertex); });
}

PyObject* invalid_pivot_failure(PyObject* self, void*) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    return dense_failure_member(fallback_of<fallback::InvalidPivot>(self).pivot.failure);
  });
}

PyObject* will_not_fit_dim(PyObject* self, void*) noexcept {
  return guard<PyObject*>(
      nullptr, [&] { return u64_object(fallback_of<fallback::WillNotFit>(self).dim); });
}

PyObject* other_reason(PyObject* self, void*) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    const std::string& reason = fallback_of<FallbackOther>(self).reason;
    return PyUnicode_FromStringAndSize(reason.data(), static_cast<Py_ssize_t>(reason.size()));
  });
}

// Variants define no dealloc slot and inherit this one through their base, which destroys the
// stored variant.
PyType_Slot kFallbackSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<PyFallback>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(fallback_richcompare)},
    {0, nullptr},
};
// BASETYPE lets the variants derive from Fallback; DISALLOW_INSTANTIATION means only the variant
// constructors create values.
PyType_Spec kFallbackSpec{
    "builtins.Fallback", sizeof(PyFallback), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kFallbackSlots};

PyGetSetDef kInvalidPivotGetSet[] = {
    {"vertex", invalid_pivot_vertex, nullptr, nullptr, nullptr},
    {"failure", invalid_pivot_failure, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot kInvalidPivotSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(invalid_pivot_new)},
    {Py_tp_getset, kInvalidPivotGetSet},
    {Py_tp_doc, const_cast<char*>("InvalidPivot(vertex, failure)\n--\n\n")},
    {0, nullptr},
};
PyType_Spec kInvalidPivotSpec{"builtins.InvalidPivot", sizeof(PyFallback_InvalidPivot), 0,
                              Py_TPFLAGS_DEFAULT, kInvalidPivotSlots};

PyGetSetDef kWillNotFitGetSet[] = {
    {"dim", will_not_fit_dim, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot kWillNotFitSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(will_not_fit_new)},
    {Py_tp_getset, kWillNotFitGetSet},
    {Py_tp_doc, const_cast<char*>("WillNotFit(dim)\n--\n\n")},
    {0, nullptr},
};
PyType_Spec kWillNotFitSpec{"builtins.WillNotFit", sizeof(PyFallback_WillNotFit), 0,
                            Py_TPFLAGS_DEFAULT, kWillNotFitSlots};

PyGetSetDef kOtherGetSet[] = {
    {"reason", other_reason, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot kOtherSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(other_new)},
    {Py_tp_getset, kOtherGetSet},
    {Py_tp_doc, const_cast<char*>("Other(reason)\n--\n\n")},
    {0, nullptr},
};
PyType_Spec kOtherSpec{"builtins.Other", sizeof(PyFallback_Other), 0, Py_TPFLAGS_DEFAULT,
                       kOtherSlots};

// Each tuple becomes the variant's __match_args__, so positional class patterns bind fields in
// constructor order.
OwnedRef invalid_pivot_match_args() {
  return OwnedRef::steal(Py_BuildValue("(ss)", "vertex", "failure"));
}
OwnedRef will_not_fit_match_args() {
  return OwnedRef::steal(Py_BuildValue("(s)", "dim"));
}
OwnedRef other_match_args() {
  return OwnedRef::steal(Py_BuildValue("(s)", "reason"));
}

}  // namespace

// On failure g_fallback stays empty, because build_with_variants fills it only on success, so a
// later call retries the whole build.
PyObject* fallback_type() {
  if (g_fallback[0] == nullptr) {
    const std::array<VariantClass, 3> variants{{
        {"InvalidPivot", "Fallback.InvalidPivot", &kInvalidPivotSpec, invalid_pivot_match_args},
        {"WillNotFit", "Fallback.WillNotFit", &kWillNotFitSpec, will_not_fit_match_args},
        {"Other", "Fallback.Other", &kOtherSpec, other_match_args},
    }};
    if (build_with_variants("Fallback", &kFallbackSpec, variants, g_fallback) < 0) return nullptr;
  }
  return g_fallback[0];
}

// Each core record alternative converts to the matching FallbackValue alternative, which selects
// its variant class.
OwnedRef fallback_from_record(const FallbackRecord& record) {
  return std::visit([](const auto& alternative) { return make_fallback(alternative); }, record);
}

}  // namespace morvane::py
