// Scoped borrows of NumPy arrays in the process-wide registry of borrow_api.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

namespace morvane::py {

enum class BorrowFailure : unsigned char { AlreadyBorrowed, NotWriteable };

// One borrow, held from acquire until release or destruction.
class ArrayBorrow {
 public:
  ArrayBorrow() = default;
  ArrayBorrow(const ArrayBorrow&) = delete;
  ArrayBorrow& operator=(const ArrayBorrow&) = delete;
  ArrayBorrow(ArrayBorrow&&) = delete;
  ArrayBorrow& operator=(ArrayBorrow&&) = delete;
  ~ArrayBorrow() { release(); }

  // Borrows `array` (an ndarray) for reading or writing; the previous borrow of this holder,
  // if any, is released first. Returns why the registry refused, or nothing on success.
  // Throws InternalError when the registry cannot be reached or fails.
  std::optional<BorrowFailure> acquire(PyObject* array, bool writable);
  void release() noexcept;

 private:
  std::int64_t m_token = 0;
};

}  // namespace morvane::py
