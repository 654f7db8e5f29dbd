#include "solve/conjugate_gradient.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "operator/stream_apply.hpp"
#include "partitioned/partitioned_factor.hpp"
#include "support/check.hpp"
#include "support/huge_pages.hpp"

namespace morvane::detail {
namespace {

u64 chunks_of(u64 rows) {
  return (rows + kChunkRows - 1) / kChunkRows;
}

// Runs body(first, end) on every chunk of rows, chunks spread over the pool.
template <class Body>
void for_chunks(WorkerPool& pool, u64 rows, Body&& body) {
  pool.run(chunks_of(rows), [&](u64 c, u32) {
    body(c * kChunkRows, std::min(rows, (c + 1) * kChunkRows));
  });
}

// totals[j] = sum over rows i of term(i, j), for j < width: each chunk of rows summed in row
// order from 0.0 into partial[chunk][j], then the chunks summed in chunk order from 0.0. The
// grouping depends on the number of rows only, never on the threads.
template <class Term>
void column_sums(WorkerPool& pool, u64 rows, u64 width, std::vector<f64>& partial,
                 std::vector<f64>& totals, Term&& term) {
  const u64 chunks = chunks_of(rows);
  partial.assign(chunks * width, 0.0);
  pool.run(chunks, [&](u64 c, u32) {
    f64* s = partial.data() + c * width;
    const u64 end = std::min(rows, (c + 1) * kChunkRows);
    if (width == 1) {
      f64 sum = 0.0;
      for (u64 i = c * kChunkRows; i < end; ++i)
        sum = sum + term(i, 0);
      s[0] = sum;
      return;
    }
    for (u64 i = c * kChunkRows; i < end; ++i) {
      for (u64 j = 0; j < width; ++j)
        s[j] = s[j] + term(i, j);
    }
  });
  totals.assign(width, 0.0);
  for (u64 c = 0; c < chunks; ++c) {
    for (u64 j = 0; j < width; ++j)
      totals[j] = totals[j] + partial[c * width + j];
  }
}

// The iteration state of one column.
struct Column {
  u64 index;  // the column of b and x, and of the outcomes
  f64 norm_b;
  f64 target;
  f64 rz = 0.0;
  f64 start_residual = 0.0;  // ||r|| when this run began, for the measured rate
  u64 iterations_here = 0;   // iterations of this run
  u32 restarts_left;
  bool restart = false;  // p starts afresh from z after the next application
};

// Applies the preconditioner to the `width` columns of r (N x width, row-major) into z: the
// factor split between the threads (apply_in_parallel), the inverse diagonal by rows.
class Application {
 public:
  Application(const Preconditioning& m, u64 rows, WorkerPool& pool)
      : m_m(m), m_rows(rows), m_pool(pool) {}

  void apply(const f64* r, f64* z, u64 width) {
    if (m_m.factor != nullptr) {
      apply_in_parallel(*m_m.factor, {r, m_rows, z, width, 0, width}, m_pool, m_work);
      return;
    }
    if (m_m.partitioned != nullptr) {
      // The parts share the threads, group of columns after group.
      apply_partitioned(*m_m.partitioned, {r, m_rows, z, width, 0, width}, m_pool, m_partitioned);
      return;
    }
    const f64* inv = m_m.inverse_diagonal.data();
    for_chunks(m_pool, m_rows, [&](u64 first, u64 end) {
      for (u64 i = first; i < end; ++i) {
        for (u64 j = 0; j < width; ++j)
          z[i * width + j] = inv[i] * r[i * width + j];
      }
    });
  }

