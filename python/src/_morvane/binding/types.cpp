/*
 * Creates heap types and assigns class attributes, turning any failure into a RuntimeError chained
 * to the error that caused it.
 */
#include "_morvane/binding/types.hpp"

#include "_morvane/binding/convert.hpp"
#include "_morvane/errors.hpp"

namespace morvane::py {

OwnedRef make_type(PyType_Spec* type_spec, PyObject* base) {
  return OwnedRef::steal(PyType_FromSpecWithBases(type_spec, base));
}

int set_class_attr(PyObject* type, const char* class_name, const char* name, OwnedRef value) {
  if (value && PyObject_SetAttrString(type, name, value.get()) == 0) return 0;
  // The original error is fetched before raising, so the RuntimeError does not replace it; when
  // none was pending, nothing is chained.
  PyObject* cause = fetch_exception();
  raise_error(PyExc_RuntimeError,
              OwnedRef::steal(PyUnicode_FromFormat("failed to initialize class '%s'", class_name)));
  if (cause != nullptr) chain_pending(cause);
  return -1;
}

}  // namespace morvane::py
