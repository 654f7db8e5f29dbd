// The public interface of the morvane core: what the Python extensions, and any other user
// of the library, may call. A CSR matrix is viewed (CsrRef), checked and factored under a
// configuration (factorize with a FactorConfig) into a Factor, whose application z = Z b
// (Factor::solve_into) is an approximate inverse of the matrix. Every failure a caller can
// cause comes back as a value (std::expected) holding one of the error records below, which
// to_message formats; a broken invariant throws InternalError. Everything else of the core
// lives in morvane::detail and is reached by tests, fuzzers and benchmarks only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace morvane {

// Vertex and CSR indices are u32 everywhere; sizes that can pass 2^32 are computed in u64
// and checked before they are narrowed.
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;
using f64 = double;
// The narrow types of the layouts that the application streams: values of a single-precision
// factor, targets of a small part.
using u16 = std::uint16_t;
using f32 = float;

// ---- Error records -------------------------------------------------------------------------
// Records hold numbers, never text; to_message formats them: lower-case, decimal numbers, no
// trailing period.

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

// The pivot that failed: a local column inside the dense solver, the working index once it
// leaves the block factorizer.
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

// Why a block routed to dense Cholesky was not factored there: the one vocabulary of the
// dense path's failures, of the factor's fallback records and of the Python Fallback values.
// The dense path reports the pivot as its local column; the block factorizer maps it to the
// working index before the record becomes a fallback or the error ExactFactorization.
namespace fallback {
struct InvalidPivot {
  UnusablePivot pivot;
  bool operator==(const InvalidPivot&) const = default;
};
// The packed dense factor of `dim` variables (the block's dimension less the grounded vertex)
// could not be allocated.
struct WillNotFit {
  u64 dim;
  bool operator==(const WillNotFit&) const = default;
};
}  // namespace fallback

using FallbackRecord = std::variant<fallback::InvalidPivot, fallback::WillNotFit>;

// Failures of the application of a factor.
namespace apply_error {
struct RhsTooLong {
  u64 len;
  u64 dim;
  bool operator==(const RhsTooLong&) const = default;
};
struct WorkTooSmall {
  u64 got;
  u64 need;
  bool operator==(const WorkTooSmall&) const = default;
};
}  // namespace apply_error

using ApplyError = std::variant<apply_error::RhsTooLong, apply_error::WorkTooSmall>;
// Factor::solve_into's contract, which the extension module's Factor.solve serves, names the
// same records SolveError and solve_error: the names it is specified with.
namespace solve_error = apply_error;
using SolveError = ApplyError;

// A factor whose operator is not positive semidefinite, so that it cannot precondition
// conjugate gradient: a step scales its pivot by a negative value, because the pivot's
// weighted degree, updated by subtraction as its neighbours were eliminated, cancelled below
// zero in float64 arithmetic. That takes weights or diagonal excesses that differ by a factor
// near 2^52 or more within one block. The pivot: the ground vertex, or else row `row`.
struct IndefiniteFactor {
  u64 row;
  bool ground;
  bool operator==(const IndefiniteFactor&) const = default;
};

std::string to_message(const CsrError& error);
std::string to_message(DenseFailure failure);
// "vertex {vertex}: {failure}".
std::string to_message(const UnusablePivot& pivot);
// "vertex {vertex}: {failure}" or "{dim} variables do not fit in memory".
std::string to_message(const FallbackRecord& record);
std::string to_message(const MorvaneError& error);
std::string to_message(const ApplyError& error);
std::string to_message(const IndefiniteFactor& error);

inline std::ostream& operator<<(std::ostream& os, const CsrError& e) {
  return os << to_message(e);
}
inline std::ostream& operator<<(std::ostream& os, const MorvaneError& e) {
  return os << to_message(e);
}

// A violated invariant, never bad input (which is always reported as a value). The one
// exception type the core throws itself, with a fixed text; the Python layers turn it into
// their internal-error exception.
class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// ---- Configuration --------------------------------------------------------------------------

// What a failed dense Cholesky does under BackendChoice::ExactBelow.
enum class ExactFailure : unsigned char { FallBackToApproximate = 0, Error = 1 };

// Approximate: every block by randomized elimination. ExactBelow: blocks of c vertices with
// c - 1 <= max_dim by dense Cholesky, with on_failure deciding what a bad pivot does.
struct BackendChoice {
  enum class Kind : unsigned char { Approximate = 0, ExactBelow = 1 };

  Kind kind = Kind::ExactBelow;
  u64 max_dim = 24;
  ExactFailure on_failure = ExactFailure::FallBackToApproximate;

  static BackendChoice approximate() {
    return {Kind::Approximate, 0, ExactFailure::FallBackToApproximate};
  }
  static BackendChoice exact_below(u64 max_dim, ExactFailure on_failure) {
    return {Kind::ExactBelow, max_dim, on_failure};
  }
  bool operator==(const BackendChoice&) const = default;
};

// Defaults are those of the Python Config(): seed 0, no split, ExactBelow(24, fall back).
struct FactorConfig {
  u64 seed = 0;
  // 2 or more selects split-edge elimination (every matrix edge held as `split` copies);
  // absent, 0 and 1 all mean single edges.
  std::optional<u32> split;
  BackendChoice backend;

  bool uses_split() const { return split && *split >= 2; }
};

// ---- The matrix ----------------------------------------------------------------------------

// Borrowed view of a CSR matrix of dimension n (the matrix dimension, N elsewhere). Nothing
// downstream looks at a matrix that has not passed CsrRef::create. Invariants once built: row_ptrs has n + 1 entries, row_ptrs[0] = 0, row_ptrs is
// non-decreasing, row_ptrs[n] = nnz = len(col_indices) = len(values), every column < n.
// Not guaranteed: sorted or unique columns within a row, diagonal entries, any value.
struct CsrRef {
  std::span<const u32> row_ptrs;
  std::span<const u32> col_indices;
  std::span<const f64> values;
  u32 n = 0;

  // Structural checks in a fixed order, first failure returned; allocates nothing.
  static std::expected<CsrRef, CsrError> create(std::span<const u32> row_ptrs,
                                                std::span<const u32> col_indices,
                                                std::span<const f64> values, u32 n);

