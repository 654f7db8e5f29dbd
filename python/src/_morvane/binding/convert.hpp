// Conversions of single Python arguments. Each returns 0, or -1 with the exception set; the
// interpreter's own exceptions pass through unchanged.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace morvane::py {

// int or __index__, 0 .. 2^64 - 1; the interpreter's TypeError and OverflowError otherwise.
int to_u64(PyObject* obj, std::uint64_t* out);
// As to_u64, but a value outside 0 .. 2^32 - 1 raises OverflowError "out of range integral
// type conversion attempted", after the interpreter's own conversion to C long.
int to_u32(PyObject* obj, std::uint32_t* out);
// int or __index__ in the signed 64-bit range.
int to_i64(PyObject* obj, std::int64_t* out);

// Any object, taken as it is (borrowed for the call).
int take_object(PyObject* obj, PyObject** out);

// Attaches the note "while processing '{name}'" to the pending exception through its
// add_note method. Where there is no add_note (Python 3.10) or the call fails, the note is
// dropped and the original exception stays pending, unchanged.
void add_argument_note(const char* name);

// Sets `cause` (a pending exception fetched earlier) as __cause__ and __context__ of the
// pending exception. Steals `cause`.
void chain_pending(PyObject* cause);
// Fetches the pending exception as one object (normalised); NULL when none is pending.
PyObject* fetch_exception();
// Makes `exc` (an exception instance, stolen) the pending exception.
void restore_exception(PyObject* exc);

}  // namespace morvane::py
