// The one place where the module turns C++ failures into Python exceptions: core error
// records to ValueError, refused array borrows to BufferError or ValueError, InternalError
// to the module's internal-error exception, std::bad_alloc to MemoryError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "error.hpp"
#include "lib/binding/borrow.hpp"
#include "lib/binding/ref.hpp"
#include "morvane/factorization/factor.hpp"

namespace morvane::py {

// ValueError carrying the error's text. Empty, with the exception set, only when the
// interpreter cannot create it (out of memory).
OwnedRef morvane_err_to_py(MorvaneError error);
OwnedRef solve_err_to_py(const SolveError& error);

// For the array argument `name`: BufferError "{name} is already borrowed" or ValueError
// "{name} must be writeable".
OwnedRef borrow_error(BorrowFailure kind, const char* name = "out");

// Makes an exception object made above the pending exception. Always returns -1 (for
// "return raise_exception(...)" in int-returning paths); with an empty ref, the creation's
// exception is already pending.
int raise_exception(OwnedRef exc);

// The internal-error exception type, derived directly from BaseException: a violated
// invariant, never bad input. Created on first use; NULL with the exception set on failure.
PyObject* internal_error_type();

}  // namespace morvane::py