  u64 nnz() const { return col_indices.size(); }
  u32 row_begin(u32 row) const { return row_ptrs[row]; }
  u32 row_end(u32 row) const { return row_ptrs[u64{row} + 1]; }
};

// ---- The factor ----------------------------------------------------------------------------

// One eliminated vertex. Its entries are targets/fractions[previous end .. end).
//   scale: (1/d, or 1.0 when that is not finite) x the fraction of the step's last entry.
struct StepRecord {
  f64 scale;
  u32 pivot;
  u32 end;
  bool operator==(const StepRecord&) const = default;
};

// Invariants: `end` never decreases; the last `end` equals targets.size() = fractions.size();
// pivots, targets and the root are local vertices (< dim); every vertex but the root is the
// pivot of exactly one step.
struct EliminationSequence {
  std::vector<StepRecord> steps;
  std::vector<u32> targets;
  std::vector<f64> fractions;
};

struct ApproximateBlock {
  EliminationSequence sequence;
  u32 root = 0;
};

// Packed lower-triangular L of order m = dim - 1, row after row: L(i, j), j <= i, at
// i(i+1)/2 + j. Every diagonal element positive and finite.
struct DenseBlock {
  std::vector<f64> lower;
};

struct Block {
  u64 dim = 0;
  // True when the block does not hold the ground vertex: a connected Laplacian whose null
  // space is the constant vector.
  bool singular = true;
  std::variant<ApproximateBlock, DenseBlock> kind;

  // Applies the block's approximate inverse in place to its stretch x[dim] of a vector in
  // block order, that is in the block's local numbering.
  void solve_canonical(std::span<f64> x) const;
};

// The finished factorization: blocks in block order (the blocks' local numberings laid end
// to end), the map from block order to working indices, and the fallback records. Read-only
// once built, so any number of applications may read one factor at the same time.
class Factor {
 public:
  Factor() = default;
  // permutation[c] is the working index of position c in block order; absent: identity.
  Factor(std::vector<Block> blocks, std::vector<FallbackRecord> fallbacks,
         std::optional<std::vector<u32>> permutation, u64 n)
      : m_blocks(std::move(blocks)),
        m_fallbacks(std::move(fallbacks)),
        m_permutation(std::move(permutation)),
        m_n(n) {}

  u64 n() const { return m_n; }
  const std::vector<Block>& blocks() const { return m_blocks; }
  const std::vector<FallbackRecord>& fallbacks() const { return m_fallbacks; }
  const std::optional<std::vector<u32>>& permutation() const { return m_permutation; }
  // Moves the blocks out and leaves an empty factor (n = 0), for a consumer that lays the
  // arrays out anew without holding both copies.
  std::vector<Block> release_blocks() {
    m_n = 0;
    m_fallbacks.clear();
    m_permutation.reset();
    return std::move(m_blocks);
  }

  // Blocks holding the ground vertex: 0 or 1.
  u64 ground_count() const {
    u64 g = 0;
    for (const Block& b : m_blocks)
      g += b.singular ? 0 : 1;
    return g;
  }
  // N, the matrix dimension (n, the working dimension, adds the ground vertex).
  u64 matrix_dim() const { return m_n - ground_count(); }
  // Sum over blocks of dim - 1: n minus the number of blocks.
  u64 step_count() const {
    u64 steps = 0;
    for (const Block& b : m_blocks)
      steps += b.dim - 1;
    return steps;
  }

  // The application z = Z rhs. rhs: up to N values (shorter is zero-padded); out: at least n values, not
  // overlapping rhs. Writes out[0 .. n) (entry N, the ground vertex, is 0) and nothing
  // beyond. Both errors are detected before anything is written.
  std::expected<void, SolveError> solve_into(std::span<const f64> rhs, std::span<f64> out) const;

 private:
  std::vector<Block> m_blocks;
  std::vector<FallbackRecord> m_fallbacks;
  std::optional<std::vector<u32>> m_permutation;
  u64 m_n = 0;
};

// ---- Long calls: threads, progress and cancellation ------------------------------------------

// Shared between a long call and the thread that supervises it. The call sets `total` when it
// knows it and adds to `done` as it goes (elimination steps for a factorization, iterations
// for a conjugate gradient), and polls `cancel` between units of work: once it is set, the call
// stops within a few thousand units and throws Cancelled, releasing everything it held.
struct Control {
  std::atomic<bool> cancel{false};
  // Elimination steps of a factorization: done of total (n minus the number of blocks).
  std::atomic<u64> done{0};
  std::atomic<u64> total{0};
  // Conjugate-gradient iterations done, and the largest relative residual ||r|| / ||b|| of the
  // recurrence among the columns still iterating after the latest one.
  std::atomic<u64> iterations{0};
  std::atomic<f64> residual{0.0};
};

class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// What a factorization found beside the factor.
struct FactorStats {
  // Off-diagonal pairs (i, j), i < j, with a nonzero value: the edges of the matrix graph.
  u64 matrix_edges = 0;
};

struct FactorizeOptions {
  // Threads for independent blocks: a disconnected matrix's blocks are factored in parallel,
  // each exactly as it would be alone (its random stream depends on the seed and its first
  // vertex only), so the factor is the same bit for bit for any number of threads.
  u32 threads = 1;
  Control* control = nullptr;
  FactorStats* stats = nullptr;
};

// One factorization, from a validated CSR view to a finished Factor: ingestion (checks,
// canonical rows, the ground vertex, connected blocks), every block in layout order through
// one block factorizer, and the permutation from block order to working indices. The caller's
// arrays must stay alive and unchanged during the call; nothing of them is kept. The index
// arrays are copied first.
std::expected<Factor, MorvaneError> factorize(const CsrRef& csr, const FactorConfig& config);

// The same factorization without the copies, for a caller that owns `csr`'s arrays and keeps
// them unchanged during the call (its own validated copies, say).
std::expected<Factor, MorvaneError> factorize_view(const CsrRef& csr, const FactorConfig& config,
                                                   const FactorizeOptions& options = {});

// ---- The factor laid out for its application ------------------------------------------------

