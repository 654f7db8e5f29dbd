/*
 * Defines the Python classes Config and Backend, with Backend's variants ExactBelow and
 * Approximate; each instance holds a core record (FactorConfig or BackendChoice) constructed in
 * place by new_object and destroyed by dealloc_object. The class objects are created on first use
 * and cached in g_config and g_backend, so every path that checks or builds an instance
 * (to_config, to_backend, make_backend) calls the accessor first. Constructors parse arguments
 * with bind_args and the converters here, and getters rebuild a Python value from the stored
 * record on each access. Backends compare equal by value and leave the orderings NotImplemented.
 */
#include "_morvane/config.hpp"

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

// Covers the whole u64 range, which a signed conversion would not.
PyObject* u64_object(u64 value) {
  return PyLong_FromUnsignedLongLong(value);
}

// ---- Backend ------------------------------------------------------------------------------

// Backend, ExactBelow, Approximate.
std::array<PyObject*, 3> g_backend{};

// Approximate has no parameters, so its kind alone decides; ExactBelow(10, f) equals
// ExactBelow(10, f), and ExactBelow never equals Approximate.
bool backend_equal(const BackendChoice& a, const BackendChoice& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == BackendChoice::Kind::Approximate) return true;
  return a.max_dim == b.max_dim && a.on_failure == b.on_failure;
}

PyObject* backend_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    // Comparison against a non-Backend returns NotImplemented, so Python tries the reflected
    // operation and otherwise falls back to identity.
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
  // Creates the classes if needed; on failure the empty ref leaves the creation error pending.
  if (backend_type() == nullptr) return {};
  // Every kind other than ExactBelow maps to the Approximate class.
  PyObject* type = backend.kind == BackendChoice::Kind::ExactBelow ? g_backend[1] : g_backend[2];
  // new_object takes an rvalue, so the caller's record is copied into a temporary.
  return new_object(reinterpret_cast<PyTypeObject*>(type), &PyBackend::backend,
                    BackendChoice(backend));
}

PyObject* exact_below_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static Signature sig("ExactBelow.__new__()", {"max_dim", "on_failure"}, 2);
    u64 max_dim = 0;
    ExactFailure on_failure = ExactFailure::FallBackToApproximate;
    if (bind_args(sig, CallArgs::tuple(args, kwargs), Arg{to_u64, &max_dim},
                  Arg{to_exact_failure, &on_failure}) < 0) {
      return nullptr;
    }
    // An allocation failure gives an empty ref, and release passes its NULL on with MemoryError
    // set.
    return new_object(type, &PyBackend::backend, BackendChoice::exact_below(max_dim, on_failure))
        .release();
  });
}

PyObject* exact_below_max_dim(PyObject* self, void*) noexcept {
  return u64_object(reinterpret_cast<PyBackend*>(self)->backend.max_dim);
}

PyObject* exact_below_on_failure(PyObject* self, void*) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    return exact_failure_member(reinterpret_cast<PyBackend*>(self)->backend.on_failure);
  });
}

PyObject* approximate_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    // Approximate accepts no arguments; bind_args rejects any that are passed.
    static Signature sig("Approximate.__new__()", {}, 0);
    if (bind_args(sig, CallArgs::tuple(args, kwargs)) < 0) return nullptr;
    return new_object(type, &PyBackend::backend, BackendChoice::approximate()).release();
  });
}

// Backend has no tp_new and disallows instantiation, so only its variants construct instances; the
// variants' slot tables set no tp_dealloc, so they inherit this one.
PyType_Slot kBackendSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<PyBackend>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(backend_richcompare)},
    {0, nullptr},
};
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
// The variant structs add no fields, so the PyBackend casts in the getters and in richcompare read
// the same layout.
PyType_Spec kExactBelowSpec{"builtins.ExactBelow", sizeof(PyBackend_ExactBelow), 0,
                            Py_TPFLAGS_DEFAULT, kExactBelowSlots};

