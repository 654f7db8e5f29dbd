// The one place where the module creates Python exceptions: core error records to ValueError,
// refused array borrows to BufferError or ValueError, argument problems to the types the
// interpreter itself would use, InternalError to the module's internal-error exception and
// std::bad_alloc to MemoryError. Every other file states what went wrong and calls in here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "_morvane/binding/borrow.hpp"
#include "_morvane/binding/ref.hpp"
#include "morvane/morvane.hpp"

namespace morvane::py {

// Sets an exception of `type` (PyExc_ValueError, PyExc_TypeError, ...) with `text`, or with
// the str `message` already formatted, as the pending exception. Always returns -1, for
// "return raise_error(...)" in int-returning paths. An empty `message` means its formatting
// failed: that failure's exception is left pending instead.
int raise_error(PyObject* type, std::string_view text);
int raise_error(PyObject* type, OwnedRef message);

inline int raise_value_error(std::string_view text) {
  return raise_error(PyExc_ValueError, text);
}

// TypeError "'{type}' object is not an instance of '{target}'", or "'None' is not an
// instance of '{target}'" for None; {type} is the qualified name of obj's type. Returns -1.
int type_mismatch(PyObject* obj, const char* target);

// ValueError carrying the error's text. Empty, with the exception set, only when the
// interpreter cannot create it (out of memory).
OwnedRef morvane_err_to_py(MorvaneError error);
OwnedRef apply_error_to_py(const SolveError& error);

// For the array argument `name`: BufferError "{name} is already borrowed" or ValueError
// "{name} must be writeable".
OwnedRef borrow_error(BorrowFailure kind, const char* name = "out");

// Makes an exception object made above the pending exception. Always returns -1; with an
// empty ref, the creation's exception is already pending.
int raise_exception(OwnedRef exc);

// The internal-error exception type, derived directly from BaseException: a violated
// invariant, never bad input. Created on first use; NULL with the exception set on failure.
PyObject* internal_error_type();

// A violated invariant of this layer: throws the core's InternalError, which the guard of the
// entry point turns into the internal-error exception.
[[noreturn]] inline void internal_error(const char* text) {
  throw InternalError(text);
}

}  // namespace morvane::py