// Why bytes could not be read back as a factor.
namespace format_error {
// No morvane factor header (wrong magic, or shorter than a header).
struct NotAFactor {
  bool operator==(const NotAFactor&) const = default;
};
// A morvane factor whose byte-order mark reads byte-swapped: written on a machine that stores
// numbers in the other byte order, whose arrays this one would misread.
struct OtherByteOrder {
  bool operator==(const OtherByteOrder&) const = default;
};
struct UnsupportedVersion {
  u64 version;
  bool operator==(const UnsupportedVersion&) const = default;
};
// The header announces `expected` bytes in all; `actual` were given.
struct WrongLength {
  u64 expected;
  u64 actual;
  bool operator==(const WrongLength&) const = default;
};
struct ChecksumMismatch {
  bool operator==(const ChecksumMismatch&) const = default;
};
// The image passes the checksum but breaks an invariant of the factor: the part of it that
// does.
enum class Part : unsigned char {
  // Array lengths that disagree, or bytes missing or left over.
  Counts,
  // The ordinary factor: its blocks, the permutation from block order to working indices, the
  // stream order, the steps, their targets and the fallback records.
  Blocks,
  Permutation,
  StreamOrder,
  Steps,
  Targets,
  Fallbacks,
  // The kind of factor, or of a partitioned factor's interface factor.
  Kind,
  // Flagged absent but not zero, or more than the N (N - 1) / 2 pairs of rows.
  MatrixEdges,
  // Not a permutation of the rows of the matrix.
  Ordering,
  // Partitioned interfaces nested more than kMaxImageLevels levels deep.
  Nesting,
  // A partitioned factor: a part's steps (counts, entry ranges), their targets (each after its
  // step's own position, inside the part), its rows (inside the matrix), its interface slots
  // (ascending, inside the interface); the interface rows (ascending, inside the matrix) and
  // the dimension of the interface factor; the rows of the matrix the parts and the interface
  // write, each exactly once (some none, some twice); the singular components (ranges in
  // order, rows inside the matrix, ascending within one, in one component at most).
  PartSteps,
  PartTargets,
  PartRows,
  PartSlots,
  InterfaceRows,
  InterfaceDimension,
  RowsUnwritten,
  RowsWrittenTwice,
  SingularComponents,
  // The precision of the values: neither double (0) nor single (1).
  ValuePrecision,
};
struct Inconsistent {
  Part part;
  bool operator==(const Inconsistent&) const = default;
};
}  // namespace format_error

using FormatError =
    std::variant<format_error::NotAFactor, format_error::OtherByteOrder,
                 format_error::UnsupportedVersion, format_error::WrongLength,
                 format_error::ChecksumMismatch, format_error::Inconsistent>;

// The deepest nesting of partitioned interfaces an image may hold (levels(), the outermost
// included). Every level of factorize_partitioned at least halves the parts, so a u32 count of
// parts needs at most 33; the bound keeps a hostile image from nesting without end.
inline constexpr u64 kMaxImageLevels = 64;

std::string to_message(const FormatError& error);

// The precision of a factor's stored scales and fractions: f64, or rounded to f32 (Single),
// which halves the bytes of the arrays every application streams. The application's arithmetic
// and its vectors stay f64 either way, and dense blocks keep f64 factors. A Single factor is
// another operator (every value rounded once, to a relative 2^-24), as symmetric and positive
// semidefinite as the f64 one, so that conjugate gradient converges with it as with that.
enum class Precision : unsigned char { Double = 0, Single = 1 };

// A factor laid out for streaming its application. Every approximate block is renumbered in
// its elimination order: step k pivots at position k and the root comes last, so the forward
// pass reads the pivots front to back and the backward pass back to front, both streaming the
// step and entry arrays; the targets stay the only scattered reads. Dense blocks keep their
// local order. All blocks' arrays are concatenated, so the whole factor is a handful of flat
// arrays. Every application is bit-identical to Factor::solve_into on the factor it was made
// from, column by column for the blocked one. Read-only once built: any number of threads may
// apply one, each with its own work buffer.
class StreamedFactor {
 public:
  struct BlockSpan {
    u64 offset;       // first position of the block in block order (and in stream order)
    u64 dim;          // vertices, the ground vertex included
    u64 first_step;   // into scales/ends (approximate blocks: dim - 1 steps)
    u64 first_entry;  // into targets/fractions
    u64 first_lower;  // into lowers (dense blocks: dim (dim - 1) / 2 values)
    bool singular;
    bool dense;
  };

  StreamedFactor() = default;
  // Takes the factor apart as it lays it out, so that the two never coexist in full.
  explicit StreamedFactor(Factor&& factor);


  u64 n() const { return m_n; }
  u64 matrix_dim() const { return m_matrix_dim; }
  // Sum over blocks of dim - 1: n minus the number of blocks.
  u64 step_count() const { return m_n - m_blocks.size(); }
  std::span<const BlockSpan> blocks() const { return m_blocks; }
  const std::vector<FallbackRecord>& fallbacks() const { return m_fallbacks; }
  // Stored column entries: the (target, fraction) pairs of the approximate blocks and the
  // values of the dense factors.
  u64 entry_count() const { return m_targets.size() + m_lowers.size(); }
  Precision precision() const { return m_precision; }
  // Whether every scale and fraction is 0 or of a magnitude f32 holds as a normal number, so
  // that rounding them to f32 keeps each to a relative 2^-24 and every sign. Values outside
  // (weights that differ by more than about 10^38 from 1) keep a factor in f64. O(entries).
  bool fits_single() const;
  // Rounds the scales and fractions to f32 and releases their f64 arrays: the factor of
  // Precision::Single. A factor that is Single already stays as it is; one that does not
  // fit_single() is an InternalError.
  void make_single();
  // Bytes held by the layout's arrays.
  u64 byte_size() const;
  // The bytes an application to `columns` columns must move at the least, for comparison with
  // what it takes: the step and entry arrays and the dense factors read twice (forward and
  // backward) per group of kBlockWidth columns, the two index maps read twice (gather and
  // scatter), and per column the right-hand side read and the result written once (N values
  // each) and the work vector written by the gather, read and written by each pass and read by
  // the scatter (n values four times). Scattered reads of targets are counted as cached.
  u64 traffic_bytes(u64 columns) const;
  // labels[i] = the block of row i of the matrix, i < matrix_dim(); labels has matrix_dim()
  // entries.
  void block_labels(std::span<u32> labels) const;
  // The first step, in stream order, with a negative scale (see IndefiniteFactor); nothing when
  // every scale is non-negative, and the operator positive semidefinite. O(steps).
  std::optional<IndefiniteFactor> indefinite() const;

