// One factored block: an approximate elimination sequence with its root, or a packed dense
// Cholesky factor of the block with its last local vertex grounded.
#pragma once

#include <span>
#include <variant>
#include <vector>

#include "error.hpp"
#include "types.hpp"

namespace morvane {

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

  // Applies the block's approximate inverse in place to its stretch x[dim], in the block's
  // local numbering.
  void solve_canonical(std::span<f64> x) const;
};

// Why a block routed to dense Cholesky was eliminated approximately after all.
namespace fallback {
struct InvalidPivot {
  UnusablePivot pivot;  // vertex is the working index of the failing pivot
  bool operator==(const InvalidPivot&) const = default;
};
struct WillNotFit {
  u64 dim;  // number of variables (block dim - 1) whose dense factor could not be allocated
  bool operator==(const WillNotFit&) const = default;
};
}  // namespace fallback

using FallbackRecord = std::variant<fallback::InvalidPivot, fallback::WillNotFit>;

// "{dim} variables do not fit in memory" or "vertex {vertex}: {failure}".
std::string to_message(const FallbackRecord& record);

}  // namespace morvane
