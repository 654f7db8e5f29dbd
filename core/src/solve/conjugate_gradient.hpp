// Preconditioned conjugate gradient for several right-hand sides in lockstep: every iteration
// makes one product with A and one application of the preconditioner for all the columns
// still iterating, each column with its own scalars; a column that converges, runs out of
// iterations or is given up leaves the block. Every operation of a column is the one it would
// see solved alone, and every reduction runs over fixed chunks of rows summed in chunk order,
// so results depend neither on the other columns nor on the number of threads.
#pragma once

#include <span>
#include <vector>

#include "morvane/morvane.hpp"
#include "support/worker_pool.hpp"

namespace morvane::detail {

// Rows per chunk of the reductions and of the work handed to threads.
inline constexpr u64 kChunkRows = 8192;

// The preconditioner: the factor when given, else the partitioned factor when given,
// otherwise the inverse diagonal.
struct Preconditioning {
  const StreamedFactor* factor = nullptr;
  std::span<const f64> inverse_diagonal;
  const PartitionedFactor* partitioned = nullptr;
};

struct CgSettings {
  f64 rtol = 1e-8;
  f64 atol = 0.0;
  u64 maxiter = 0;  // per column, counting the iterations it brings along in ColumnOutcome
  u32 restarts = 3;
  // A column stops, given up, once after at least give_up_min of its own iterations here its
  // measured rate (over the later half of them) predicts more than give_up_after in all; 0:
  // never.
  u64 give_up_after = 0;
  u64 give_up_min = 5;
  Method method = Method::Factor;  // what finished_by says for a column that converges
  const std::function<void(std::span<const f64>)>* on_iteration = nullptr;
};

// 1 / diag(A) per row, 1 where the diagonal (the stored diagonal entries, summed in order) is
// not positive, so that the preconditioner stays defined.
std::vector<f64> inverse_diagonal(const CsrRef& a);

// y[i, :] = sum of values[p] x[col_p, :] over the stored entries of row i, in stored order from
// 0.0, for every row, k values per row; rows split between the pool's threads.
void csr_product(const CsrRef& a, const f64* x, f64* y, u64 k, WorkerPool& pool);

// Runs conjugate gradient on the columns `which` of b and x (N x k, row-major), x holding each
// column's starting point; outcomes (k of them, one per column) are continued for those
// columns: their iterations and history go on from what they hold. Returns when every one of
// them has stopped.
void conjugate_gradient(const CsrRef& a, const Preconditioning& m, std::span<const f64> b,
                        std::span<f64> x, u64 k, std::span<const u64> which,
                        std::span<ColumnOutcome> outcomes, const CgSettings& settings,
                        WorkerPool& pool, Control* control);

}  // namespace morvane::detail
