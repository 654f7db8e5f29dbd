// The application of a StreamedFactor, one column or a group of W columns at a time. Every
// operation is the one Block::solve_canonical performs, in the same order, on values that sit
// at other addresses: the approximate blocks are read in stream order (step k pivots at
// position k), so the permutation to it is applied while the right-hand side is gathered and
// undone while the result is scattered. With W columns each row holds the W values of one
// vertex side by side and every scalar operation becomes W independent ones, one per column,
// which is why each column comes out bit for bit as its own single application.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "operator/stream_apply.hpp"
#include "operator/step_kernels.hpp"

#include "support/check.hpp"
#include "support/prefetch.hpp"
#include "support/vector_isa.hpp"

namespace morvane {

using namespace detail;

namespace {

// Steps ahead whose target rows are requested before they are needed: with several columns a
// block's rows span more than the caches, so asking ahead pays (see forward_steps). One
// column's vector mostly stays cached, and there the requests cost more than they save.
template <u64 W>
inline constexpr u64 kPrefetchSteps = W == 1 ? 0 : 12;

// Gᵀ P D G of one approximate block on its stretch x (stream order, W values per row):
// the forward pass, the zeroing of the root (the last position) and the backward pass.
template <u64 W, class V>
void apply_approximate(const StepArrays<u32, V>& steps, f64* x) {
  forward_steps<W, kPrefetchSteps<W>>(steps, x);
  store<W>(row<W>(x, steps.steps), splat<W>(0.0));
  backward_steps<W, kPrefetchSteps<W>>(steps, x);
}

// Solves L Lᵀ y = x[0 .. m) in place per column, m = dim - 1, then grounds row m. Rows in
// local order, W values each.
template <u64 W>
void apply_dense(const f64* lower, u64 dim, f64* x) {
  const u64 m = dim - 1;
  for (u64 j = 0; j < m; ++j) {
    const f64* l = lower + j * (j + 1) / 2;
    Row<W> s = load<W>(row<W>(x, j));
    for (u64 k = 0; k < j; ++k)
      s = s - l[k] * load<W>(row<W>(x, k));
    store<W>(row<W>(x, j), s / l[j]);
  }
  for (u64 t = m; t-- > 0;) {
    Row<W> s = load<W>(row<W>(x, t));
    u64 at = (t + 1) * (t + 2) / 2 + t;
    for (u64 r = t + 1; r < m; ++r) {
      s = s - lower[at] * load<W>(row<W>(x, r));
      at += r + 1;
    }
    store<W>(row<W>(x, t), s / lower[t * (t + 1) / 2 + t]);
  }
  store<W>(row<W>(x, m), splat<W>(0.0));
}

// The rows of k row-major right-hand sides (k > 0), checked against the factor's dimension as
// both blocked applications check them: at most N rows given, room for N in `out`.
std::expected<u64, ApplyError> block_rows(std::span<const f64> rhs, std::span<f64> out, u64 k,
                                          u64 matrix_dim) {
  if (rhs.size() % k != 0) internal_error("right-hand sides are not whole rows");
  const u64 rows = rhs.size() / k;
  if (rows > matrix_dim) return std::unexpected(apply_error::RhsTooLong{rows, matrix_dim});
  if (out.size() / k < matrix_dim) {
    return std::unexpected(apply_error::WorkTooSmall{out.size() / k, matrix_dim});
  }
  return rows;
}

// Where the input and output columns of one group live: row w of the caller's arrays holds
// its values at w * stride + first, the group's W columns side by side.
struct Columns {
  const f64* rhs;
  u64 rows;  // rows of rhs given; rows up to N beyond them count as zeros
  f64* out;
  u64 stride;
  u64 first;
};

}  // namespace

// The application itself, with access to the layout's arrays.
struct StreamedFactorAccess {
  // One group of W columns through every block: gather into stream order with the block's
  // preparation (mean removed, or the ground entry set so that the stretch sums to zero),
  // the block's factor, and the normalisation (relative to the last local vertex, then the
  // mean removed on a singular block) while scattering back. Every sum runs in the block's
  // local order, which is its order in block order. work: n rows of W values.
  template <u64 W>
  static void apply_group(const StreamedFactor& f, const Columns& io, f64* work, u64 first_block,
                          u64 end_block) {
    const u64 matrix_dim = f.m_matrix_dim;
    const auto working = [&](u64 c) -> u64 { return f.m_permuted ? f.m_working_of[c] : c; };
    // The input row of working index w; rows past those given count as zeros.
    const auto input = [&](u64 w) -> Row<W> {
      return w < io.rows ? load<W>(io.rhs + w * io.stride + io.first) : splat<W>(0.0);
    };
    const auto output = [&](u64 w) -> f64* { return io.out + w * io.stride + io.first; };
    for (u64 b = first_block; b < end_block; ++b) {
      const StreamedFactor::BlockSpan& span = f.m_blocks[b];
      const u64 d = span.dim;
      const u64 o = span.offset;
      const u32* stream = f.m_stream_of.data() + o;
      f64* x = work + o * W;
      const f64 size = static_cast<f64>(d);

      Row<W> sum = splat<W>(0.0);
      if (span.singular) {
        for (u64 l = 0; l < d; ++l) {
          const Row<W> v = input(working(o + l));
          sum = sum + v;
          store<W>(row<W>(work, stream[l]), v);
        }
        const Row<W> mean = sum / size;
        for (u64 p = 0; p < d; ++p)
          store<W>(row<W>(x, p), load<W>(row<W>(x, p)) - mean);
      } else {
        for (u64 l = 0; l + 1 < d; ++l) {
          if constexpr (kPrefetchRows<W> > 0) {
            if (l + kPrefetchRows<W> < d) prefetch_for_write(row<W>(work, stream[l + kPrefetchRows<W>]));
          }
          const Row<W> v = input(working(o + l));
          sum = sum + v;
          store<W>(row<W>(work, stream[l]), v);
        }
        store<W>(row<W>(work, stream[d - 1]), -sum);
      }

      if (span.dense) {
        apply_dense<W>(f.m_lowers.data() + span.first_lower, d, x);
      } else if (f.m_precision == Precision::Single) {
        apply_approximate<W>(StepArrays<u32, f32>{f.m_single_scales.data() + span.first_step,
                                                  f.m_ends.data() + span.first_step,
                                                  f.m_targets.data() + span.first_entry,
                                                  f.m_single_fractions.data() + span.first_entry, d - 1},
                             x);
      } else {
        apply_approximate<W>(StepArrays<u32, f64>{f.m_scales.data() + span.first_step,
                                                  f.m_ends.data() + span.first_step,
                                                  f.m_targets.data() + span.first_entry,
                                                  f.m_fractions.data() + span.first_entry, d - 1},
                             x);
      }

      const Row<W> last = load<W>(row<W>(work, stream[d - 1]));
      if (!span.singular) {
        for (u64 l = 0; l < d; ++l) {
          if constexpr (kPrefetchRows<W> > 0) {
            if (l + kPrefetchRows<W> < d) prefetch(row<W>(work, stream[l + kPrefetchRows<W>]));
          }
          const u64 w = working(o + l);
          if (w >= matrix_dim) continue;  // the ground vertex: no row of the result
          store<W>(output(w), load<W>(row<W>(work, stream[l])) - last);
        }
        continue;
      }
      sum = splat<W>(0.0);
      for (u64 l = 0; l < d; ++l) {
        f64* r = row<W>(work, stream[l]);
        const Row<W> v = load<W>(r) - last;
        store<W>(r, v);
        sum = sum + v;
      }
      const Row<W> mean = sum / size;
      for (u64 l = 0; l < d; ++l)
        store<W>(output(working(o + l)), load<W>(row<W>(work, stream[l])) - mean);
    }
  }
};

std::expected<void, ApplyError> StreamedFactor::apply(std::span<const f64> rhs, std::span<f64> out,
                                                      std::span<f64> work) const {
  if (rhs.size() > m_matrix_dim) {
    return std::unexpected(apply_error::RhsTooLong{rhs.size(), m_matrix_dim});
  }
  if (out.size() < m_matrix_dim) {
    return std::unexpected(apply_error::WorkTooSmall{out.size(), m_matrix_dim});
  }
  if (work.size() < m_n) return std::unexpected(apply_error::WorkTooSmall{work.size(), m_n});
  StreamedFactorAccess::apply_group<1>(*this, Columns{rhs.data(), rhs.size(), out.data(), 1, 0},
                                       work.data(), 0, m_blocks.size());
  return {};
}

u64 StreamedFactor::work_values(u64 k) const {
  const u64 width = std::min(std::max<u64>(k, 1), kBlockWidth);
  // A group of several columns starts its rows on a cache line: its rows then take one line
  // each instead of straddling two.
  return m_n * width + (width > 1 ? kLineValues : 0);
}

std::expected<void, ApplyError> StreamedFactor::apply_block(std::span<const f64> rhs,
                                                            std::span<f64> out, u64 k,
                                                            std::span<f64> work) const {
  if (k == 0) return {};
  const auto rows = block_rows(rhs, out, k, m_matrix_dim);
  if (!rows) return std::unexpected(rows.error());
  if (work.size() < work_values(k)) {
    return std::unexpected(apply_error::WorkTooSmall{work.size(), work_values(k)});
  }
  detail::apply_columns(*this, {rhs.data(), *rows, out.data(), k, 0, k}, work.data(), 0,
                        m_blocks.size());
  return {};
}

namespace detail {

f64* line_aligned(f64* work) {
  const auto address = reinterpret_cast<std::uintptr_t>(work);
  const std::uintptr_t line = sizeof(f64) * StreamedFactor::kLineValues;
  return work + ((line - address % line) % line) / sizeof(f64);
}

void apply_columns(const StreamedFactor& f, const ColumnRange& io, f64* work, u64 first_block,
                   u64 end_block) {
  f64* rows_start = std::min(io.count, StreamedFactor::kBlockWidth) > 1 ? line_aligned(work) : work;
  // Groups of kBlockWidth columns, then what remains in groups of 4, 2 and 1.
  u64 first = io.first;
  const u64 end = io.first + io.count;
  const auto groups = [&]<u64 W>() {
    for (; end - first >= W; first += W) {
      // The whole group, its gathering and scattering as well as its passes, compiled for the
      // widest vectors.
      const Columns columns{io.rhs, io.rows, io.out, io.stride, first};
      with_widest_vectors<W>([&] {
        StreamedFactorAccess::apply_group<W>(f, columns, rows_start, first_block, end_block);
      });
    }
  };
  groups.template operator()<StreamedFactor::kBlockWidth>();
  groups.template operator()<4>();
  groups.template operator()<2>();
  groups.template operator()<1>();
}

void apply_in_parallel(const StreamedFactor& f, const ColumnRange& io, WorkerPool& pool,
                       std::vector<std::vector<f64>>& work) {
  work.resize(pool.size());
  const u64 blocks = f.blocks().size();
  if (io.count == 1 && blocks > 1 && pool.size() > 1) {
    std::vector<u64> ranges{0};
    const u64 share = (f.n() + pool.size() - 1) / pool.size();
    u64 filled = 0;
    for (u64 b = 0; b + 1 < blocks; ++b) {
      filled += f.blocks()[b].dim;
      if (filled >= share * ranges.size()) ranges.push_back(b + 1);
    }
    ranges.push_back(blocks);
    pool.run(ranges.size() - 1, [&](u64 t, u32 thread) {
      if (work[thread].size() < f.work_values(1)) work[thread].resize(f.work_values(1));
      apply_columns(f, io, work[thread].data(), ranges[t], ranges[t + 1]);
    });
    return;
  }
  const u64 parts = std::max<u64>(std::min<u64>(io.count, pool.size()), 1);
  const u64 size = io.count / parts;
  const u64 extra = io.count % parts;
  pool.run(parts, [&](u64 t, u32 thread) {
    ColumnRange part = io;
    part.first = io.first + t * size + std::min(t, extra);
    part.count = size + (t < extra ? 1 : 0);
    if (work[thread].size() < f.work_values(part.count)) work[thread].resize(f.work_values(part.count));
    apply_columns(f, part, work[thread].data(), 0, blocks);
  });
}

}  // namespace detail

std::expected<void, ApplyError> StreamedFactor::apply_block_threaded(std::span<const f64> rhs,
                                                                     std::span<f64> out, u64 k,
                                                                     u32 threads) const {
  if (k == 0) return {};
  const auto rows = block_rows(rhs, out, k, m_matrix_dim);
  if (!rows) return std::unexpected(rows.error());
  WorkerPool pool(threads);
  std::vector<std::vector<f64>> work;
  detail::apply_in_parallel(*this, {rhs.data(), *rows, out.data(), k, 0, k}, pool, work);
  return {};
}

}  // namespace morvane
