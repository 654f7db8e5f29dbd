// What the value classes (Config, Backend, ExactFailure, DenseFailure, Fallback) share:
// comparisons that define only == and !=, and a base class published with its variant
// subclasses as attributes (Backend.ExactBelow, Fallback.WillNotFit, ...).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>

#include "_morvane/binding/ref.hpp"

namespace morvane::py {

// A new reference to NotImplemented.
PyObject* not_implemented();
// One of the six standard comparison operation codes.
bool is_comparison(int op);
// == and != from `equal`; NotImplemented for the orderings, which these values do not define.
PyObject* equality_result(bool equal, int op);

// A variant class: a constructor-bearing subclass reached as an attribute of its base.
struct VariantClass {
  const char* name;      // attribute of the base
  const char* qualname;  // "Base.Variant"
  PyType_Spec* type_spec;
  OwnedRef (*match_args)();
};

// Builds the base class and its variants, each variant with its __qualname__ and
// __match_args__ and published on the base. `types` receives the base, then the variants in
// order, only when everything succeeded. Returns 0, or -1 with the exception set.
int build_with_variants(const char* base_name, PyType_Spec* base_spec,
                        const VariantClass* variants, std::size_t count, PyObject** types);

template <std::size_t N>
int build_with_variants(const char* base_name, PyType_Spec* base_spec,
                        const std::array<VariantClass, N>& variants,
                        std::array<PyObject*, N + 1>& types) {
  return build_with_variants(base_name, base_spec, variants.data(), N, types.data());
}

}  // namespace morvane::py
