/*
 * Provides the == and != comparison helpers and the builder for a base class with its variant
 * subclasses. build_with_variants creates the base, derives each variant from it with __qualname__
 * and __match_args__, publishes each variant as an attribute of the base, and only then hands the
 * references to `types`.
 */
#include "_morvane/binding/value_class.hpp"

#include <vector>

#include "_morvane/binding/types.hpp"

namespace morvane::py {

PyObject* not_implemented() {
  // Py_RETURN_NOTIMPLEMENTED adds the reference it returns.
  Py_RETURN_NOTIMPLEMENTED;
}

bool is_comparison(int op) {
  return op == Py_LT || op == Py_LE || op == Py_EQ || op == Py_NE || op == Py_GT || op == Py_GE;
}

PyObject* equality_result(bool equal, int op) {
  if (op == Py_EQ) return PyBool_FromLong(equal);
  if (op == Py_NE) return PyBool_FromLong(!equal);
  return not_implemented();
}

int build_with_variants(const char* base_name, PyType_Spec* base_spec,
                        const VariantClass* variants, std::size_t count, PyObject** types) {
  OwnedRef base = make_type(base_spec, nullptr);
  if (!base) return -1;
  // Owning every variant here means an early return drops each type built so far, together with
  // the base.
  std::vector<OwnedRef> made(count);
  for (std::size_t i = 0; i < count; ++i) {
    made[i] = make_type(variants[i].type_spec, base.get());
    if (!made[i]) return -1;
    if (set_class_attr(made[i].get(), variants[i].qualname, "__qualname__",
                       OwnedRef::steal(PyUnicode_FromString(variants[i].qualname))) < 0 ||
        set_class_attr(made[i].get(), variants[i].qualname, "__match_args__",
                       variants[i].match_args()) < 0) {
      return -1;
    }
  }
  // The borrow gives the base its own reference to each variant, so made[i] still holds one to
  // hand out below.
  for (std::size_t i = 0; i < count; ++i) {
    if (set_class_attr(base.get(), base_name, variants[i].name, OwnedRef::borrow(made[i].get())) <
        0) {
      return -1;
    }
  }
  // Shifted by one: variant i goes to types[i + 1]; with two variants they land in types[1] and
  // types[2].
  for (std::size_t i = 0; i < count; ++i)
    types[i + 1] = made[i].release();
  types[0] = base.release();
  return 0;
}

}  // namespace morvane::py
