/*
 * Builds the module's value classes: the ExactFailure and DenseFailure enumerations, Backend with
 * ExactBelow and Approximate, Config, and Fallback with its variants. Each *_type() function
 * creates its class on first call and caches it in a namespace global; a failed build leaves the
 * global empty, so the next call tries again. The to_* converters turn Python arguments into core
 * values for bind_args. The make_*, member_of and getter functions turn core values back into
 * Python objects. Comparison slots share is_comparison and equality_result, so only == and != ever
 * give a result.
 */
#include "lib/values.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "error.hpp"
#include "lib/binding/bind.hpp"
#include "lib/binding/convert.hpp"
#include "lib/binding/guard.hpp"
#include "lib/binding/types.hpp"

namespace morvane::py {
namespace {

// NotImplemented lets Python try the reflected operation and, for == and !=, fall back to
// identity.
PyObject* not_implemented() {
  Py_RETURN_NOTIMPLEMENTED;
}

bool is_comparison(int op) {
  return op == Py_LT || op == Py_LE || op == Py_EQ || op == Py_NE || op == Py_GT || op == Py_GE;
}

// == and != from `equal`; the orderings are not defined for these values.
PyObject* equality_result(bool equal, int op) {
  // == and != map to a bool; every other op, including the orderings, returns NotImplemented.
  if (op == Py_EQ) return PyBool_FromLong(equal);
  if (op == Py_NE) return PyBool_FromLong(!equal);
  return not_implemented();
}

PyObject* u64_object(u64 value) {
  return PyLong_FromUnsignedLongLong(value);
}

// ---- Enumerations -------------------------------------------------------------------------

// One enumeration class: its members, created with the class, and their texts.
template <std::size_t N>
struct EnumClass {
  // Class name, passed to set_class_attr with each member.
  const char* name;
  // Attribute names on the class; member i holds value i.
  std::array<const char*, N> member_names;
  // The text for repr() and str(), indexed by value.
  std::array<const char*, N> texts;
  // Empty until enum_type succeeds; it also serves as the built-once flag.
  PyObject* type = nullptr;
  // Filled only when the whole class is built; each entry holds a reference for the life of the
  // module.
  std::array<PyObject*, N> members{};
};

// FallBackToApproximate has value 0 and Error has value 1.
EnumClass<2> g_exact_failure{"ExactFailure",
                             {"FallBackToApproximate", "Error"},
                             {"ExactFailure.FallBackToApproximate", "ExactFailure.Error"}};
// NonPositivePivot is 0, NonFinitePivot is 1 and Unknown is 2.
EnumClass<3> g_dense_failure{
    "DenseFailure",
    {"NonPositivePivot", "NonFinitePivot", "Unknown"},
    {"DenseFailure.NonPositivePivot", "DenseFailure.NonFinitePivot", "DenseFailure.Unknown"}};

// The stored enum value, used directly as an index into the class's arrays.
template <class Object>
std::size_t enum_index(PyObject* self) {
  return static_cast<std::size_t>(reinterpret_cast<Object*>(self)->value);
}

template <class Object, std::size_t N>
PyObject* enum_text(PyObject* self, const EnumClass<N>& cls) {
  const std::size_t index = enum_index<Object>(self);
  // An index not below N is rejected before it reads texts; for DenseFailure, value 3 is rejected.
  check_index(index, N, "enumeration value out of range");
  return PyUnicode_FromString(cls.texts[index]);
}

// A member of the same class compares by value; anything that converts to a signed 64-bit
// integer compares with the member's value; everything else is NotImplemented.
template <class Object, std::size_t N>
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op, const EnumClass<N>& cls) {
  if (!is_comparison(op)) return not_implemented();
  // Signed 64-bit so that negative Python integers compare without wrapping: DenseFailure.Unknown
  // == -1 is False, and DenseFailure.Unknown == 2 is True.
  const std::int64_t value = static_cast<std::int64_t>(enum_index<Object>(self));
  if (PyObject_TypeCheck(other, reinterpret_cast<PyTypeObject*>(cls.type))) {
    return equality_result(value == static_cast<std::int64_t>(enum_index<Object>(other)), op);
  }
  std::int64_t number = 0;
  // A value that is not an integer, or out of range, clears the conversion error and yields
  // NotImplemented, so DenseFailure.Unknown == "x" ends up False rather than raising.
  if (to_i64(other, &number) < 0) {
    PyErr_Clear();
    return not_implemented();
  }
  return equality_result(value == number, op);
}

// Builds the class and its members, once.
template <class Object, std::size_t N>
PyObject* enum_type(EnumClass<N>& cls, PyType_Spec* type_spec) {
  // The class and its members are built once; later calls return the cached class.
  if (cls.type != nullptr) return cls.type;
  OwnedRef type = make_type(type_spec, nullptr);
  if (!type) return nullptr;
  PyTypeObject* type_object = reinterpret_cast<PyTypeObject*>(type.get());
  std::array<OwnedRef, N> members;
  for (std::size_t i = 0; i < N; ++i) {
    // Allocated directly because the class forbids instantiation; member i gets value i.
    members[i] = OwnedRef::steal(type_object->tp_alloc(type_object, 0));
    if (members[i]) {
      reinterpret_cast<Object*>(members[i].get())->value = static_cast<decltype(Object::value)>(i);
    }
    // On failure the local references drop the type and the members made so far, and cls stays
    // unbuilt so a later call starts over.
    if (set_class_attr(type.get(), cls.name, cls.member_names[i],
                       OwnedRef::borrow(members[i].get())) < 0) {
      return nullptr;
    }
  }
  // Commit only after every attribute is set, so cls never holds a half-built class.
  for (std::size_t i = 0; i < N; ++i)
    cls.members[i] = members[i].release();
  cls.type = type.release();
  return cls.type;
}

// repr() and str() share this text, for example "ExactFailure.Error".
PyObject* exact_failure_repr(PyObject* self) noexcept {
  return guard<PyObject*>(nullptr,
                          [&] { return enum_text<PyExactFailure>(self, g_exact_failure); });
}
// int(member) gives its value: int(ExactFailure.Error) is 1.
PyObject* exact_failure_int(PyObject* self) noexcept {
  return PyLong_FromSize_t(enum_index<PyExactFailure>(self));
}
PyObject* exact_failure_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  return guard<PyObject*>(
      nullptr, [&] { return enum_richcompare<PyExactFailure>(self, other, op, g_exact_failure); });
}