  // z = Z rhs, bit-identical to Factor::solve_into. rhs: up to N values (shorter is
  // zero-padded); out: at least N values, of which the first N are written (the ground
  // vertex's entry, always 0, is not); work: at least n values, contents ignored. Errors
  // (RhsTooLong, WorkTooSmall for out or work) come before anything is written.
  std::expected<void, ApplyError> apply(std::span<const f64> rhs, std::span<f64> out,
                                        std::span<f64> work) const;

  // The application to k columns at once, in one pass over the factor per group of up to
  // kBlockWidth columns: rhs and out are N x k, row-major (the k values of a row together).
  // Every column of out is bit-identical to apply on that column. work: at least
  // work_values(k) values. rhs and out may be the same array.
  static constexpr u64 kBlockWidth = 8;
  static constexpr u64 kLineValues = 8;  // values in a 64-byte cache line
  u64 work_values(u64 k) const;
  std::expected<void, ApplyError> apply_block(std::span<const f64> rhs, std::span<f64> out, u64 k,
                                              std::span<f64> work) const;
  // The same split between `threads` threads (by columns; for one column of a factor with
  // several blocks, by blocks), with scratch of its own: bit for bit the same result.
  std::expected<void, ApplyError> apply_block_threaded(std::span<const f64> rhs, std::span<f64> out,
                                                       u64 k, u32 threads) const;

  // Its byte image is a section of Factorization's.

 private:
  friend struct StreamedFactorAccess;
  // Its tests rebuild the Factor it was made from out of its arrays.
  friend struct StreamedFactorInspection;
  friend struct StreamedFactorImage;
  // Checks the invariants the application relies on; the failing part, or nothing.
  std::optional<format_error::Part> check() const;

  u64 m_n = 0;
  u64 m_matrix_dim = 0;
  std::vector<BlockSpan> m_blocks;
  bool m_permuted = false;
  std::vector<u32> m_working_of;  // block order -> working index; empty unless m_permuted
  std::vector<u32> m_stream_of;   // block order -> stream position, both absolute
  std::vector<f64> m_scales;      // one per step, block after block
  std::vector<u32> m_ends;        // exclusive end of each step's entries, from its block's first
  std::vector<u32> m_targets;     // stream positions relative to the block's offset
  std::vector<f64> m_fractions;
  std::vector<f64> m_lowers;      // packed dense factors, block after block
  std::vector<FallbackRecord> m_fallbacks;
  // Precision::Single: m_scales and m_fractions rounded, in their place (they are then empty).
  Precision m_precision = Precision::Double;
  std::vector<f32> m_single_scales;
  std::vector<f32> m_single_fractions;
};

// ---- The factor of a partitioned matrix --------------------------------------------------------

// A factor made part by part. The rows are split into parts by a labelling (a graph
// partition); the interface is every row with a neighbour in a part of lower number (one side
// of every cut edge: a vertex separator), and the interior of part k is the rest of its rows.
// Interiors never touch each other, so each part's interior is eliminated on its own, in
// parallel, leaving an approximate Schur complement on the interface rows it touches; the sum
// of those, with the interface rows' own edges and excess, is factored by the ordinary
// factorization. The application runs the parts' forward passes in parallel, the interface
// factor, then the parts' backward passes in parallel; every reduction runs in part order, so
// the result is the same bit for bit for any number of threads. Read-only once built.
//
// Part k's random stream: the ordinary one of each block of its local matrix (seed_block with
// the block's first local vertex), from the seed part_seed(seed, k) = the SplitMix64 output
// of seed + (k + 1) * 0x9E3779B97F4A7C15; the interface factor uses part_seed(seed, parts).
class PartitionedFactor;

// The seed of part k's random stream (the interface's for k = parts), as above. Distinct parts
// get unrelated streams, and no part shares the stream the ordinary factor would use.
u64 part_seed(u64 seed, u64 part);

// The factor of an interface matrix (a PartitionedFactor's, factorize_interface's): the ordinary
// one, or, when the interface was partitioned again, a partitioned one (`whole` is then empty).
struct InterfaceFactor {
  StreamedFactor whole;
  std::shared_ptr<const PartitionedFactor> partitioned;

  // The statistics of whichever of the two it holds.
  u64 matrix_dim() const;
  u64 step_count() const;
  u64 entry_count() const;
  u64 byte_size() const;
};

// Buffers of a PartitionedFactor's application, kept between calls so that an application
// allocates nothing once they have grown: the parts' positions, the interface's right-hand
// side, result and work, the singular components' chunks and sums. A workspace serves one
// factor, and one call at a time.
struct PartitionedWorkspace {
  // A stretch of one singular component's rows, for the projection's sums.
  struct Chunk {
    u64 begin;
    u64 end;
    u64 component;
  };
  // The positions of every part, part after part, W values each for a group of W columns:
  // part k's from first_position[k].
  std::vector<f64> positions;
  std::vector<u64> first_position;  // made on first use
  std::vector<f64> interface_rhs;
  std::vector<f64> interface_out;
  std::vector<f64> interface_work;
  std::vector<Chunk> chunks;  // made on first use
  std::vector<f64> partial;
  std::vector<f64> means;
  // The buffers of a partitioned interface's own application, made on first use.
  std::unique_ptr<PartitionedWorkspace> inner;
};

class PartitionedFactor {
 public:
  // One part, in its own numbering of positions: step s eliminates position s (its pivots in
  // elimination order, block after block of the part's local matrix), then the roots of the
  // blocks it eliminated whole, then the interface rows it touches, then one position for the
  // ground vertex (its values are never used).
  struct Part {
    std::vector<u32> rows;       // matrix row of every step's pivot and every root
    std::vector<u32> slots;      // interface index of every interface position
    std::vector<f64> scales;     // one per step
    std::vector<u32> ends;       // exclusive end of each step's entries
    std::vector<u32> targets;    // positions
    std::vector<f64> fractions;
    u64 steps = 0;
    // The single-precision layout, in place of the arrays above, which are then empty: in a
    // factor of Precision::Single the scales and fractions rounded to f32, and in a part of at
    // most kNarrowPositions positions the targets as u16. make_single fills them (and
    // PartitionedFactor's constructor narrows the targets of a Single factor); a factor of
    // Precision::Double, and a part used on its own (DecomposedPart), keep the wide arrays.
    std::vector<f32> single_scales;
    std::vector<f32> single_fractions;
    std::vector<u16> narrow_targets;