PyType_Slot kApproximateSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(approximate_new)},
    {Py_tp_doc, const_cast<char*>("Approximate()\n--\n\n")},
    {0, nullptr},
};
PyType_Spec kApproximateSpec{"builtins.Approximate", sizeof(PyBackend_Approximate), 0,
                             Py_TPFLAGS_DEFAULT, kApproximateSlots};

// None leaves *out untouched, so the caller's default stays.
int to_backend(PyObject* obj, BackendChoice* out) {
  if (obj == Py_None) return 0;
  // g_backend[0] may still be NULL if no Backend has been made yet, so the classes are created
  // before the type check.
  if (backend_type() == nullptr) return -1;
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(g_backend[0]))) {
    return type_mismatch(obj, "Backend");
  }
  *out = reinterpret_cast<PyBackend*>(obj)->backend;
  return 0;
}

// ---- Config -------------------------------------------------------------------------------

PyObject* g_config = nullptr;

// None leaves *out empty; any other value goes through to_u32's range check, so split=2**32 raises
// OverflowError.
int to_split(PyObject* obj, std::optional<u32>* out) {
  if (obj == Py_None) return 0;
  u32 split = 0;
  if (to_u32(obj, &split) < 0) return -1;
  *out = split;
  return 0;
}

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static Signature sig("Config.__new__()", {"seed", "split", "backend"}, 0);
    // Arguments that are omitted or None leave the default-constructed members as they are.
    FactorConfig config;
    if (bind_args(sig, CallArgs::tuple(args, kwargs), Arg{to_u64, &config.seed},
                  Arg{to_split, &config.split}, Arg{to_backend, &config.backend}) < 0) {
      return nullptr;
    }
    // new_object requires a nothrow move, so the record is moved into the instance without a
    // half-built object.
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
  // A new Backend object is built on each access: c.backend is c.backend is False, while c.backend
  // == c.backend is True.
  return guard<PyObject*>(nullptr, [&] { return make_backend(config_of(self).backend).release(); });
}

PyGetSetDef kConfigGetSet[] = {
    {"seed", config_seed, nullptr, nullptr, nullptr},
    {"split", config_split, nullptr, nullptr, nullptr},
    {"backend", config_backend, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// Without Py_TPFLAGS_BASETYPE, Config cannot be subclassed.
PyType_Slot kConfigSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<PyConfig>)},
    {Py_tp_getset, kConfigGetSet},
    {Py_tp_doc, const_cast<char*>("Config(seed=0, split=None, backend=None)\n--\n\n")},
    {0, nullptr},
};
PyType_Spec kConfigSpec{"builtins.Config", sizeof(PyConfig), 0, Py_TPFLAGS_DEFAULT, kConfigSlots};

OwnedRef no_match_args() {
  return OwnedRef::steal(PyTuple_New(0));
}
// Positional match patterns bind max_dim and then on_failure; Approximate gets an empty tuple.
OwnedRef exact_below_match_args() {
  return OwnedRef::steal(Py_BuildValue("(ss)", "max_dim", "on_failure"));
}

}  // namespace

PyObject* config_type() {
  // A failed creation leaves g_config NULL, so the next call tries again.
  if (g_config == nullptr) g_config = make_type(&kConfigSpec, nullptr).release();
  return g_config;
}

PyObject* backend_type() {
  if (g_backend[0] == nullptr) {
    const std::array<VariantClass, 2> variants{{
        {"ExactBelow", "Backend.ExactBelow", &kExactBelowSpec, exact_below_match_args},
        {"Approximate", "Backend.Approximate", &kApproximateSpec, no_match_args},
    }};
    // g_backend is filled only on success; after a failure g_backend[0] stays NULL and the next
    // call rebuilds.
    if (build_with_variants("Backend", &kBackendSpec, variants, g_backend) < 0) return nullptr;
  }
  return g_backend[0];
}

int to_config(PyObject* obj, std::optional<FactorConfig>* out) {
  // None leaves *out empty, so the driver's defaults apply.
  if (obj == Py_None) return 0;
  PyObject* type = config_type();
  if (type == nullptr) return -1;
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) {
    return type_mismatch(obj, "Config");
  }
  *out = config_of(obj);
  return 0;
}

}  // namespace morvane::py