PyObject* dense_failure_repr(PyObject* self) noexcept {
  return guard<PyObject*>(nullptr,
                          [&] { return enum_text<PyDenseFailure>(self, g_dense_failure); });
}
PyObject* dense_failure_int(PyObject* self) noexcept {
  return PyLong_FromSize_t(enum_index<PyDenseFailure>(self));
}
PyObject* dense_failure_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  return guard<PyObject*>(
      nullptr, [&] { return enum_richcompare<PyDenseFailure>(self, other, op, g_dense_failure); });
}

PyType_Slot kExactFailureSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<PyExactFailure>)},
    {Py_tp_repr, reinterpret_cast<void*>(exact_failure_repr)},
    {Py_tp_str, reinterpret_cast<void*>(exact_failure_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(exact_failure_richcompare)},
    {Py_nb_int, reinterpret_cast<void*>(exact_failure_int)},
    {0, nullptr},
};
PyType_Spec kExactFailureSpec{"builtins.ExactFailure", sizeof(PyExactFailure), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                              kExactFailureSlots};

PyType_Slot kDenseFailureSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<PyDenseFailure>)},
    {Py_tp_repr, reinterpret_cast<void*>(dense_failure_repr)},
    {Py_tp_str, reinterpret_cast<void*>(dense_failure_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(dense_failure_richcompare)},
    {Py_nb_int, reinterpret_cast<void*>(dense_failure_int)},
    {0, nullptr},
};
PyType_Spec kDenseFailureSpec{"builtins.DenseFailure", sizeof(PyDenseFailure), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                              kDenseFailureSlots};

