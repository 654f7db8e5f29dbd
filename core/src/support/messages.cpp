/*
 * Turns each error type of the public interface into a one-line English message. Variant errors
 * are dispatched with std::visit over an Overloaded set that holds one lambda per alternative.
 * Variants with two cases are read with get_if and then get. Nested errors reuse the narrower
 * overloads: a MorvaneError's Csr case calls the CsrError overload, and ExactFactorization calls
 * the UnusablePivot overload, which in turn calls the DenseFailure one. Every number is written in
 * plain decimal through dec.
 */
#include "morvane/morvane.hpp"

#include <bit>

#include "operator/factor_format.hpp"
#include "support/check.hpp"

namespace morvane {
namespace {

// Inherits every lambda it is built from and brings all their call operators into one overload
// set, so std::visit calls the one whose parameter matches the active alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Clang before 17 does not deduce aggregate template arguments (P1816) without a guide.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string dec(u64 value) {
  return std::to_string(value);
}

}  // namespace

// std::visit needs every lambda to return the same type. Each lambda here begins with a literal
// plus a std::string, so each one deduces std::string without a written return type.
std::string to_message(const CsrError& error) {
  using namespace csr_error;
  return std::visit(
      Overloaded{
          [](const RowPtrsLength& e) {
            return "row_ptrs length != n + 1 (expected " + dec(e.expected) + ", got " +
                   dec(e.actual) + ")";
          },
          [](const LengthMismatch& e) {
            return "col_indices and values have different lengths (" + dec(e.col_len) +
                   " != " + dec(e.values_len) + ")";
          },
          [](const RowPtrsStart& e) { return "row_ptrs[0] must be 0 (got " + dec(e.value) + ")"; },
          [](const RowPtrsEnd& e) {
            return "row_ptrs[n] must equal nnz (" + dec(e.last) + " != " + dec(e.nnz) + ")";
          },
          [](const RowPtrsDecreasing& e) {
            return "row_ptrs is not non-decreasing at row " + dec(e.row) + ": " + dec(e.current) +
                   " > " + dec(e.next);
          },
          [](const ColumnOutOfBounds& e) {
            return "column index out of bounds at position " + dec(e.position) + ": " +
                   dec(e.column) + " >= " + dec(e.n);
          },
          [](const DimensionCapacity& e) {
            return "matrix dimension exceeds index type capacity (n=" + dec(e.n) + ")";
          },
      },
      error);
}

std::string to_message(DenseFailure failure) {
  switch (failure) {
    case DenseFailure::NonPositivePivot:
      return "pivot is zero or negative";
    case DenseFailure::NonFinitePivot:
      return "pivot is not finite";
  }
  // Both enumerators return above, so control reaches this line only for a value outside the enum,
  // such as one cast from an integer. internal_error never returns, so no return statement follows
  // it.
  detail::internal_error("unknown dense failure");
}

std::string to_message(const UnusablePivot& pivot) {
  return "vertex " + dec(pivot.vertex) + ": " + to_message(pivot.failure);
}

std::string to_message(const FallbackRecord& record) {
  // A record that is not an InvalidPivot is read as WillNotFit. std::get throws
  // std::bad_variant_access if the record holds neither.
  if (const auto* pivot = std::get_if<fallback::InvalidPivot>(&record)) {
    return to_message(pivot->pivot);
  }
  return dec(std::get<fallback::WillNotFit>(record).dim) + " variables do not fit in memory";
}

std::string to_message(const ApplyError& error) {
  // A RhsTooLong error is handled here. Any other error is read as WorkTooSmall below.
  if (const auto* e = std::get_if<apply_error::RhsTooLong>(&error)) {
    return "rhs length " + dec(e->len) + " exceeds original matrix dimension " + dec(e->dim);
  }
  const auto& e = std::get<apply_error::WorkTooSmall>(error);
  return "work buffer too small: got " + dec(e.got) + ", need at least " + dec(e.need);
}

std::string to_message(const IndefiniteFactor& error) {
  // When ground is set, the row number is not used. For example, row 12 without ground gives
  // "eliminating row 12 met a negative pivot".
  const std::string pivot = error.ground ? "the ground vertex" : "row " + dec(error.row);
  return "the factor is not positive semidefinite: eliminating " + pivot +
         " met a negative pivot, a weighted degree that cancelled in float64 arithmetic because the "
         "matrix's weights and diagonal excesses differ by a factor of about 2^52 or more; bring "
         "them closer, for instance by solving the parts of very different magnitude separately";
}

