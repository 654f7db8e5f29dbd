// The module _morvane: multi-phase initialisation with one execution step, which publishes
// the classes and functions in a fixed order. The module holds no state of its own.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "_morvane/binding/guard.hpp"
#include "_morvane/binding/ref.hpp"
#include "_morvane/entry.hpp"
#include "_morvane/factor.hpp"
#include "_morvane/config.hpp"
#include "_morvane/enums.hpp"
#include "_morvane/errors.hpp"
#include "_morvane/fallback.hpp"

namespace morvane::py {
namespace {

// module.{name} = obj and name appended to module.__all__ (created empty when missing).
int publish(PyObject* module, OwnedRef name, OwnedRef obj) {
  if (!name || !obj) return -1;
  if (PyObject_SetAttr(module, name.get(), obj.get()) < 0) return -1;
  PyObject* dict = PyModule_GetDict(module);
  PyObject* all = PyDict_GetItemString(dict, "__all__");
  if (all == nullptr) {
    OwnedRef created = OwnedRef::steal(PyList_New(0));
    if (!created || PyDict_SetItemString(dict, "__all__", created.get()) < 0) return -1;
    all = created.get();
  }
  if (!PyList_Check(all)) {
    return raise_error(PyExc_TypeError, "_morvane.__all__ must be a list");
  }
  return PyList_Append(all, name.get());
}

int publish_class(PyObject* module, const char* name, PyObject* type) {
  return publish(module, OwnedRef::steal(PyUnicode_FromString(name)), OwnedRef::borrow(type));
}

// A builtin function bound to the module, published under its own __name__.
int publish_function(PyObject* module, PyMethodDef* def) {
  OwnedRef module_name = OwnedRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  OwnedRef function = OwnedRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) return -1;
  OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  return publish(module, std::move(name), std::move(function));
}

// A failure leaves its exception pending and stops: what was published stays, the rest is
// never published.
int exec_module(PyObject* module) noexcept {
  return guard(-1, [&]() -> int {
    if (!PyModule_Check(module)) {
      return raise_error(PyExc_TypeError, "_morvane can only be executed in a module object");
    }
    if (publish_class(module, "Backend", backend_type()) < 0) return -1;
    if (publish_class(module, "Config", config_type()) < 0) return -1;
    if (publish_class(module, "DenseFailure", dense_failure_type()) < 0) return -1;
    if (publish_class(module, "ExactFailure", exact_failure_type()) < 0) return -1;
    if (publish_class(module, "Factor", factor_type()) < 0) return -1;
    if (publish_class(module, "Fallback", fallback_type()) < 0) return -1;
    if (publish_function(module, factorize_def()) < 0) return -1;
    if (publish_function(module, factorize_raw_def()) < 0) return -1;
    return 0;
  });
}

PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_morvane",
    "Approximate Cholesky factorization for SDDM/Laplacian systems.",
    0,
    nullptr,
    kModuleSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace morvane::py

PyMODINIT_FUNC PyInit__morvane() noexcept {
  return PyModuleDef_Init(&morvane::py::kModuleDef);
}
