// Error records of the core. Failures a caller can cause are values (std::expected<T, E>);
// records hold numbers, never text, and to_message formats them. A broken invariant is the
// one exception the core throws itself: InternalError, carrying a fixed text.
#pragma once

#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>

#include "types.hpp"

namespace morvane {

// Structural problems of the CSR arrays, found before any value is looked at.
namespace csr_error {
struct RowPtrsLength {
  u64 expected;
  u64 actual;
  bool operator==(const RowPtrsLength&) const = default;
};
struct LengthMismatch {
  u64 col_len;
  u64 values_len;
  bool operator==(const LengthMismatch&) const = default;
};
struct RowPtrsStart {
  u64 value;
  bool operator==(const RowPtrsStart&) const = default;
};
struct RowPtrsEnd {
  u64 last;
  u64 nnz;
  bool operator==(const RowPtrsEnd&) const = default;
};
struct RowPtrsDecreasing {
  u64 row;
  u64 current;
  u64 next;
  bool operator==(const RowPtrsDecreasing&) const = default;
};
struct ColumnOutOfBounds {
  u64 position;
  u64 column;
  u64 n;
  bool operator==(const ColumnOutOfBounds&) const = default;
};
// Adding the ground vertex would take the working dimension past the u32 range.
struct DimensionCapacity {
  u64 n;
  bool operator==(const DimensionCapacity&) const = default;
};
}  // namespace csr_error

using CsrError =
    std::variant<csr_error::RowPtrsLength, csr_error::LengthMismatch, csr_error::RowPtrsStart,
                 csr_error::RowPtrsEnd, csr_error::RowPtrsDecreasing, csr_error::ColumnOutOfBounds,
                 csr_error::DimensionCapacity>;

// Why a dense Cholesky pivot could not be used.
enum class DenseFailure : unsigned char { NonPositivePivot = 0, NonFinitePivot = 1 };

// The pivot that failed: a local column inside the dense solver, the working (global)
// vertex once it leaves the block factorizer.
struct UnusablePivot {
  u64 vertex;
  DenseFailure failure;
  bool operator==(const UnusablePivot&) const = default;
};

namespace morvane_error {
struct Csr {
  CsrError error;
  bool operator==(const Csr&) const = default;
};
struct PositiveOffDiagonal {
  u64 row;
  u64 col;
  bool operator==(const PositiveOffDiagonal&) const = default;
};
struct NonFiniteValue {
  u64 position;
  bool operator==(const NonFiniteValue&) const = default;
};
struct NotSymmetric {
  u64 row;
  u64 col;
  bool operator==(const NotSymmetric&) const = default;
};
struct NotDiagonallyDominant {
  u64 row;
  bool operator==(const NotDiagonallyDominant&) const = default;
};
struct NonFiniteRowSum {
  u64 row;
  bool operator==(const NonFiniteRowSum&) const = default;
};
struct ExactFactorization {
  UnusablePivot pivot;
  bool operator==(const ExactFactorization&) const = default;
};
}  // namespace morvane_error

// The core's one error type for everything a caller can get wrong.
using MorvaneError =
    std::variant<morvane_error::Csr, morvane_error::PositiveOffDiagonal,
                 morvane_error::NonFiniteValue, morvane_error::NotSymmetric,
                 morvane_error::NotDiagonallyDominant, morvane_error::NonFiniteRowSum,
                 morvane_error::ExactFactorization>;

// Display texts: lower-case, decimal numbers, no trailing period.
std::string to_message(const CsrError& error);
std::string to_message(DenseFailure failure);
std::string to_message(const UnusablePivot& pivot);
std::string to_message(const MorvaneError& error);

// A violated invariant of the core. The Python layer turns it into its internal-error
// exception; it never means bad input, which is always reported as a value.
class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void internal_error(const char* text);
[[noreturn]] void internal_error(const std::string& text);

// Bounds check used on every index that comes from data rather than from a loop bound.
inline void check_index(u64 index, u64 size, const char* text) {
  if (index >= size) internal_error(text);
}

inline std::ostream& operator<<(std::ostream& os, const CsrError& e) {
  return os << to_message(e);
}
inline std::ostream& operator<<(std::ostream& os, const MorvaneError& e) {
  return os << to_message(e);
}

}  // namespace morvane
