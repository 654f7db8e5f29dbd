/*
 * Implements Signature, which sorts one call's arguments into slots by parameter index. bind
 * interns the names once, copies the positional arguments, then places keywords from either the
 * vectorcall name tuple or the tp_new dict, and finally reports required parameters still empty.
 * Each binding error is a TypeError whose wording follows CPython's own messages. Every slot holds
 * a borrowed reference.
 */
#include "_morvane/binding/bind.hpp"

#include <string>

#include "_morvane/errors.hpp"
#include "_morvane/binding/ref.hpp"

namespace morvane::py {
namespace {

// Every message of argument binding; {func} is the callable's name, e.g. "factorize()".
namespace text {
// %zu takes the size_t counts and %zd the Py_ssize_t nargs; in kUnexpectedKeyword %S formats the
// key object itself, while every %s takes a C string.
constexpr const char* kTooManyFixed = "%s takes %zu positional arguments but %zd %s given";
constexpr const char* kTooManyRange =
    "%s takes from %zu to %zu positional arguments but %zd %s given";
constexpr const char* kUnexpectedKeyword = "%s got an unexpected keyword argument '%S'";
constexpr const char* kMultipleValues = "%s got multiple values for argument '%s'";
constexpr const char* kMissing = "%s missing %zu required positional %s: %s";
constexpr const char* kWas = "was";
constexpr const char* kWere = "were";
constexpr const char* kArgument = "argument";
constexpr const char* kArguments = "arguments";
}  // namespace text

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'.
std::string quoted_list(const char* const* names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      if (count == 2) {
        out += " and ";
      } else {
        out += i + 1 == count ? ", and " : ", ";
      }
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

}  // namespace

Signature::Signature(const char* func, std::initializer_list<const char*> names,
                     std::size_t required)
    : m_func(func), m_count(names.size()), m_required(required) {
  // m_names has room for kMaxParams, and bind relies on required never exceeding the number of
  // names.
  if (m_count > kMaxParams || m_required > m_count) internal_error("malformed signature");
  std::size_t i = 0;
  for (const char* name : names)
    m_names[i++] = name;
}

// Names already interned are skipped, so a failure part way keeps the earlier ones and the next
// call retries only the rest; the interned references are never released.
int Signature::intern() {
  for (std::size_t i = 0; i < m_count; ++i) {
    if (m_interned[i] != nullptr) continue;
    PyObject* name = PyUnicode_InternFromString(m_names[i]);
    if (name == nullptr) return -1;
    m_interned[i] = name;
  }
  return 0;
}

// The pointer comparison finds keywords that are the interned strings themselves without any
// string compare; the second loop covers equal strings that are separate objects.
Py_ssize_t Signature::find(PyObject* key) const {
  for (std::size_t i = 0; i < m_count; ++i) {
    if (m_interned[i] == key) return static_cast<Py_ssize_t>(i);
  }
  // Keywords built at run time are equal but not identical to the interned names.
  for (std::size_t i = 0; i < m_count; ++i) {
    // PyUnicode_Check keeps a non-str key, which a kwargs dict can carry, away from
    // PyUnicode_Compare.
    if (PyUnicode_Check(key) && PyUnicode_Compare(key, m_interned[i]) == 0) {
      return static_cast<Py_ssize_t>(i);
    }
  }
  return -1;
}

int Signature::assign_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs,
                              PyObject** slots) const {
  const Py_ssize_t index = find(key);
  if (index < 0) {
    return raise_error(PyExc_TypeError,
                       OwnedRef::steal(PyUnicode_FromFormat(text::kUnexpectedKeyword, m_func, key)));
  }
  // A parameter whose index is below nargs was already filled positionally; for example, with
  // nargs 2 a keyword naming parameter 1 is a duplicate.
  if (index < nargs) {
    return raise_error(PyExc_TypeError,
                       OwnedRef::steal(PyUnicode_FromFormat(
                           text::kMultipleValues, m_func, m_names[static_cast<std::size_t>(index)])));
  }
  slots[index] = value;
  return 0;
}

int Signature::bind(const CallArgs& call, PyObject** slots) {
  if (intern() < 0) return -1;
  // Clearing every slot is what lets the missing check below treat nullptr as "not given".
  for (std::size_t i = 0; i < m_count; ++i)
    slots[i] = nullptr;

  const Py_ssize_t nargs = call.nargs;
  // For example, with 3 names of which 1 is required and nargs 4, the message reads "takes from 1
  // to 3 positional arguments but 4 were given".
  if (nargs > static_cast<Py_ssize_t>(m_count)) {
    const char* verb = nargs == 1 ? text::kWas : text::kWere;
    return raise_error(PyExc_TypeError,
                       OwnedRef::steal(m_required == m_count
                                           ? PyUnicode_FromFormat(text::kTooManyFixed, m_func,
                                                                  m_count, nargs, verb)
                                           : PyUnicode_FromFormat(text::kTooManyRange, m_func,
                                                                  m_required, m_count, nargs, verb)));
  }
  for (Py_ssize_t i = 0; i < nargs; ++i)
    slots[i] = call.args[i];

  if (call.kwnames != nullptr) {
    // In a vectorcall the keyword values follow the positional ones in args, so kwnames[k] names
    // args[nargs + k].
    const Py_ssize_t nkw = PyTuple_GET_SIZE(call.kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (assign_keyword(PyTuple_GET_ITEM(call.kwnames, k), call.args[nargs + k], nargs, slots) <
          0) {
        return -1;
      }
    }
  }
  if (call.kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(call.kwargs, &pos, &key, &value)) {
      if (assign_keyword(key, value, nargs, slots) < 0) return -1;
    }
  }

  // Only the first m_required slots are checked, and kMaxParams entries suffice because m_required
  // never exceeds it.
  std::array<const char*, kMaxParams> missing{};
  std::size_t missing_count = 0;
  for (std::size_t i = 0; i < m_required; ++i) {
    if (slots[i] == nullptr) missing[missing_count++] = m_names[i];
  }
  if (missing_count > 0) {
    const std::string names = quoted_list(missing.data(), missing_count);
    // For example, missing 'a' and 'b' gives "missing 2 required positional arguments: 'a' and
    // 'b'".
    return raise_error(PyExc_TypeError,
                       OwnedRef::steal(PyUnicode_FromFormat(
                           text::kMissing, m_func, missing_count,
                           missing_count == 1 ? text::kArgument : text::kArguments, names.c_str())));
  }
  return 0;
}

}  // namespace morvane::py