    u64 positions() const { return rows.size() + slots.size() + 1; }
    u64 entries() const { return targets.size() + narrow_targets.size(); }
  };
  // Positions that u16 targets can name.
  static constexpr u64 kNarrowPositions = u64{1} << 16;

  PartitionedFactor() = default;
  // Checks that every index of the layout lies inside its array (InternalError otherwise), so
  // that the application never reads or writes outside them; of a Single factor, narrows the
  // targets of every part of at most kNarrowPositions positions.
  // interface: of dimension the interface's size, in interface indices. precision: Double when
  // every part holds its values in scales and fractions, Single when in single_scales and
  // single_fractions, the interface factor then being Single too.
  PartitionedFactor(u64 matrix_dim, std::vector<Part> parts, std::vector<u32> interface_rows,
                    InterfaceFactor interface, std::vector<u32> singular_rows,
                    std::vector<u64> singular_ends, Precision precision = Precision::Double);

  u64 matrix_dim() const { return m_matrix_dim; }
  std::span<const Part> parts() const { return m_parts; }
  // The interface rows, ascending; interface index i is row interface_rows()[i].
  std::span<const u32> interface_rows() const { return m_interface_rows; }
  // The factor of the interface's Schur complement, in interface indices: the ordinary one,
  // or (when interface_parts() is not null, and this one is then empty) a partitioned one.
  const InterfaceFactor& interface() const { return m_interface; }
  const StreamedFactor& interface_factor() const { return m_interface.whole; }
  const PartitionedFactor* interface_parts() const { return m_interface.partitioned.get(); }
  // 1, plus the levels of a partitioned interface.
  u64 levels() const { return m_interface.partitioned ? 1 + m_interface.partitioned->levels() : 1; }
  // The rows of every connected component of the matrix without diagonal excess, component
  // after component (ascending within one); singular_ends() their exclusive ends. The
  // application removes the mean over each of them before and after, as the ordinary factor
  // does per block.
  std::span<const u32> singular_rows() const { return m_singular_rows; }
  std::span<const u64> singular_ends() const { return m_singular_ends; }
  // Elimination steps in all: the parts' and the interface factor's.
  u64 step_count() const;
  // Stored column entries: the parts' (target, fraction) pairs and the interface factor's.
  u64 entry_count() const;
  u64 byte_size() const;
  // A step with a negative scale, the parts' first in part order, then the interface's;
  // nothing when the operator is positive semidefinite. O(steps).
  std::optional<IndefiniteFactor> indefinite() const;
  Precision precision() const { return m_precision; }
  // StreamedFactor's fits_single and make_single, for the parts and the interface factor.
  bool fits_single() const;
  void make_single();

  // z = Z rhs. rhs: up to N values (shorter is zero-padded); out: at least N values, of which
  // the first N are written; they must not overlap. Errors come before anything is written.
  std::expected<void, ApplyError> apply(std::span<const f64> rhs, std::span<f64> out,
                                        u32 threads = 1) const;
  // k columns, N x k row-major each (rhs and out may be the same array); every column
  // bit-identical to apply on it. workspace: buffers of this factor's earlier calls, or null.
  std::expected<void, ApplyError> apply_block(std::span<const f64> rhs, std::span<f64> out, u64 k,
                                              u32 threads = 1,
                                              PartitionedWorkspace* workspace = nullptr) const;

 private:
  u64 m_matrix_dim = 0;
  std::vector<Part> m_parts;
  std::vector<u32> m_interface_rows;
  InterfaceFactor m_interface;
  std::vector<u32> m_singular_rows;
  std::vector<u64> m_singular_ends;
  Precision m_precision = Precision::Double;
};

// An interface of at least this many rows, between parts that can be paired, is partitioned
// again rather than factored whole: its parts' labels are merged in pairs (each part with the
// unpaired part it shares the most interface edges with, parts in label order), and the
// interface's Schur complement factored as a partitioned matrix with these labels, and so on
// until one group is left. Below it the interface's ordinary factorization takes less time
// than the passes over the parts cost to set up. Measured in bench/RESULTS.md, "Partitioned
// factors".
inline constexpr u64 kRepartitionRows = 8192;

// The factor of `csr` partitioned by part_of (N labels, each below `parts`, parts >= 1): the
// same checks and errors as factorize_view, then the interiors eliminated in parallel on
// options.threads threads and the interface factored (partitioned again from
// repartition_rows rows). A function of the matrix, the labels, the configuration, the seed and
// repartition_rows alone. Labels of the wrong length or out of range are a broken
// precondition (InternalError). The interface's own interface is seeded as the interface is:
// its parts from part_seed(part_seed(seed, parts), group), and so on.
std::expected<PartitionedFactor, MorvaneError> factorize_partitioned(
    const CsrRef& csr, const FactorConfig& config, std::span<const u32> part_of, u32 parts,
    const FactorizeOptions& options = {}, u64 repartition_rows = kRepartitionRows);

// ---- The package's factorization --------------------------------------------------------------

// The factor as the package holds it, whatever kind it is: the ordinary factor laid out for
// streaming or a partitioned one, made of A itself or of A renumbered for locality, with the
// edge count of A's graph. One type for every kind, so that callers have one object to apply,
// inspect and store, and one byte image. Read-only once built.
class Factorization {
 public:
  Factorization() = default;
  // ordering: empty, or a permutation of 0 .. N - 1 such that row ordering[k] of A is row k of
  // the matrix `factor` was made of (InternalError otherwise). matrix_edges: the edges of A's
  // graph, or absent when unknown (a factor made elsewhere). precision: Single rounds the
  // factor's values to f32 when they fit (fits_single), and leaves them otherwise; Double leaves
  // the factor as it is.
  Factorization(StreamedFactor factor, std::optional<u64> matrix_edges, std::vector<u32> ordering = {},
                Precision precision = Precision::Double);
  Factorization(PartitionedFactor factor, std::optional<u64> matrix_edges, std::vector<u32> ordering = {},
                Precision precision = Precision::Double);

