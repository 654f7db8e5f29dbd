#include "morvane/morvane.hpp"

#include <algorithm>

#include "dense/exact_cholesky.hpp"
#include "factor/step_sums.hpp"
#include "support/check.hpp"

namespace morvane {

using namespace detail;

namespace {

// Mean of x, summed in index order from 0.0 and divided by the length.
f64 mean(std::span<const f64> x) {
  f64 sum = 0.0;
  for (const f64 v : x) {
    sum = sum + v;
  }
  return sum / static_cast<f64>(x.size());
}

void subtract(std::span<f64> x, f64 c) {
  for (f64& v : x) {
    v = v - c;
  }
}

// Solves L Lᵀ y = x[0 .. m) in place, m = x.size() - 1, then grounds x[m] = 0.
//   lower: packed L of order m, at least m(m+1)/2 values, positive diagonal.
// Forward substitution reads L row by row, backward substitution column by column; neither
// needs a temporary. Cost m² multiply-adds.
void apply_dense(const DenseBlock& dense, std::span<f64> x) {
  const u64 m = x.size() - 1;
  const std::optional<u64> need = exact::packed_length(x.size());
  if (!need || dense.lower.size() < *need) internal_error("packed factor shorter than its order");
  const f64* const lower = dense.lower.data();
  for (u64 j = 0; j < m; ++j) {
    const f64* const row = lower + j * (j + 1) / 2;
    f64 s = x[j];
    for (u64 k = 0; k < j; ++k) {
      s = s - row[k] * x[k];
    }
    x[j] = s / row[j];
  }
  for (u64 t = m; t-- > 0;) {
    f64 s = x[t];
    // L(r, t) for r = t+1, t+2, ...: consecutive rows start r+1 values apart.
    u64 at = (t + 1) * (t + 2) / 2 + t;
    for (u64 r = t + 1; r < m; ++r) {
      s = s - lower[at] * x[r];
      at += r + 1;
    }
    x[t] = s / lower[t * (t + 1) / 2 + t];
  }
  x[m] = 0.0;
}

// Applies Gᵀ P D G in place: G the steps in elimination order, D their scales, P the
// zeroing of the root. The forward pass checks every pivot, range and target, so the
// backward pass, which walks the same steps, indexes without checking again.
void apply_approximate(const ApproximateBlock& block, std::span<f64> x) {
  const EliminationSequence& seq = block.sequence;
  const std::span<const StepRecord> steps = seq.steps;
  const u32* const targets = seq.targets.data();
  const f64* const fractions = seq.fractions.data();
  const u64 dim = x.size();
  const u64 entries = std::min(seq.targets.size(), seq.fractions.size());

  u64 start = 0;
  for (const StepRecord& step : steps) {
    const u64 end = step.end;
    if (end < start || end > entries) {
      internal_error("step entry range runs backwards or past its arrays");
    }
    check_index(step.pivot, dim, "step pivot outside its block");
    const f64 y = x[step.pivot];
    if (end - start == 1) {
      check_index(targets[start], dim, "step target outside its block");
      // A single entry carries the whole value: its fraction is 1 and is not read.
      x[targets[start]] = y + x[targets[start]];
    } else {
      for (u64 i = start; i < end; ++i) {
        check_index(targets[i], dim, "step target outside its block");
        x[targets[i]] = x[targets[i]] + y * fractions[i];
      }
    }
    x[step.pivot] = step.scale * y;
    start = end;
  }

  check_index(block.root, dim, "root outside its block");
  x[block.root] = 0.0;

  for (u64 k = steps.size(); k-- > 0;) {
    const u64 first = k == 0 ? 0 : steps[k - 1].end;
    const u32 v = steps[k].pivot;
    x[v] = gathered_pivot(targets, fractions, x.data(), first, steps[k].end, x[v]);
  }
}

}  // namespace

void Block::solve_canonical(std::span<f64> x) const {
  if (dim == 0) internal_error("a block has at least one vertex");
  if (x.size() != dim) internal_error("block stretch differs from the block's dimension");
  const u64 last = dim - 1;

  // The right-hand side must lie in the range of the block's Laplacian: mean removed, or the
  // ground vertex's entry set so that the stretch sums to zero.
  if (singular) {
    subtract(x, mean(x));
  } else {
    f64 sum = 0.0;
    for (u64 i = 0; i < last; ++i) {
      sum = sum + x[i];
    }
    x[last] = -sum;
  }

  if (const auto* dense = std::get_if<DenseBlock>(&kind)) {
    apply_dense(*dense, x);
  } else {
    apply_approximate(std::get<ApproximateBlock>(kind), x);
  }

  // Relative to the last local vertex: the ground vertex for a block that holds it.
  subtract(x, x[last]);
  if (singular) subtract(x, mean(x));
}

}  // namespace morvane