std::string to_message(const FormatError& error) {
  using namespace format_error;
  return std::visit(
      Overloaded{
          [](const NotAFactor&) -> std::string { return "not a morvane factor"; },
          [](const OtherByteOrder&) -> std::string {
            // The data was written in the opposite byte order to this machine's, so the message
            // names the order that is not native. On a little-endian machine it says big-endian.
            const bool little = std::endian::native == std::endian::little;
            return std::string("factor data was written with the other byte order (") +
                   (little ? "big-endian; this machine is little-endian)"
                           : "little-endian; this machine is big-endian)");
          },
          [](const UnsupportedVersion& e) {
            // The supported range runs from the oldest format version to the current one, both
            // taken from factor_format.hpp.
            return "factor format version " + dec(e.version) + " is not supported (this build reads versions " +
                   dec(detail::kOldestFormatVersion) + " to " + dec(detail::kFormatVersion) + ")";
          },
          [](const WrongLength& e) {
            return "factor data has " + dec(e.actual) + " bytes, its header announces " + dec(e.expected) +
                   " (truncated or extended)";
          },
          [](const ChecksumMismatch&) -> std::string {
            return "factor data is corrupted (checksum mismatch)";
          },
          [](const Inconsistent& e) -> std::string {
            // The table is indexed by the numeric value of e.part, so its order must follow the
            // enumerators of that enum. For example, part 2 gives "permutation". The table has 21
            // entries, and any index of 21 or more yields "unknown part" instead of reading past
            // the end.
            static constexpr const char* kParts[] = {
                "array lengths",
                "blocks",
                "permutation",
                "stream order",
                "steps",
                "targets",
                "fallback records",
                "factor kind",
                "matrix edge count",
                "ordering is not a permutation of the rows",
                "partitioned interfaces nested more than 64 levels deep",
                "part steps",
                "part step targets",
                "part rows outside the matrix",
                "part interface slots",
                "interface rows",
                "interface factor dimension differs from the interface",
                "rows that no part writes",
                "rows written twice",
                "singular components",
                "precision",
            };
            static_assert(kMaxImageLevels == 64, "the text of Part::Nesting names the bound");
            // The explicit cast to u64 is needed for both the bounds test and the indexing.
            const auto part = static_cast<u64>(e.part);
            return std::string("factor data is inconsistent: ") +
                   (part < std::size(kParts) ? kParts[part] : "unknown part");
          },
      },
      error);
}

std::string to_message(const MorvaneError& error) {
  using namespace morvane_error;
  return std::visit(
      Overloaded{
          [](const Csr& e) { return "invalid CSR matrix: " + to_message(e.error); },
          [](const PositiveOffDiagonal& e) {
            return "off-diagonal (" + dec(e.row) + ", " + dec(e.col) +
                   ") is positive; morvane requires SDDM/Laplacian input (off-diagonals must "
                   "be <= 0)";
          },
          [](const NonFiniteValue& e) {
            return "matrix value at CSR position " + dec(e.position) + " is not finite";
          },
          [](const NotSymmetric& e) {
            // Both mirrored positions are named. For example, row 3 and col 7 give "(3, 7) and (7,
            // 3)".
            return "matrix is not symmetric at (" + dec(e.row) + ", " + dec(e.col) + ") and (" +
                   dec(e.col) + ", " + dec(e.row) + ")";
          },
          [](const NotDiagonallyDominant& e) {
            return "row " + dec(e.row) +
                   " is not diagonally dominant; morvane requires SDDM/Laplacian input";
          },
          [](const NonFiniteRowSum& e) {
            return "row " + dec(e.row) +
                   " sums to a non-finite diagonal or off-diagonal magnitude; morvane requires "
                   "SDDM/Laplacian input";
          },
          [](const ExactFactorization& e) {
            // A non-finite pivot at vertex 5 reads "exact dense Cholesky failed at vertex 5: pivot
            // is not finite".
            return "exact dense Cholesky failed at " + to_message(e.pivot);
          },
      },
      error);
}

}  // namespace morvane