// Only ExactFailure members are accepted; a plain integer is refused even though it compares equal
// to a member.
int to_exact_failure(PyObject* obj, ExactFailure* out) {
  PyObject* type = exact_failure_type();
  if (type == nullptr) return -1;
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) {
    return type_mismatch(obj, "ExactFailure");
  }
  *out = reinterpret_cast<PyExactFailure*>(obj)->value;
  return 0;
}

// Same rule for DenseFailure: members only, no integers.
int to_dense_failure(PyObject* obj, DenseFailureKind* out) {
  PyObject* type = dense_failure_type();
  if (type == nullptr) return -1;
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) {
    return type_mismatch(obj, "DenseFailure");
  }
  *out = reinterpret_cast<PyDenseFailure*>(obj)->value;
  return 0;
}

// New reference to the member object of `value`.
template <std::size_t N>
PyObject* member_of(const EnumClass<N>& cls, std::size_t value) {
  // Gives a new reference to the cached member, so the value seen from Python is the member itself
  // and identity checks hold.
  check_index(value, N, "enumeration value out of range");
  return Py_NewRef(cls.members[value]);
}

// ---- Variant classes ----------------------------------------------------------------------

// A variant class: a constructor-bearing subclass reached as an attribute of its base.
struct VariantClass {
  // Name under which the variant is set on the base class.
  const char* name;      // attribute of the base
  // Set as the variant's __qualname__ so its repr reads as nested in the base.
  const char* qualname;  // "Base.Variant"
  // Spec for the variant class, created with the base as its base class.
  PyType_Spec* type_spec;
  // Builds the tuple set as __match_args__.
  OwnedRef (*match_args)();
};

// Builds the base class and its variants; `types` receives base, then the variants in order.
template <std::size_t N>
int build_with_variants(const char* base_name, PyType_Spec* base_spec,
                        const std::array<VariantClass, N>& variants,
                        std::array<PyObject*, N + 1>& types) {
  // All types are made and given their attributes before any is stored in `types`. Any failure
  // returns -1 with the exception pending and drops every object made so far. Example for Backend:
  // types receives Backend, ExactBelow, Approximate at indices 0, 1, 2.
  OwnedRef base = make_type(base_spec, nullptr);
  if (!base) return -1;
  std::array<OwnedRef, N> made;
  for (std::size_t i = 0; i < N; ++i) {
    made[i] = make_type(variants[i].type_spec, base.get());
    if (!made[i]) return -1;
    if (set_class_attr(made[i].get(), variants[i].qualname, "__qualname__",
                       OwnedRef::steal(PyUnicode_FromString(variants[i].qualname))) < 0 ||
        set_class_attr(made[i].get(), variants[i].qualname, "__match_args__",
                       variants[i].match_args()) < 0) {
      return -1;
    }
  }
  // Variants are attached to the base only after all of them exist, so the base never exposes a
  // partial set.
  for (std::size_t i = 0; i < N; ++i) {
    if (set_class_attr(base.get(), base_name, variants[i].name, OwnedRef::borrow(made[i].get())) <
        0) {
      return -1;
    }
  }
  for (std::size_t i = 0; i < N; ++i)
    types[i + 1] = made[i].release();
  types[0] = base.release();
  return 0;
}

// ---- Backend ------------------------------------------------------------------------------

// Backend, ExactBelow, Approximate.
std::array<PyObject*, 3> g_backend{};

// Approximate carries no parameters, so two Approximate values are always equal. ExactBelow values
// must match in both max_dim and on_failure: ExactBelow(10, Error) differs from ExactBelow(10,
// FallBackToApproximate).
bool backend_equal(const BackendChoice& a, const BackendChoice& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == BackendChoice::Kind::Approximate) return true;
  return a.max_dim == b.max_dim && a.on_failure == b.on_failure;
}

PyObject* backend_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    // Any Backend variant compares with any other; a non-Backend gives NotImplemented.
    if (!is_comparison(op) ||
        !PyObject_TypeCheck(other, reinterpret_cast<PyTypeObject*>(g_backend[0]))) {
      return not_implemented();
    }
    return equality_result(backend_equal(reinterpret_cast<PyBackend*>(self)->backend,
                                         reinterpret_cast<PyBackend*>(other)->backend),
                           op);
  });
}

