// One argument binder for every callable of the module, after NumPy's npy_parse_arguments:
// every parameter is positional-or-keyword, the first `required` are required, nothing
// extra is collected. Binding errors are raised as TypeError before any argument is
// converted; then each given argument goes through its converter in parameter order and the
// first failing conversion is raised with the note "while processing '{name}'".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <initializer_list>

#include "_morvane/errors.hpp"
#include "_morvane/binding/convert.hpp"

namespace morvane::py {

// The arguments of one call, as the interpreter hands them over.
struct CallArgs {
  PyObject* const* args = nullptr;
  Py_ssize_t nargs = 0;
  PyObject* kwnames = nullptr;  // vectorcall: names of the values that follow args[nargs)
  PyObject* kwargs = nullptr;   // tp_new: a dict of keywords, or NULL

  static CallArgs vector(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return {args, PyVectorcall_NARGS(nargsf), kwnames, nullptr};
  }
  static CallArgs tuple(PyObject* args, PyObject* kwargs) {
    return {PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args), nullptr, kwargs};
  }
};

// The parameter list of one callable. `func` is its name in messages: "factorize()",
// "Config.__new__()", "Factor.solve()". Keyword names are interned on first use and kept for
// the life of the process, so a Signature is a function-local static.
class Signature {
 public:
  static constexpr std::size_t kMaxParams = 5;

  Signature(const char* func, std::initializer_list<const char*> names, std::size_t required);
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;

  std::size_t count() const { return m_count; }
  const char* name(std::size_t i) const { return m_names[i]; }

  // slots[count()] receives the borrowed argument of every parameter, NULL where an
  // optional one was not given. Returns -1 with TypeError (or a failure to intern) set.
  int bind(const CallArgs& call, PyObject** slots);

 private:
  int intern();
  // Index of the parameter called `key`, -1 when there is none.
  Py_ssize_t find(PyObject* key) const;
  int assign_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs, PyObject** slots) const;

  const char* m_func;
  std::array<const char*, kMaxParams> m_names{};
  std::array<PyObject*, kMaxParams> m_interned{};
  std::size_t m_count;
  std::size_t m_required;
};

// A parameter's converter and where it writes. A parameter that was not given leaves its
// `out` as initialised by the caller (the default).
template <class T>
struct Arg {
  int (*convert)(PyObject*, T*);
  T* out;
};

template <class T>
Arg(int (*)(PyObject*, T*), T*) -> Arg<T>;

namespace detail {
template <class T>
int convert_slot(const Signature& sig, std::size_t i, PyObject* slot, const Arg<T>& arg) {
  if (slot == nullptr) return 0;
  if (arg.convert(slot, arg.out) < 0) {
    add_argument_note(sig.name(i));
    return -1;
  }
  return 0;
}
}  // namespace detail

// Binds, then converts in parameter order. Returns 0, or -1 with the exception set.
template <class... T>
int bind_args(Signature& sig, const CallArgs& call, Arg<T>... args) {
  std::array<PyObject*, sizeof...(T)> slots{};
  if (sig.count() != sizeof...(T)) internal_error("argument list does not match its signature");
  if (sig.bind(call, slots.data()) < 0) return -1;
  std::size_t i = 0;
  int status = 0;
  ((status = status < 0 ? -1 : detail::convert_slot(sig, i, slots[i], args), ++i), ...);
  return status;
}

}  // namespace morvane::py
