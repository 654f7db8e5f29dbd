// Owned Python references. A new reference goes into an OwnedRef on the line that creates it;
// a borrowed PyObject* lives for the current call only and is never stored.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace morvane::py {

class OwnedRef {
 public:
  OwnedRef() = default;
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef(OwnedRef&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(m_ptr);
      m_ptr = std::exchange(other.m_ptr, nullptr);
    }
    return *this;
  }
  ~OwnedRef() { Py_XDECREF(m_ptr); }

  // Takes over a new reference (NULL allowed: an empty ref after a failed C-API call).
  static OwnedRef steal(PyObject* ptr) noexcept { return OwnedRef(ptr); }
  // Adds a reference of its own to a borrowed object.
  static OwnedRef borrow(PyObject* ptr) noexcept {
    Py_XINCREF(ptr);
    return OwnedRef(ptr);
  }

  PyObject* get() const noexcept { return m_ptr; }
  // Hands the reference on; the ref is empty afterwards.
  PyObject* release() noexcept { return std::exchange(m_ptr, nullptr); }
  explicit operator bool() const noexcept { return m_ptr != nullptr; }

 private:
  explicit OwnedRef(PyObject* ptr) noexcept : m_ptr(ptr) {}
  PyObject* m_ptr = nullptr;
};

}  // namespace morvane::py