OwnedRef make_backend(const BackendChoice& backend) {
  if (backend_type() == nullptr) return {};
  // Any kind other than ExactBelow is built as Approximate.
  PyObject* type = backend.kind == BackendChoice::Kind::ExactBelow ? g_backend[1] : g_backend[2];
  return new_object(reinterpret_cast<PyTypeObject*>(type), &PyBackend::backend,
                    BackendChoice(backend));
}

// Both arguments are bound over the defaults shown. The passed type is used, so the new object
// takes the class the constructor was called on.
PyObject* exact_below_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static Signature sig("ExactBelow.__new__()", {"max_dim", "on_failure"}, 2);
    u64 max_dim = 0;
    ExactFailure on_failure = ExactFailure::FallBackToApproximate;
    if (bind_args(sig, CallArgs::tuple(args, kwargs), Arg{to_u64, &max_dim},
                  Arg{to_exact_failure, &on_failure}) < 0) {
      return nullptr;
    }
    return new_object(type, &PyBackend::backend, BackendChoice::exact_below(max_dim, on_failure))
        .release();
  });
}

PyObject* exact_below_max_dim(PyObject* self, void*) noexcept {
  return u64_object(reinterpret_cast<PyBackend*>(self)->backend.max_dim);
}

// Returns the cached ExactFailure member, not a fresh object.
PyObject* exact_below_on_failure(PyObject* self, void*) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    return member_of(g_exact_failure, static_cast<std::size_t>(
                                          reinterpret_cast<PyBackend*>(self)->backend.on_failure));
  });
}

PyObject* approximate_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static Signature sig("Approximate.__new__()", {}, 0);
    // With no Arg given, bind_args gets an empty parameter list.
    if (bind_args(sig, CallArgs::tuple(args, kwargs)) < 0) return nullptr;
    return new_object(type, &PyBackend::backend, BackendChoice::approximate()).release();
  });
}

// Variants inherit this dealloc through their base, and it destroys the stored BackendChoice.
PyType_Slot kBackendSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<PyBackend>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(backend_richcompare)},
    {0, nullptr},
};
// Backend itself cannot be called; values are made through ExactBelow() or Approximate().
PyType_Spec kBackendSpec{
    "builtins.Backend", sizeof(PyBackend), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kBackendSlots};

PyGetSetDef kExactBelowGetSet[] = {
    {"max_dim", exact_below_max_dim, nullptr, nullptr, nullptr},
    {"on_failure", exact_below_on_failure, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot kExactBelowSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(exact_below_new)},
    {Py_tp_getset, kExactBelowGetSet},
    {Py_tp_doc, const_cast<char*>("ExactBelow(max_dim, on_failure)\n--\n\n")},
    {0, nullptr},
};
PyType_Spec kExactBelowSpec{"builtins.ExactBelow", sizeof(PyBackend_ExactBelow), 0,
                            Py_TPFLAGS_DEFAULT, kExactBelowSlots};

PyType_Slot kApproximateSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(approximate_new)},
    {Py_tp_doc, const_cast<char*>("Approximate()\n--\n\n")},
    {0, nullptr},
};
PyType_Spec kApproximateSpec{"builtins.Approximate", sizeof(PyBackend_Approximate), 0,
                             Py_TPFLAGS_DEFAULT, kApproximateSlots};

// None leaves *out untouched, so the caller's default backend stays. Any variant is accepted and
// copied out.
int to_backend(PyObject* obj, BackendChoice* out) {
  if (obj == Py_None) return 0;
  if (backend_type() == nullptr) return -1;
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(g_backend[0]))) {
    return type_mismatch(obj, "Backend");
  }
  *out = reinterpret_cast<PyBackend*>(obj)->backend;
  return 0;
}

// ---- Config -------------------------------------------------------------------------------

PyObject* g_config = nullptr;

