// Heap types from PyType_Slot tables, and the assignment of their class attributes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <type_traits>
#include <utility>

#include "_morvane/binding/ref.hpp"

namespace morvane::py {

// A new heap type built from `type_spec`, derived from `base` (NULL: object).
OwnedRef make_type(PyType_Spec* type_spec, PyObject* base);

// type.{name} = value, as an ordinary attribute assignment. `value` empty means computing it
// failed with an exception set. Either failure becomes RuntimeError "failed to initialize
// class '{class_name}'" chained to the original error; returns -1 then.
int set_class_attr(PyObject* type, const char* class_name, const char* name, OwnedRef value);

// tp_dealloc of a heap type whose instances hold a C++ payload: the payload is destroyed in
// place, then the memory is freed, then the reference the instance held on its type dropped.
template <class Object>
void dealloc_object(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Object*>(self)->~Object();
  type->tp_free(self);
  Py_DECREF(type);
}

// Allocates an instance of `type` and moves `payload` into its field `member`. Returns an
// empty ref with MemoryError set when allocation fails. The payload is built before the
// object exists, so a half-built object is never deallocated.
template <class Object, class Payload>
OwnedRef new_object(PyTypeObject* type, Payload Object::*member, Payload&& payload) {
  static_assert(std::is_nothrow_move_constructible_v<Payload>);
  OwnedRef self = OwnedRef::steal(type->tp_alloc(type, 0));
  if (!self) return self;
  Object* object = reinterpret_cast<Object*>(self.get());
  ::new (static_cast<void*>(&(object->*member))) Payload(std::move(payload));
  return self;
}

// A METH_FASTCALL | METH_KEYWORDS function as the PyCFunction that PyMethodDef stores; the
// interpreter calls it with its own signature. void (*)() is the one cast between function
// types that compilers accept without a warning.
template <class F>
PyCFunction fastcall(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace morvane::py