  // The kind held: exactly one of the two is not null.
  const StreamedFactor* streamed() const { return std::get_if<StreamedFactor>(&m_factor); }
  const PartitionedFactor* partitioned() const { return std::get_if<PartitionedFactor>(&m_factor); }
  std::span<const u32> ordering() const { return m_ordering; }
  std::optional<u64> matrix_edges() const { return m_matrix_edges; }

  u64 matrix_dim() const;
  // N, plus the ground vertex when some row has diagonal excess.
  u64 n() const;
  Precision precision() const;
  u64 step_count() const;
  u64 entry_count() const;
  // Bytes held by the factor's arrays and the ordering.
  u64 byte_size() const;
  // Parts (1 for the ordinary factor), levels of partitioned interfaces (0 for the ordinary
  // factor, 1 for a partitioned one whose interface is factored whole) and interface rows.
  u64 part_count() const;
  u64 levels() const;
  u64 interface_row_count() const;
  // The blocks of A: its connected components, all those that reach diagonal excess joined in
  // one (through the ground vertex), numbered by their smallest row. labels: N values, labels[i]
  // the block of row i of A; grounded()[b]: whether block b holds diagonal excess.
  void block_labels(std::span<u32> labels) const;
  std::vector<bool> grounded() const;
  // The ordinary factor's fallback records; a partitioned factor keeps none.
  std::span<const FallbackRecord> fallbacks() const;
  // The kind's indefinite(), its row in A's numbering.
  std::optional<IndefiniteFactor> indefinite() const;

  // Buffers of earlier applications, kept so that an application allocates nothing once they
  // have grown. One workspace serves one call at a time.
  struct Workspace {
    std::vector<f64> values;
    std::vector<f64> ordered;
    PartitionedWorkspace partitioned;
  };
  // z = Z rhs for k columns, N x k row-major each, on `threads` threads: every column bit for
  // bit its own application, for any thread count. rhs and out may be the same array; they
  // must not overlap otherwise. Errors come before anything is written.
  std::expected<void, ApplyError> apply(std::span<const f64> rhs, std::span<f64> out, u64 k,
                                        u32 threads, Workspace& work) const;

  // One self-describing, checked byte image for every kind (magic, version, byte order,
  // length, a checksum over every byte but its own, then the kind, the edge count, the
  // ordering and the factor's arrays: a partitioned factor level after level, at most
  // kMaxImageLevels of them, the innermost interface factor last), and its inverse, which
  // trusts nothing it reads: a truncated, damaged or foreign image is a FormatError, never a
  // crash, an uninitialised read or a different factor. serialize of a factor nested deeper
  // than kMaxImageLevels, which no factorization makes, is an InternalError.
  std::vector<unsigned char> serialize() const;
  static std::expected<Factorization, FormatError> deserialize(std::span<const unsigned char> bytes);

 private:
  // labels: N values, the block of every row of A; grounded: one flag per block.
  void blocks(std::span<u32> labels, std::vector<bool>& grounded) const;
  // The constructors' rounding to Precision::Single.
  void round_if_asked(Precision precision);

  std::variant<StreamedFactor, PartitionedFactor> m_factor;
  std::optional<u64> m_matrix_edges;
  std::vector<u32> m_ordering;
  std::vector<u32> m_position;  // the inverse of m_ordering: row i of A is row m_position[i]
};

// How a factorization is made: of A as it is, of A renumbered for locality, or partitioned.
struct FactorPlan {
  // Empty, or a permutation of the rows: row ordering[k] of A becomes row k of the matrix that
  // is factored.
  std::vector<u32> ordering;
  // Empty, or the part of every row of A (N labels, each below parts): the factor is then a
  // PartitionedFactor of these labels (of one part too). Not together with an ordering.
  std::vector<u32> part_of;
  u32 parts = 1;
  u64 repartition_rows = kRepartitionRows;  // see factorize_partitioned
  // The precision asked for (see Factorization's constructor).
  Precision precision = Precision::Double;
};

// The factorization of `csr` as `plan` says: the same checks and errors as factorize_view
// (of the matrix as given), then factorize_view of A or of A renumbered, or
// factorize_partitioned. A plan that breaks FactorPlan's contract is an InternalError.
std::expected<Factorization, MorvaneError> factorize_planned(const CsrRef& csr, const FactorConfig& config,
                                                             const FactorPlan& plan,
                                                             const FactorizeOptions& options = {});

// ---- A matrix whose rows are spread over processes -------------------------------------------
// The partitioned factor's scheme over processes instead of threads: process k holds the
// contiguous rows first_k .. first_k + count_k - 1 of the matrix (part k, the parts in row
// order) and eliminates its part alone. The interface is the partitioned factor's for these
// labels, the rows with a nonzero off-diagonal entry in a column of an earlier part: an interior
// row then touches only its own part's rows and the interface rows of later parts, so a part
// needs nothing but its own rows. One process then factors the interface matrix assembled from
// every part's share (factorize_interface). The parts' passes and the interface factor's
// application make the factor's application; with the same seed, on a matrix that is symmetric
// bit for bit and has no singular component, factor and application are factorize_partitioned's
// with these labels, bit for bit (given the parts of the interface rows, factorize_interface
// partitions a large interface again as factorize_partitioned does). (The partitioned factor removes the mean over every singular
// component, which needs the whole vector; over processes that is left to the caller, who
// knows the null space.)

// An edge of an interface matrix, a < b, weight > 0: rows of the whole matrix or interface
// indices, as the function taking it says.
struct InterfaceEdge {
  u32 a;
  u32 b;
  f64 weight;
};

// One part's rows: row_ptrs (rows + 1 values, from 0, non-decreasing, ending at the entries),
// col_indices (columns of the whole matrix, strictly increasing within a row) and values.
struct PartRowsRef {
  std::span<const u32> row_ptrs;
  std::span<const u32> col_indices;
  std::span<const f64> values;
};

// One part eliminated: what it hands to the interface, and its passes of the application.
class DecomposedPart {
 public:
  DecomposedPart() = default;
  DecomposedPart(u64 first, u64 rows, PartitionedFactor::Part part, std::vector<u32> interface_rows,
                 std::vector<f64> interface_excess, std::vector<InterfaceEdge> interface_edges,
                 std::vector<u32> touched, std::vector<InterfaceEdge> schur_edges,
                 std::vector<u32> schur_excess_rows, std::vector<f64> schur_excess);