 private:
  const Preconditioning& m_m;
  u64 m_rows;
  WorkerPool& m_pool;
  std::vector<std::vector<f64>> m_work;
  PartitionedWorkspace m_partitioned;
};

}  // namespace

std::vector<f64> inverse_diagonal(const CsrRef& a) {
  std::vector<f64> inv(a.n, 1.0);
  for (u32 i = 0; i < a.n; ++i) {
    f64 d = 0.0;
    for (u32 p = a.row_begin(i); p < a.row_end(i); ++p) {
      if (a.col_indices[p] == i) d = d + a.values[p];
    }
    if (d > 0.0) inv[i] = 1.0 / d;
  }
  return inv;
}

void csr_product(const CsrRef& a, const f64* x, f64* y, u64 k, WorkerPool& pool) {
  const u32* rows = a.row_ptrs.data();
  const u32* cols = a.col_indices.data();
  const f64* values = a.values.data();
  for_chunks(pool, a.n, [rows, cols, values, x, y, k](u64 first, u64 end) {
    if (k == 1) {
      u64 p = rows[first];
      for (u64 i = first; i < end; ++i) {
        const u64 row_end = rows[i + 1];
        f64 s = 0.0;
        for (; p < row_end; ++p)
          s = s + values[p] * x[cols[p]];
        y[i] = s;
      }
      return;
    }
    for (u64 i = first; i < end; ++i) {
      f64* yi = y + i * k;
      for (u64 j = 0; j < k; ++j)
        yi[j] = 0.0;
      for (u64 p = rows[i]; p < rows[i + 1]; ++p) {
        const f64 v = values[p];
        const f64* xr = x + u64{cols[p]} * k;
        for (u64 j = 0; j < k; ++j)
          yi[j] = yi[j] + v * xr[j];
      }
    }
  });
}

void conjugate_gradient(const CsrRef& a, const Preconditioning& m, std::span<const f64> b,
                        std::span<f64> x, u64 k, std::span<const u64> which,
                        std::span<ColumnOutcome> outcomes, const CgSettings& settings,
                        WorkerPool& pool, Control* control) {
  const u64 N = a.n;
  if (b.size() != N * k || x.size() != N * k || outcomes.size() != k) {
    internal_error("conjugate gradient arrays differ from their shape");
  }
  const u64 maxiter = settings.maxiter == 0 ? 10 * std::max<u64>(N, 1) : settings.maxiter;
  std::vector<f64> partial, totals;

  std::vector<Column> cols;
  for (u64 s = 0; s < which.size(); ++s) {
    check_index(which[s], k, "column outside the right-hand sides");
    cols.push_back(Column{which[s], 0.0, 0.0, 0.0, 0.0, 0, settings.restarts, false});
  }
  u64 w = cols.size();
  column_sums(pool, N, w, partial, totals, [&](u64 i, u64 j) {
    const f64 v = b[i * k + cols[j].index];
    return v * v;
  });
  for (u64 j = 0; j < w; ++j) {
    cols[j].norm_b = std::sqrt(totals[j]);
    cols[j].target = std::max(settings.rtol * cols[j].norm_b, settings.atol);
  }

  // Work arrays of the iterating columns, N rows of w values each.
  // The product with A reads p at scattered rows: on huge pages those reads rarely miss the TLB.
  std::vector<f64> r = huge_filled(N * w, 0.0), p = huge_filled(N * w, 0.0);
  std::vector<f64> z = huge_filled(N * w, 0.0), q = huge_filled(N * w, 0.0);
  Application application(m, N, pool);

  // Keeps the columns for which keep(j) holds, in order, in the state and the work arrays r
  // and p; z and q are recomputed before they are read again.
  const auto compact = [&](const std::vector<bool>& stays) {
    std::vector<u64> kept;
    for (u64 j = 0; j < w; ++j) {
      if (stays[j]) kept.push_back(j);
    }
    if (kept.size() == w) return;
    const u64 nw = kept.size();
    std::vector<f64> nr = huge_filled(N * nw, 0.0), np = huge_filled(N * nw, 0.0);
    for_chunks(pool, N, [&](u64 first, u64 end) {
      for (u64 i = first; i < end; ++i) {
        for (u64 t = 0; t < nw; ++t) {
          nr[i * nw + t] = r[i * w + kept[t]];
          np[i * nw + t] = p[i * w + kept[t]];
        }
      }
    });
    std::vector<Column> ncols;
    for (const u64 j : kept)
      ncols.push_back(cols[j]);
    cols = std::move(ncols);
    r = std::move(nr);
    p = std::move(np);
    z.resize(N * nw);
    q.resize(N * nw);
    w = nw;
  };

  // The true residual b - A x of the listed columns, into out (N x count).
  const auto true_residual = [&](const std::vector<u64>& list, std::vector<f64>& out) {
    const u64 c = list.size();
    std::vector<f64> xs = huge_filled(N * c, 0.0);
    out.resize(N * c);
    for_chunks(pool, N, [&](u64 first, u64 end) {
      for (u64 i = first; i < end; ++i) {
        for (u64 t = 0; t < c; ++t)
          xs[i * c + t] = x[i * k + cols[list[t]].index];
      }
    });
    csr_product(a, xs.data(), out.data(), c, pool);
    for_chunks(pool, N, [&](u64 first, u64 end) {
      for (u64 i = first; i < end; ++i) {
        for (u64 t = 0; t < c; ++t)
          out[i * c + t] = b[i * k + cols[list[t]].index] - out[i * c + t];
      }
    });
  };

  const auto record = [&](Column& c, f64 norm_r) {
    ColumnOutcome& o = outcomes[c.index];
    o.history.push_back(c.norm_b > 0.0 ? norm_r / c.norm_b : 0.0);
  };

  // Start: b = 0 needs nothing (x = 0); otherwise r = b - A x.
  {
    std::vector<bool> stays(w, true);
    for (u64 j = 0; j < w; ++j) {
      if (cols[j].norm_b > 0.0) continue;
      for (u64 i = 0; i < N; ++i)
        x[i * k + cols[j].index] = 0.0;
      outcomes[cols[j].index].converged = true;
      outcomes[cols[j].index].finished_by = settings.method;
      record(cols[j], 0.0);
      stays[j] = false;
    }
    compact(stays);
    std::vector<u64> all(w);
    for (u64 j = 0; j < w; ++j)
      all[j] = j;
    std::vector<f64> t;
    true_residual(all, t);
    r = std::move(t);
    column_sums(pool, N, w, partial, totals, [&](u64 i, u64 j) { return r[i * w + j] * r[i * w + j]; });
    stays.assign(w, true);
    for (u64 j = 0; j < w; ++j) {
      const f64 norm = std::sqrt(totals[j]);
      cols[j].start_residual = norm;
      // A column that an earlier run brings along has its history started already.
      if (outcomes[cols[j].index].history.empty()) record(cols[j], norm);
      if (norm <= cols[j].target) {
        outcomes[cols[j].index].converged = true;
        outcomes[cols[j].index].finished_by = settings.method;
        stays[j] = false;
      }
    }
    compact(stays);
    for (Column& c : cols)
      c.restart = true;
  }

  // Per-iteration scratch of at most w entries, reused so that an iteration allocates nothing.
  std::vector<f64> alpha, rz_new, beta;
  std::vector<char> fresh;
  std::vector<bool> stays;
  std::vector<u64> moving, at, claims;
  while (w > 0) {
    // Direction: p = z (at the start and after a restart) or z + beta p.
    application.apply(r.data(), z.data(), w);
    column_sums(pool, N, w, partial, rz_new, [&](u64 i, u64 j) { return r[i * w + j] * z[i * w + j]; });
    beta.assign(w, 0.0);
    fresh.assign(w, 0);
    bool any_fresh = false;
    for (u64 j = 0; j < w; ++j) {
      fresh[j] = cols[j].restart ? 1 : 0;
      any_fresh = any_fresh || cols[j].restart;
      beta[j] = cols[j].restart ? 0.0 : rz_new[j] / cols[j].rz;
      cols[j].rz = rz_new[j];
    }
    for_chunks(pool, N, [&](u64 first, u64 end) {
      if (!any_fresh) {
        for (u64 i = first; i < end; ++i) {
          for (u64 j = 0; j < w; ++j)
            p[i * w + j] = z[i * w + j] + beta[j] * p[i * w + j];
        }
        return;
      }
      for (u64 i = first; i < end; ++i) {
        for (u64 j = 0; j < w; ++j)
          p[i * w + j] = fresh[j] != 0 ? z[i * w + j] : z[i * w + j] + beta[j] * p[i * w + j];
      }
    });
    for (Column& c : cols)
      c.restart = false;

    if (control != nullptr && control->cancel.load(std::memory_order_relaxed)) throw Cancelled();

    // Step: alpha = rz / p.Ap, x += alpha p, r -= alpha A p.
    csr_product(a, p.data(), q.data(), w, pool);
    column_sums(pool, N, w, partial, totals, [&](u64 i, u64 j) { return p[i * w + j] * q[i * w + j]; });
    alpha.assign(w, 0.0);
    stays.assign(w, true);
    for (u64 j = 0; j < w; ++j) {
      alpha[j] = cols[j].rz / totals[j];
      // A direction without curvature, a preconditioner that is not positive on the residual
      // (r.z <= 0: an indefinite one would send x away from the solution), or a step that is
      // not a number ends the column: the iteration cannot go on from it.
      if (!(totals[j] > 0.0) || !(cols[j].rz > 0.0) || !std::isfinite(alpha[j])) {
        alpha[j] = 0.0;
        stays[j] = false;
      }
    }
    // Columns without a step keep x and r as they are, bit for bit.
    moving.clear();
    at.clear();
    for (u64 j = 0; j < w; ++j) {
      if (!stays[j]) continue;
      moving.push_back(j);
      at.push_back(cols[j].index);
    }
    for_chunks(pool, N, [&](u64 first, u64 end) {
      if (k == 1 && moving.size() == 1) {
        const f64 a1 = alpha[0];
        for (u64 i = first; i < end; ++i) {
          x[i] = x[i] + a1 * p[i];
          r[i] = r[i] - a1 * q[i];
        }
        return;
      }
      for (u64 i = first; i < end; ++i) {
        for (u64 t = 0; t < moving.size(); ++t) {
          const u64 j = moving[t];
          f64& xi = x[i * k + at[t]];
          xi = xi + alpha[j] * p[i * w + j];
          r[i * w + j] = r[i * w + j] - alpha[j] * q[i * w + j];
        }
      }
    });
    column_sums(pool, N, w, partial, totals, [&](u64 i, u64 j) { return r[i * w + j] * r[i * w + j]; });

    claims.clear();
    f64 largest = 0.0;
    for (u64 j = 0; j < w; ++j) {
      if (!stays[j]) continue;
      Column& c = cols[j];
      const f64 norm = std::sqrt(totals[j]);
      ++outcomes[c.index].iterations;
      ++c.iterations_here;
      record(c, norm);
      largest = std::max(largest, c.norm_b > 0.0 ? norm / c.norm_b : 0.0);
      if (norm <= c.target) {
        claims.push_back(j);
        continue;
      }
      if (outcomes[c.index].iterations >= maxiter) {
        stays[j] = false;
        continue;
      }
      if (settings.give_up_after != 0 && c.iterations_here >= settings.give_up_min) {
        // The measured rate: the geometric mean of the reductions over the later half of this
        // run. Conjugate gradient's first iterations remove the error's rough components fast,
        // and a mean from the start promised a grid's Jacobi iterations a finish they never
        // made (25 iterations spent on the 3-D grid before giving up); the later half shows the
        // rate that lasts, and on expanders, whose rate is steady, the same one.
        const std::vector<f64>& history = outcomes[c.index].history;
        const u64 half = (c.iterations_here + 1) / 2;
        const f64 earlier = history[history.size() - 1 - half];
        const f64 rate = c.norm_b > 0.0 && earlier > 0.0
                             ? std::pow(norm / (earlier * c.norm_b), 1.0 / static_cast<f64>(half))
                             : std::pow(norm / c.start_residual, 1.0 / static_cast<f64>(c.iterations_here));
        const f64 more = rate < 1.0 ? std::log(c.target / norm) / std::log(rate)
                                    : std::numeric_limits<f64>::infinity();
        if (!(static_cast<f64>(c.iterations_here) + more <= static_cast<f64>(settings.give_up_after))) {
          stays[j] = false;
        }
      }
    }
    if (control != nullptr) {
      control->iterations.fetch_add(1, std::memory_order_relaxed);
      control->residual.store(largest, std::memory_order_relaxed);
    }
    if (settings.on_iteration != nullptr && *settings.on_iteration) (*settings.on_iteration)(x);

    // The recurrence's residual drifts from b - A x by rounding: a claimed convergence holds
    // only when the true residual confirms it; otherwise the column starts afresh from x.
    if (!claims.empty()) {
      std::vector<f64> t;
      true_residual(claims, t);
      column_sums(pool, N, claims.size(), partial, totals,
                  [&](u64 i, u64 j) { return t[i * claims.size() + j] * t[i * claims.size() + j]; });
      for (u64 s = 0; s < claims.size(); ++s) {
        Column& c = cols[claims[s]];
        if (std::sqrt(totals[s]) <= c.target) {
          outcomes[c.index].converged = true;
          outcomes[c.index].finished_by = settings.method;
          stays[claims[s]] = false;
        } else if (c.restarts_left > 0 && outcomes[c.index].iterations < maxiter) {
          --c.restarts_left;
          c.restart = true;
          for (u64 i = 0; i < N; ++i)
            r[i * w + claims[s]] = t[i * claims.size() + s];
        } else {
          stays[claims[s]] = false;
        }
      }
    }
    compact(stays);
  }
}

}  // namespace morvane::detail
