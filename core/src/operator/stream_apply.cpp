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

#include "support/check.hpp"
#include "support/prefetch.hpp"

namespace morvane {

using namespace detail;

namespace {

// Stored entries of a step handled by straight-line code: the counts that make up nearly all
// steps of grids and meshes. Longer steps take the general loop, which computes the same.
constexpr u64 kUnrolledMax = 8;

// The W values of one row as one value: a GCC vector for W > 1, whose operations act lane by
// lane with the rounding of the scalar ones (and a scalar times a vector multiplies every
// lane), so that the compiler emits vector instructions without having to prove that rows and
// the factor's arrays do not overlap. Loads and stores go through memcpy: rows need no
// alignment.
// (GCC ignores a vector size that depends on a template parameter, so each width is spelt out.)
template <u64 W>
struct Lanes;
template <>
struct Lanes<1> {
  using type = f64;
};
template <>
struct Lanes<2> {
  typedef f64 type __attribute__((vector_size(16)));
};
template <>
struct Lanes<4> {
  typedef f64 type __attribute__((vector_size(32)));
};
template <>
struct Lanes<8> {
  typedef f64 type __attribute__((vector_size(64)));
};
template <u64 W>
using Row = typename Lanes<W>::type;

template <u64 W>
Row<W> load(const f64* p) {
  Row<W> v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
template <u64 W>
void store(f64* p, Row<W> v) {
  std::memcpy(p, &v, sizeof(v));
}
// Every lane `value`: x - 0.0 is x exactly, -0.0 included.
template <u64 W>
Row<W> splat(f64 value) {
  return value - Row<W>{};
}

// The row of the vertex at stream position r of a buffer laid out W values per row.
template <u64 W>
f64* row(f64* x, u64 r) {
  return x + r * W;
}
template <u64 W>
const f64* row(const f64* x, u64 r) {
  return x + r * W;
}

// x[t_i] = x[t_i] + y f_i for the entries of a step with C >= 2 of them (C = 0: `count`), in
// entry order.
template <u64 W, u64 C>
void push_entries(f64* x, const u32* t, const f64* f, Row<W> y, u64 count) {
  const u64 n = C == 0 ? count : C;
  for (u64 i = 0; i < n; ++i) {
    f64* r = row<W>(x, t[i]);
    store<W>(r, load<W>(r) + y * f[i]);
  }
}

// The backward dot product of a step with C >= 2 entries (C = 0: `count` entries): four
// partial sums over groups of four from the first entry, p0 seeded with the last fraction
// times the pivot's value, combined as (((p0 + 0.0) + p1) + p2) + p3, then the one to three
// entries left over added in order. The +0.0 turns a p0 of -0.0 into +0.0.
template <u64 W, u64 C>
Row<W> pull_entries(const f64* x, Row<W> pivot, const u32* t, const f64* f, u64 count) {
  const u64 n = C == 0 ? count : C;
  const Row<W> zero = splat<W>(0.0);
  Row<W> p0 = f[n - 1] * pivot;
  Row<W> p1 = zero;
  Row<W> p2 = zero;
  Row<W> p3 = zero;
  u64 i = 0;
  for (; i + 4 <= n; i += 4) {
    p0 = p0 + f[i] * load<W>(row<W>(x, t[i]));
    p1 = p1 + f[i + 1] * load<W>(row<W>(x, t[i + 1]));
    p2 = p2 + f[i + 2] * load<W>(row<W>(x, t[i + 2]));
    p3 = p3 + f[i + 3] * load<W>(row<W>(x, t[i + 3]));
  }
  Row<W> s = (((p0 + zero) + p1) + p2) + p3;
  for (; i < n; ++i)
    s = s + f[i] * load<W>(row<W>(x, t[i]));
  return s;
}

// Dispatches a step's entry count to straight-line code for counts 2 .. kUnrolledMax: the
// count varies little from step to step, so the jump is mostly predicted, and the unrolled
// bodies let the scattered loads of one step issue together.
template <u64 W, class Op>
auto by_count(u64 count, Op op) {
  switch (count) {
    case 2: return op.template operator()<2>();
    case 3: return op.template operator()<3>();
    case 4: return op.template operator()<4>();
    case 5: return op.template operator()<5>();
    case 6: return op.template operator()<6>();
    case 7: return op.template operator()<7>();
    case 8: return op.template operator()<8>();
    default: return op.template operator()<0>();
  }
}
static_assert(kUnrolledMax == 8);

// Steps ahead whose target rows are requested before they are needed: with several columns a
// block's rows span more than the caches, and a step then waits on the memory for each of its
// scattered rows; asking this far ahead overlaps those waits with the steps in between. One
// column's vector mostly stays cached, and there the requests cost more than they save.
template <u64 W>
inline constexpr u64 kPrefetchSteps = W == 1 ? 0 : 12;

template <u64 W>
void prefetch_rows(const f64* x, const u32* targets, u64 first, u64 end) {
  for (u64 i = first; i < end; ++i)
    prefetch(x + u64{targets[i]} * W);
}

// Gᵀ P D G of one approximate block on its stretch x (stream order, W values per row):
// the forward pass, the zeroing of the root (the last position) and the backward pass.
template <u64 W>
void apply_approximate(const f64* scales, const u32* ends, const u32* targets,
                       const f64* fractions, u64 dim, f64* x) {
  const u64 steps = dim - 1;
  constexpr u64 D = kPrefetchSteps<W>;
  u64 start = 0;
  for (u64 k = 0; k < steps; ++k) {
    const u64 end = ends[k];
    if constexpr (D > 0) {
      if (k + D < steps) prefetch_rows<W>(x, targets, ends[k + D - 1], ends[k + D]);
    }
    f64* pivot = row<W>(x, k);
    const Row<W> y = load<W>(pivot);
    const u64 count = end - start;
    if (count == 1) {
      // A single entry carries the whole value: its fraction is 1 and is not read.
      f64* r = row<W>(x, targets[start]);
      store<W>(r, y + load<W>(r));
    } else if (count > 1) {
      by_count<W>(count, [&]<u64 C>() {
        push_entries<W, C>(x, targets + start, fractions + start, y, count);
      });
    }
    store<W>(pivot, scales[k] * y);
    start = end;
  }

  store<W>(row<W>(x, steps), splat<W>(0.0));

  for (u64 k = steps; k-- > 0;) {
    const u64 first = k == 0 ? 0 : ends[k - 1];
    const u64 count = ends[k] - first;
    if constexpr (D > 0) {
      if (k >= D) prefetch_rows<W>(x, targets, k - D == 0 ? 0 : ends[k - D - 1], ends[k - D]);
    }
    if (count == 0) continue;
    f64* pivot = row<W>(x, k);
    if (count == 1) {
      store<W>(pivot, load<W>(pivot) + load<W>(row<W>(x, targets[first])));
      continue;
    }
    const Row<W> value = load<W>(pivot);
    store<W>(pivot, by_count<W>(count, [&]<u64 C>() {
               return pull_entries<W, C>(x, value, targets + first, fractions + first, count);
             }));
  }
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
          const Row<W> v = input(working(o + l));
          sum = sum + v;
          store<W>(row<W>(work, stream[l]), v);
        }
        store<W>(row<W>(work, stream[d - 1]), -sum);
      }

      if (span.dense) {
        apply_dense<W>(f.m_lowers.data() + span.first_lower, d, x);
      } else {
        apply_approximate<W>(f.m_scales.data() + span.first_step, f.m_ends.data() + span.first_step,
                             f.m_targets.data() + span.first_entry,
                             f.m_fractions.data() + span.first_entry, d, x);
      }

      const Row<W> last = load<W>(row<W>(work, stream[d - 1]));
      if (!span.singular) {
        for (u64 l = 0; l < d; ++l) {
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
      StreamedFactorAccess::apply_group<W>(f, Columns{io.rhs, io.rows, io.out, io.stride, first},
                                           rows_start, first_block, end_block);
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