// None leaves the optional as it was; otherwise the value must convert to u32.
int to_split(PyObject* obj, std::optional<u32>* out) {
  if (obj == Py_None) return 0;
  u32 split = 0;
  if (to_u32(obj, &split) < 0) return -1;
  *out = split;
  return 0;
}

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    // No parameter is required, so arguments left out keep the values a default-constructed
    // FactorConfig holds.
    static Signature sig("Config.__new__()", {"seed", "split", "backend"}, 0);
    FactorConfig config;
    if (bind_args(sig, CallArgs::tuple(args, kwargs), Arg{to_u64, &config.seed},
                  Arg{to_split, &config.split}, Arg{to_backend, &config.backend}) < 0) {
      return nullptr;
    }
    return new_object(type, &PyConfig::config, std::move(config)).release();
  });
}

const FactorConfig& config_of(PyObject* self) {
  return reinterpret_cast<PyConfig*>(self)->config;
}

PyObject* config_seed(PyObject* self, void*) noexcept {
  return u64_object(config_of(self).seed);
}

PyObject* config_split(PyObject* self, void*) noexcept {
  const std::optional<u32>& split = config_of(self).split;
  if (!split) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*split);
}

PyObject* config_backend(PyObject* self, void*) noexcept {
  // Builds a new Backend object on each access, so config.backend is config.backend is False,
  // while == still holds through backend_richcompare.
  return guard<PyObject*>(nullptr, [&] { return make_backend(config_of(self).backend).release(); });
}

PyGetSetDef kConfigGetSet[] = {
    {"seed", config_seed, nullptr, nullptr, nullptr},
    {"split", config_split, nullptr, nullptr, nullptr},
    {"backend", config_backend, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot kConfigSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<PyConfig>)},
    {Py_tp_getset, kConfigGetSet},
    {Py_tp_doc, const_cast<char*>("Config(seed=0, split=None, backend=None)\n--\n\n")},
    {0, nullptr},
};
PyType_Spec kConfigSpec{"builtins.Config", sizeof(PyConfig), 0, Py_TPFLAGS_DEFAULT, kConfigSlots};

// ---- Fallback -----------------------------------------------------------------------------

// Fallback, InvalidPivot, WillNotFit, Other.
std::array<PyObject*, 4> g_fallback{};

// Same variant-equality rule as the other Fallback comparison: the alternative must match, then
// its fields.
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

template <class Alternative>
const Alternative& fallback_of(PyObject* self) {
  const Alternative* alternative =
      std::get_if<Alternative>(&reinterpret_cast<PyFallback*>(self)->value);
  // The constructors create instances only through make_fallback, so a mismatch means the
  // class/alternative invariant was broken.
  if (alternative == nullptr) internal_error("fallback value does not match its class");
  return *alternative;
}

// Only str is accepted; the explicit size keeps embedded NULs.
int to_utf8(PyObject* obj, std::string* out) {
  if (!PyUnicode_Check(obj)) return type_mismatch(obj, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (text == nullptr) return -1;
  out->assign(text, static_cast<std::size_t>(size));
  return 0;
}

OwnedRef make_fallback(FallbackValue value) {
  if (fallback_type() == nullptr) return {};
  // The alternative index selects the class: InvalidPivot uses g_fallback[1], WillNotFit [2],
  // Other [3].
  PyObject* type = g_fallback[1 + value.index()];
  return new_object(reinterpret_cast<PyTypeObject*>(type), &PyFallback::value, std::move(value));
}

PyObject* invalid_pivot_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static Signature sig("InvalidPivot.__new__()", {"vertex", "failure"}, 2);
    // Placeholders that bind_args overwrites, since both parameters are required.
    fallback_value::InvalidPivot value{0, DenseFailureKind::Unknown};
    if (bind_args(sig, CallArgs::tuple(args, kwargs), Arg{to_u64, &value.vertex},
                  Arg{to_dense_failure, &value.failure}) < 0) {
      return nullptr;
    }
    return make_fallback(value).release();
  });
}

PyObject* will_not_fit_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static Signature sig("WillNotFit.__new__()", {"dim"}, 1);
    fallback_value::WillNotFit value{0};
    if (bind_args(sig, CallArgs::tuple(args, kwargs), Arg{to_u64, &value.dim}) < 0) {
      return nullptr;
    }
    return make_fallback(value).release();
  });
}