  u64 first() const { return m_first; }
  u64 row_count() const { return m_rows; }
  // The part's interface rows (rows of the whole matrix, ascending), the diagonal excess of
  // each, and their edges to the interface rows of its own and of later parts (a < b, rows of
  // the whole matrix; an edge to an earlier part's row is that part's to list): row after row,
  // each row's in column order.
  std::span<const u32> interface_rows() const { return m_interface_rows; }
  std::span<const f64> interface_excess() const { return m_interface_excess; }
  std::span<const InterfaceEdge> interface_edges() const { return m_interface_edges; }
  // The interface rows the interior touches (its own and later parts'), ascending, and the
  // Schur complement the interior's elimination leaves on them in rows of the whole matrix:
  // edges in the order to be summed, and the weights to the ground vertex as (row, weight)
  // pairs, rows distinct.
  std::span<const u32> touched() const { return m_touched; }
  std::span<const InterfaceEdge> schur_edges() const { return m_schur_edges; }
  std::span<const u32> schur_excess_rows() const { return m_schur_excess_rows; }
  std::span<const f64> schur_excess() const { return m_schur_excess; }
  // The interior's steps, rows numbered within the part (row - first; a node of a level its
  // position among the rows it holds), slots the positions in touched().
  const PartitionedFactor::Part& part() const { return m_part; }
  u64 work_size() const { return m_part.positions(); }
  // Bytes of the steps' arrays, counted as PartitionedFactor::byte_size counts a part's.
  u64 byte_size() const;
  // The first step with a negative scale, its row numbered as part().rows numbers it (never the
  // ground); nothing when the part's operator is positive semidefinite. O(steps).
  std::optional<IndefiniteFactor> indefinite() const;

  // The forward pass. rhs: row_count() values, the part's rows of the right-hand side; work:
  // work_size() values, which backward() reads next; sent: touched().size() values, what the
  // interior adds to the right-hand side of each touched interface row. Wrong lengths are an
  // InternalError.
  void forward(std::span<const f64> rhs, std::span<f64> work, std::span<f64> sent) const;
  // The backward pass after forward() on the same work. received: touched().size() values, the
  // interface factor's result at the touched rows; out: row_count() values, of which the
  // interior rows are written (an interface row's result is the interface factor's).
  void backward(std::span<const f64> received, std::span<f64> work, std::span<f64> out) const;

 private:
  u64 m_first = 0;
  u64 m_rows = 0;
  PartitionedFactor::Part m_part;
  std::vector<u32> m_interface_rows;
  std::vector<f64> m_interface_excess;
  std::vector<InterfaceEdge> m_interface_edges;
  std::vector<u32> m_touched;
  std::vector<InterfaceEdge> m_schur_edges;
  std::vector<u32> m_schur_excess_rows;
  std::vector<f64> m_schur_excess;
};

// Part `part` of a matrix of dimension matrix_dim: its rows first .. first + rows - 1, whose
// first stored entry is entry first_entry of the whole matrix (which the error of a non-finite
// value names). The values are checked as ingestion checks them, the symmetry within the part
// only (entries between parts are the caller's to compare), and the first failure is returned;
// then the interior is eliminated with part_seed(config.seed, part)'s stream. Arrays whose
// structure breaks PartRowsRef's contract, or rows past matrix_dim, are a broken precondition
// (InternalError). O(entries log entries + the elimination's work).
std::expected<DecomposedPart, MorvaneError> decompose_part(const PartRowsRef& rows, u64 first,
                                                           u64 matrix_dim, u64 first_entry,
                                                           u32 part, const FactorConfig& config);

// The interface matrix of `parts` parts and its factor, as factorize_partitioned makes it:
// interface_rows the interface rows of every part in part order (ascending, m in all); edges in
// interface indices (a < b < m), every part's interface edges in part order, then every part's
// Schur edges in part order; excess: m values, every part's interface excess in part order, to
// which the parts' Schur excess was added in part order; interface_parts: the part of every
// interface row, with which an interface of repartition_rows rows or more is partitioned again
// as factorize_partitioned does (empty: the interface is factored whole). Edges outside the
// interface, an excess or labels of another length, or labels from `parts` on, are a broken
// precondition (InternalError).
std::expected<InterfaceFactor, MorvaneError> factorize_interface(
    std::span<const u32> interface_rows, std::vector<InterfaceEdge> edges, std::vector<f64> excess,
    u32 parts, const FactorConfig& config, const FactorizeOptions& options = {},
    std::span<const u32> interface_parts = {}, u64 repartition_rows = kRepartitionRows);

// ---- The levels of the interface over processes ------------------------------------------------
// The interface need not be factored by one process. factorize_partitioned partitions a large
// interface again: its parts paired by the edges they share (pair_counted), every pair's interior
// eliminated as a part is, leaving a smaller interface, level after level until it is small or
// one group is left, which is factored whole. Over processes every node of a level (a pair, or
// a part left alone) is eliminated by the process that holds its rows of the level's interface
// matrix; those rows are assembled from what the nodes of the level below contributed to them
// (their own edges and excess, and the Schur complements of their eliminations), in the order
// the threaded factor sums them, so that every level's node is the threaded factor's part of
// that level bit for bit. The remainder is factorize_interface's, without labels.
//
// A level's labels: level-0 part j (rows bounds[j] .. bounds[j + 1] - 1 of the whole matrix)
// belongs to node node_of[j] of the level, so every process finds the node of any row from
// `bounds` and `node_of` alone (sizes in the parts, never in the rows).

// The edges between two labels of a level, counted: p < q, edges > 0.
struct LabelPairCount {
  u32 p;
  u32 q;
  u64 edges;
};

// The labels of the next level, as pair_parts makes them from the interface's labels and edges
// (the parts in label order, each with the still unpaired part it shares the most edges with,
// the lowest label among equals; groups numbered in the order of their lowest label; labels
// without interface rows in group 0), from the counts of the edges between labels instead:
// counted sorted by (p, q), each pair once; present: `parts` flags, nonzero for the labels that
// hold interface rows. Returns the group of every label and the number of groups (at least 1).
// Counts out of order or out of range are a broken precondition (InternalError).
std::pair<std::vector<u32>, u32> pair_counted(std::span<const LabelPairCount> counted,
                                              std::span<const unsigned char> present, u32 parts);

