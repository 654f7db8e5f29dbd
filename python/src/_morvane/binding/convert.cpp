/*
 * Implements the argument converters and the exception plumbing the bindings share. Each converter
 * first passes its object through PyNumber_Index, so ints and objects with __index__ are accepted,
 * then narrows with the interpreter's own checks, returning 0 or -1 with the exception pending.
 * fetch_exception and restore_exception move the pending exception out and back in as one object,
 * using the single-object API from Python 3.12 on and the type/value/traceback triple before it.
 * add_argument_note and chain_pending hold the exception through that pair while they make further
 * C-API calls, then reinstate it.
 */
#include "_morvane/binding/convert.hpp"

#include <limits>

#include "_morvane/binding/ref.hpp"
#include "_morvane/errors.hpp"

namespace morvane::py {

int to_u64(PyObject* obj, std::uint64_t* out) {
  OwnedRef index = OwnedRef::steal(PyNumber_Index(obj));
  if (!index) return -1;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // All-ones is also a valid result (2**64 - 1 comes back as ULLONG_MAX with no error), so only
  // PyErr_Occurred tells a failure apart.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
  *out = value;
  return 0;
}

int to_u32(PyObject* obj, std::uint32_t* out) {
  OwnedRef index = OwnedRef::steal(PyNumber_Index(obj));
  if (!index) return -1;
  // A value too large for C long already fails here with the interpreter's OverflowError; the
  // module's own message only covers what fits in long.
  const long value = PyLong_AsLong(index.get());
  if (value == -1 && PyErr_Occurred()) return -1;
  // Catches negatives and values past 4294967295 that fit in long: -1 and 2**32 both raise here.
  if (value < 0 || static_cast<unsigned long>(value) > std::numeric_limits<std::uint32_t>::max()) {
    return raise_error(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  *out = static_cast<std::uint32_t>(value);
  return 0;
}

int to_i64(PyObject* obj, std::int64_t* out) {
  OwnedRef index = OwnedRef::steal(PyNumber_Index(obj));
  if (!index) return -1;
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return -1;
  *out = value;
  return 0;
}

int take_object(PyObject* obj, PyObject** out) {
  *out = obj;
  return 0;
}

PyObject* fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Nothing pending gives NULL, as PyErr_GetRaisedException does.
  if (type == nullptr) return nullptr;
  // Normalisation turns the value into an exception instance, so the traceback can be attached to
  // it; the type and traceback references are then dropped because the instance carries both.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}

void restore_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  // PyErr_Restore steals all three references. The caller's reference covers only the value, so
  // the type gets its own, and PyException_GetTraceback already returns a new one.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Py_INCREF(type);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

void add_argument_note(const char* name) {
  PyObject* exc = fetch_exception();
  if (exc == nullptr) return;
  OwnedRef note = OwnedRef::steal(PyUnicode_FromFormat("while processing '%s'", name));
  if (note) {
    OwnedRef added = OwnedRef::steal(PyObject_CallMethod(exc, "add_note", "O", note.get()));
    // A missing add_note or a failed call is cleared so that the exception still held in exc is
    // reinstated exactly as it was.
    if (!added) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  restore_exception(exc);
}

void chain_pending(PyObject* cause) {
  PyObject* exc = fetch_exception();
  // With no newer exception pending, the cause itself becomes pending and its reference passes on.
  if (exc == nullptr) {
    restore_exception(cause);
    return;
  }
  // PyException_SetContext and PyException_SetCause each steal a reference, so cause needs two:
  // the stolen one and this one.
  Py_INCREF(cause);
  PyException_SetContext(exc, cause);
  PyException_SetCause(exc, cause);
  restore_exception(exc);
}

}  // namespace morvane::py