PyObject* other_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static Signature sig("Other.__new__()", {"reason"}, 1);
    fallback_value::Other value;
    if (bind_args(sig, CallArgs::tuple(args, kwargs), Arg{to_utf8, &value.reason}) < 0) {
      return nullptr;
    }
    return make_fallback(std::move(value)).release();
  });
}

PyObject* invalid_pivot_vertex(PyObject* self, void*) noexcept {
  return guard<PyObject*>(
      nullptr, [&] { return u64_object(fallback_of<fallback_value::InvalidPivot>(self).vertex); });
}

PyObject* invalid_pivot_failure(PyObject* self, void*) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    // The stored kind indexes the cached DenseFailure members; check_index in member_of rejects
    // anything past Unknown.
    return member_of(g_dense_failure, static_cast<std::size_t>(
                                          fallback_of<fallback_value::InvalidPivot>(self).failure));
  });
}

PyObject* will_not_fit_dim(PyObject* self, void*) noexcept {
  return guard<PyObject*>(
      nullptr, [&] { return u64_object(fallback_of<fallback_value::WillNotFit>(self).dim); });
}

PyObject* other_reason(PyObject* self, void*) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    const std::string& reason = fallback_of<fallback_value::Other>(self).reason;
    return PyUnicode_FromStringAndSize(reason.data(), static_cast<Py_ssize_t>(reason.size()));
  });
}

// Fallback is the only class in this family with a dealloc slot; the variants inherit it.
PyType_Slot kFallbackSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<PyFallback>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(fallback_richcompare)},
    {0, nullptr},
};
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

// Approximate gets an empty __match_args__, so its class pattern takes no positional subpatterns.
OwnedRef no_match_args() {
  return OwnedRef::steal(PyTuple_New(0));
}
OwnedRef exact_below_match_args() {
  return OwnedRef::steal(Py_BuildValue("(ss)", "max_dim", "on_failure"));
}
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

PyObject* config_type() {
  // make_type's empty result on failure leaves g_config null, so a later call retries.
  if (g_config == nullptr) g_config = make_type(&kConfigSpec, nullptr).release();
  return g_config;
}

PyObject* backend_type() {
  if (g_backend[0] == nullptr) {
    const std::array<VariantClass, 2> variants{{
        {"ExactBelow", "Backend.ExactBelow", &kExactBelowSpec, exact_below_match_args},
        {"Approximate", "Backend.Approximate", &kApproximateSpec, no_match_args},
    }};
    // g_backend is filled only when the whole build succeeds.
    if (build_with_variants("Backend", &kBackendSpec, variants, g_backend) < 0) return nullptr;
  }
  return g_backend[0];
}

PyObject* exact_failure_type() {
  return enum_type<PyExactFailure>(g_exact_failure, &kExactFailureSpec);
}

PyObject* dense_failure_type() {
  return enum_type<PyDenseFailure>(g_dense_failure, &kDenseFailureSpec);
}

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

// None leaves *out empty. A Config is copied out, so later use does not depend on the Python
// object.
int to_config(PyObject* obj, std::optional<FactorConfig>* out) {
  if (obj == Py_None) return 0;
  PyObject* type = config_type();
  if (type == nullptr) return -1;
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) {
    return type_mismatch(obj, "Config");
  }
  *out = config_of(obj);
  return 0;
}

OwnedRef fallback_from_record(const FallbackRecord& record) {
  // NonPositivePivot keeps its kind; every other core failure kind is reported as NonFinitePivot,
  // so Unknown never comes from a core record.
  if (const auto* pivot = std::get_if<fallback::InvalidPivot>(&record)) {
    const DenseFailureKind failure = pivot->pivot.failure == DenseFailure::NonPositivePivot
                                         ? DenseFailureKind::NonPositivePivot
                                         : DenseFailureKind::NonFinitePivot;
    return make_fallback(fallback_value::InvalidPivot{pivot->pivot.vertex, failure});
  }
  // Any record that is not InvalidPivot is read as WillNotFit and carries its dimension over.
  return make_fallback(fallback_value::WillNotFit{std::get<fallback::WillNotFit>(record).dim});
}

}  // namespace morvane::py