// An edge contributed to a level's interface matrix, rows of the whole matrix a < b, weight > 0,
// with its place in the order of the threaded factor's sums: source 0 for the level's own edges
// (the upper entries between interface rows of the matrix of the level below, at most one per
// pair), source k + 1 for the Schur complement of node k of the level below, `index` its
// position in that node's list.
struct LevelEdge {
  u32 a;
  u32 b;
  f64 weight;
  u32 source;
  u64 index;
};

// A weight to the ground vertex contributed to a row of a level's interface matrix: source 0
// the row's own excess, k + 1 node k's Schur excess. One per row and source.
struct LevelExcess {
  u32 row;
  f64 weight;
  u32 source;
};

// Node `node` of a level: its rows of the level's interface matrix (rows of the whole matrix,
// ascending), assembled from every contribution to them (each edge merged per pair in the order
// (source, index), the diagonal the merged weights in column order plus the excess summed in
// source order), its interface (its rows with an entry in a row of a lower node, which
// bounds and node_of name), and its interior eliminated with part_seed(config.seed, node)'s
// stream. config.seed is the level's: part_seed(s, n) of the level below's seed s and its node
// count n, from the factorization's seed at level 0. The part's rows are the positions in
// `rows`; its interface edges are those listed by the node holding the lower label of the two
// (a row of a higher node beside one of this node's interface rows is on the interface; a row
// of a lower node may not be). Every edge must touch `rows`, every row must be this node's, and
// no contribution may come twice (InternalError otherwise). O((edges + rows) log edges + the
// elimination's work).
DecomposedPart decompose_level(std::span<const u32> rows, std::span<const LevelEdge> edges,
                               std::span<const LevelExcess> excess, std::span<const u64> bounds,
                               std::span<const u32> node_of, u32 node, const FactorConfig& config);

// ---- Solving A x = b ---------------------------------------------------------------------------

// How solve preconditions conjugate gradient: with the factor, with the inverse diagonal
// (Jacobi), or Auto: Jacobi first while its measured convergence promises to finish within a
// budget of iterations, the factor for the columns where it does not, starting from where
// Jacobi left them. The choice depends on the iterations alone, never on timing, so it is the
// same for any number of threads.
enum class Method : unsigned char { Auto = 0, Factor = 1, Jacobi = 2 };

struct SolveOptions {
  // A column has converged when its true residual ||b - A x|| <= max(rtol ||b||, atol).
  f64 rtol = 1e-8;
  f64 atol = 0.0;
  u64 maxiter = 0;   // iterations per column, both methods together; 0: 10 N
  u32 restarts = 3;  // fresh starts from x when the recurrence claims a convergence that the
                     // true residual does not confirm
  // Auto: Jacobi gives a column up once, after at least `warmup_min` iterations, its measured
  // rate of convergence (over the later half of them) predicts more than `warmup_budget`
  // iterations in all.
  u64 warmup_budget = 100;
  u64 warmup_min = 5;
  // SpMV rows, vector updates and the columns of the application are split between threads;
  // the independent blocks of a disconnected matrix are factored and applied in parallel. Every
  // reduction runs over fixed chunks in a fixed order: results do not depend on the count.
  u32 threads = 1;
  Control* control = nullptr;
  // Called after every iteration with x (N x k, row-major: the columns still iterating hold
  // their current iterate, the others their result), on the thread that runs the iteration.
  // For callers that watch every step; it slows each iteration by what it does.
  std::function<void(std::span<const f64>)> on_iteration;
  // Asked once, when the factor is about to be made (never when Jacobi finishes every column,
  // so that the work of a renumbering or a partition is spent only for a factor that is used):
  // how to make it. Unset: of A as it is. With an ordering, the factor's conjugate gradient runs
  // on A renumbered, for the locality the ordering was chosen for; x, the callback's iterate
  // and the outcome stay in A's numbering.
  std::function<FactorPlan()> plan;
};

struct ColumnOutcome {
  // ||b - b'|| / ||b||, where b' is b with its mean removed on every singular block of A: the
  // right-hand side that is solved (on those blocks A is a Laplacian, singular with the
  // constant as null space). 0 when b was consistent already; residual and history are
  // relative to ||b'||.
  f64 rhs_removed = 0.0;
  u64 iterations = 0;         // all iterations, the Jacobi ones of Auto included
  u64 warmup_iterations = 0;  // Auto: Jacobi iterations before the factor took over
  bool converged = false;
  Method finished_by = Method::Factor;  // Factor or Jacobi
  f64 residual = 0.0;                   // ||b - A x|| / ||b|| at the end (0 for b = 0)
  // ||r|| / ||b|| of the recurrence: at the start, then after every iteration (of both methods
  // under Auto, Jacobi's first).
  std::vector<f64> history;
};

struct SolveOutcome {
  std::optional<Factorization> factor;  // absent when Jacobi finished every column
  FactorStats stats;
  // The blocks the ingestion found: labels[i] is the block of row i, blocks numbered by their
  // smallest row; grounded[b] tells whether block b holds diagonal excess (the others are
  // singular, and x has zero mean on each of them).
  std::vector<u32> labels;
  std::vector<bool> grounded;
  std::vector<ColumnOutcome> columns;
  // Set when the factor came out indefinite: no column was iterated with it (those handed to
  // it are left unconverged where they stood).
  std::optional<IndefiniteFactor> indefinite;
  f64 factor_seconds = 0.0;  // wall time of the factorization
  f64 solve_seconds = 0.0;   // wall time of the rest
};

// Solves A X = B for the k columns of B by preconditioned conjugate gradient. csr views arrays
// the caller owns and keeps unchanged during the call, checked by CsrRef::create; A must be an
// SDDM or Laplacian matrix (ingestion proves it, and its errors are returned) whose singular
// components B is consistent on. b: N x k, row-major; x: N x k, row-major, the initial guess
// on entry and the solution on return. Columns run in lockstep: one SpMV and one application
// of the preconditioner per iteration for all columns still iterating, each column with its
// own scalars, so that every column comes out bit for bit as if it were solved alone.
std::expected<SolveOutcome, MorvaneError> solve(const CsrRef& csr, const FactorConfig& config,
                                                std::span<const f64> b, std::span<f64> x, u64 k,
                                                Method method, const SolveOptions& options);

}  // namespace morvane
