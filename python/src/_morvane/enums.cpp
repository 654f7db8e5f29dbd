/*
 * Builds the Python enumeration classes ExactFailure and DenseFailure from one generic template
 * over a class record. Each record holds the class's names, its member names and texts, and, once
 * built, the type object and one member object per value. enum_type creates the heap type and all
 * of its members together on first use and caches them in the record. The converters and member_of
 * call it first, so either can be the first user. Members compare by value with each other and
 * with integers, give "Class.Member" as repr and str, and convert to their index with int().
 */
#include "_morvane/enums.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "_morvane/binding/convert.hpp"
#include "_morvane/binding/guard.hpp"
#include "_morvane/binding/types.hpp"
#include "_morvane/binding/value_class.hpp"
#include "_morvane/errors.hpp"

namespace morvane::py {
namespace {

// One enumeration class: its members, created with the class, and their texts. Member i
// holds the value i of E.
template <class E, std::size_t N>
struct EnumClass {
  using Value = E;
  // Every index taken from a member's value is checked against this count before it indexes texts
  // or members.
  static constexpr std::size_t kCount = N;

  const char* name;       // "ExactFailure"
  const char* spec_name;  // "builtins.ExactFailure"
  std::array<const char*, N> member_names;
  std::array<const char*, N> texts;
  // Null until enum_type has fully succeeded, so it also marks whether the class is built.
  PyObject* type = nullptr;
  // Strong references that the record keeps for the rest of the process, handed out as new
  // references by member_of.
  std::array<PyObject*, N> members{};
};

// Names follow the enum's values, so FallBackToApproximate is 0 and Error is 1.
EnumClass<ExactFailure, 2> g_exact_failure{"ExactFailure",
                                           "builtins.ExactFailure",
                                           {"FallBackToApproximate", "Error"},
                                           {"ExactFailure.FallBackToApproximate",
                                            "ExactFailure.Error"}};
// Unknown sits at index 2, the value of kDenseFailureUnknown.
EnumClass<DenseFailure, 3> g_dense_failure{
    "DenseFailure",
    "builtins.DenseFailure",
    {"NonPositivePivot", "NonFinitePivot", "Unknown"},
    {"DenseFailure.NonPositivePivot", "DenseFailure.NonFinitePivot", "DenseFailure.Unknown"}};

// Everything below is generic over the class record Cls, one instantiation per class.
template <auto& Cls>
using ValueOf = typename std::remove_reference_t<decltype(Cls)>::Value;

// The cast to the instance layout assumes that self is an instance of Cls's class.
template <auto& Cls>
std::size_t index_of(PyObject* self) {
  return static_cast<std::size_t>(reinterpret_cast<PyEnum<ValueOf<Cls>>*>(self)->value);
}

template <auto& Cls>
PyObject* enum_repr(PyObject* self) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    const std::size_t index = index_of<Cls>(self);
    // An out-of-range value would read past texts, so it throws and guard reports it as the
    // internal-error exception.
    if (index >= Cls.kCount) internal_error("enumeration value out of range");
    return PyUnicode_FromString(Cls.texts[index]);
  });
}

template <auto& Cls>
PyObject* enum_int(PyObject* self) noexcept {
  // Needs no guard, because building an int from a size_t throws no C++ exception.
  return PyLong_FromSize_t(index_of<Cls>(self));
}

// A member of the same class compares by value; anything that converts to a signed 64-bit
// integer compares with the member's value; everything else is NotImplemented.
template <auto& Cls>
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!is_comparison(op)) return not_implemented();
    // For example, DenseFailure.NonFinitePivot has value 1, so comparing it with 1 or with another
    // NonFinitePivot gives equality.
    const std::int64_t value = static_cast<std::int64_t>(index_of<Cls>(self));
    if (PyObject_TypeCheck(other, reinterpret_cast<PyTypeObject*>(Cls.type))) {
      return equality_result(value == static_cast<std::int64_t>(index_of<Cls>(other)), op);
    }
    std::int64_t number = 0;
    if (to_i64(other, &number) < 0) {
      // The failed conversion's exception is cleared so that NotImplemented lets Python try the
      // other operand's comparison instead of raising.
      PyErr_Clear();
      return not_implemented();
    }
    return equality_result(value == number, op);
  });
}

