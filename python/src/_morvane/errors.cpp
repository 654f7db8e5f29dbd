/*
 * Collects the module's error helpers. They build exception objects by calling the exception type
 * with a str and set them as pending, and they map core error records and refused borrows to
 * ValueError or BufferError. The internal-error type is created lazily. raise_current_exception
 * translates the C++ exception in flight into a Python exception and chains any Python exception
 * that was already pending.
 */
#include "_morvane/errors.hpp"

#include <exception>
#include <new>
#include <string>

#include "_morvane/binding/convert.hpp"
#include "_morvane/binding/guard.hpp"

namespace morvane::py {
namespace {

// Creates the exception by calling its type with one str argument. The result is empty, with that
// failure's exception pending, if either step fails.
OwnedRef exception_of(PyObject* type, std::string_view text) {
  OwnedRef message = OwnedRef::steal(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) return message;
  return OwnedRef::steal(PyObject_CallOneArg(type, message.get()));
}

void set_internal_error(const char* text) {
  // If the type cannot be created, its creation error stays pending and text is dropped.
  PyObject* type = internal_error_type();
  if (type == nullptr) return;
  PyErr_SetString(type, text);
}

}  // namespace

int raise_error(PyObject* type, std::string_view text) {
  return raise_exception(exception_of(type, text));
}

int raise_error(PyObject* type, OwnedRef message) {
  // Passing a str as the value lets the interpreter build the exception of that type from it.
  if (message) PyErr_SetObject(type, message.get());
  return -1;
}

int type_mismatch(PyObject* obj, const char* target) {
  // Special-cased so that the message reads 'None' rather than a message about NoneType.
  if (obj == Py_None) {
    return raise_error(PyExc_TypeError,
                       OwnedRef::steal(PyUnicode_FromFormat("'None' is not an instance of '%s'", target)));
  }
  // Uses the type's qualified name. For example, passing 5 where an ndarray is expected gives
  // "'int' object is not an instance of 'ndarray'".
  OwnedRef qualname = OwnedRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (!qualname) return -1;
  return raise_error(PyExc_TypeError,
                     OwnedRef::steal(PyUnicode_FromFormat("'%S' object is not an instance of '%s'",
                                                          qualname.get(), target)));
}

OwnedRef morvane_err_to_py(MorvaneError error) {
  return exception_of(PyExc_ValueError, to_message(error));
}

OwnedRef apply_error_to_py(const SolveError& error) {
  return exception_of(PyExc_ValueError, to_message(error));
}

OwnedRef borrow_error(BorrowFailure kind, const char* name) {
  switch (kind) {
    case BorrowFailure::AlreadyBorrowed:
      return exception_of(PyExc_BufferError, std::string(name) + " is already borrowed");
    case BorrowFailure::NotWriteable:
      return exception_of(PyExc_ValueError, std::string(name) + " must be writeable");
  }
  // Both enumerators return above, so this line is reached only by a value outside them.
  internal_error("unknown borrow failure");
}

int raise_exception(OwnedRef exc) {
  // Uses the instance's own type, so a subclass keeps its identity when raised.
  if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return -1;
}

PyObject* internal_error_type() {
  // Cached for the process. If creation fails, the cache stays null and the next call tries again.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "_morvane.InternalError",
        "A violated invariant inside morvane: a bug, never a problem of the input. Derives "
        "from BaseException so that handlers for ordinary errors do not swallow it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_current_exception() noexcept {
  // A Python exception pending when the C++ one was thrown is what led to it: keep it as the
  // cause.
  PyObject* pending = fetch_exception();
  try {
    // Rethrows the active exception to sort it by type. The function must therefore be called from
    // inside a catch handler; with no active exception, throw; calls std::terminate.
    throw;
  } catch (const InternalError& e) {
    set_internal_error(e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_internal_error(e.what());
  } catch (...) {
    set_internal_error("unknown C++ exception");
  }
  if (pending != nullptr) chain_pending(pending);
}

}  // namespace morvane::py