// A variable template: each class record gets its own slot table, pointing at the functions
// instantiated for it.
template <auto& Cls>
PyType_Slot g_enum_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<PyEnum<ValueOf<Cls>>>)},
    {Py_tp_repr, reinterpret_cast<void*>(enum_repr<Cls>)},
    {Py_tp_str, reinterpret_cast<void*>(enum_repr<Cls>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(enum_richcompare<Cls>)},
    {Py_nb_int, reinterpret_cast<void*>(enum_int<Cls>)},
    {0, nullptr},
};

// The instance size covers the value field. Py_TPFLAGS_DISALLOW_INSTANTIATION stops Python code
// from calling the class to make new members.
template <auto& Cls>
PyType_Spec g_enum_spec{Cls.spec_name, sizeof(PyEnum<ValueOf<Cls>>), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_enum_slots<Cls>};

// Builds the class and its members, once; a failure leaves nothing built.
template <auto& Cls>
PyObject* enum_type() {
  // Later calls return the cached type. Its reference belongs to the record, so callers do not get
  // a new reference.
  if (Cls.type != nullptr) return Cls.type;
  OwnedRef type = make_type(&g_enum_spec<Cls>, nullptr);
  if (!type) return nullptr;
  PyTypeObject* type_object = reinterpret_cast<PyTypeObject*>(type.get());
  // Members are held in local owners until every one is set, so an early return frees them
  // together with the type.
  std::array<OwnedRef, Cls.kCount> members;
  for (std::size_t i = 0; i < Cls.kCount; ++i) {
    members[i] = OwnedRef::steal(type_object->tp_alloc(type_object, 0));
    if (members[i]) {
      reinterpret_cast<PyEnum<ValueOf<Cls>>*>(members[i].get())->value =
          static_cast<ValueOf<Cls>>(i);
    }
    if (set_class_attr(type.get(), Cls.name, Cls.member_names[i],
                       OwnedRef::borrow(members[i].get())) < 0) {
      // Nothing has been stored in Cls yet, so a failure leaves the type unset and the next call
      // tries again.
      return nullptr;
    }
  }
  // Ownership moves into the record only after the whole loop has succeeded.
  for (std::size_t i = 0; i < Cls.kCount; ++i)
    Cls.members[i] = members[i].release();
  Cls.type = type.release();
  return Cls.type;
}

template <auto& Cls>
int to_enum(PyObject* obj, ValueOf<Cls>* out) {
  PyObject* type = enum_type<Cls>();
  if (type == nullptr) return -1;
  // PyObject_TypeCheck also admits subclasses, and the DenseFailure check refuses an ExactFailure
  // member.
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) {
    return type_mismatch(obj, Cls.name);
  }
  *out = reinterpret_cast<PyEnum<ValueOf<Cls>>*>(obj)->value;
  return 0;
}

template <auto& Cls>
PyObject* member_of(ValueOf<Cls> value) {
  if (enum_type<Cls>() == nullptr) return nullptr;
  const std::size_t index = static_cast<std::size_t>(value);
  if (index >= Cls.kCount) internal_error("enumeration value out of range");
  // Returns a new reference; the record keeps its own reference to the cached member.
  return Py_NewRef(Cls.members[index]);
}

}  // namespace

PyObject* exact_failure_type() {
  return enum_type<g_exact_failure>();
}
PyObject* dense_failure_type() {
  return enum_type<g_dense_failure>();
}

int to_exact_failure(PyObject* obj, ExactFailure* out) {
  return to_enum<g_exact_failure>(obj, out);
}
int to_dense_failure(PyObject* obj, DenseFailure* out) {
  return to_enum<g_dense_failure>(obj, out);
}

PyObject* exact_failure_member(ExactFailure value) {
  return member_of<g_exact_failure>(value);
}
PyObject* dense_failure_member(DenseFailure value) {
  return member_of<g_dense_failure>(value);
}

}  // namespace morvane::py
