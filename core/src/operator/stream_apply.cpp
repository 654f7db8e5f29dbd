// The application of a StreamedFactor, one column or a group of W columns at a time. Every
// operation is the one Block::solve_canonical performs, in the same order, on values that sit
// at other addresses: the approximate blocks are read in stream order (step k pivots at
// position k), so the permutation to it is applied while the right-hand side is gathered and
// undone while the result is scattered. With W columns each row holds the W values of one
// vertex side by side and every scalar operation becomes W independent ones, one per column,
// which is why each column comes out bit for bit as its own single application.
#include <algorithm>
#include <array>
#include <span>

#include "morvane/morvane.hpp"
#include "support/check.hpp"

namespace morvane {

using namespace detail;

namespace {

// Stored entries of a step handled by straight-line code: the counts that make up nearly all
// steps of grids and meshes. Longer steps take the general loop, which computes the same.
constexpr u64 kUnrolledMax = 8;

// A row of W values: the vertex at stream position r of a buffer laid out W values per row.
template <u64 W>
f64* row(f64* x, u64 r) {
  return x + r * W;
}

// x[t_i] = x[t_i] + y f_i for the C entries of a step, C >= 2, in entry order.
template <u64 W, u64 C>
void push_entries(f64* x, const u32* t, const f64* f, const f64* y, u64 count) {
  const u64 c_count = C == 0 ? count : C;
  for (u64 i = 0; i < c_count; ++i) {
    f64* r = row<W>(x, t[i]);
    const f64 fi = f[i];
    for (u64 c = 0; c < W; ++c)
      r[c] = r[c] + y[c] * fi;
  }
}

// The backward dot product of a step with C >= 2 entries (C = 0: `count` entries): four
// partial sums over groups of four from the first entry, p0 seeded with the last fraction
// times the pivot's value, combined as (((p0 + 0.0) + p1) + p2) + p3, then the one to three
// entries left over added in order. The +0.0 turns a p0 of -0.0 into +0.0.
template <u64 W, u64 C>
void pull_entries(f64* x, f64* pivot, const u32* t, const f64* f, u64 count) {
  const u64 c_count = C == 0 ? count : C;
  std::array<f64, W> p0, p1, p2, p3;
  const f64 last = f[c_count - 1];
  for (u64 c = 0; c < W; ++c) {
    p0[c] = last * pivot[c];
    p1[c] = 0.0;
    p2[c] = 0.0;
    p3[c] = 0.0;
  }
  u64 i = 0;
  for (; i + 4 <= c_count; i += 4) {
    const f64* r0 = row<W>(x, t[i]);
    const f64* r1 = row<W>(x, t[i + 1]);
    const f64* r2 = row<W>(x, t[i + 2]);
    const f64* r3 = row<W>(x, t[i + 3]);
    for (u64 c = 0; c < W; ++c) {
      p0[c] = p0[c] + f[i] * r0[c];
      p1[c] = p1[c] + f[i + 1] * r1[c];
      p2[c] = p2[c] + f[i + 2] * r2[c];
      p3[c] = p3[c] + f[i + 3] * r3[c];
    }
  }
  std::array<f64, W> s;
  for (u64 c = 0; c < W; ++c)
    s[c] = (((p0[c] + 0.0) + p1[c]) + p2[c]) + p3[c];
  for (; i < c_count; ++i) {
    const f64* r = row<W>(x, t[i]);
    for (u64 c = 0; c < W; ++c)
      s[c] = s[c] + f[i] * r[c];
  }
  for (u64 c = 0; c < W; ++c)
    pivot[c] = s[c];
}

// Dispatches a step's entry count to straight-line code for counts 2 .. kUnrolledMax: the
// count varies little from step to step, so the jump is mostly predicted, and the unrolled
// bodies let the scattered loads of one step issue together.
template <u64 W, template <u64, u64> class Op, class... Args>
void by_count(u64 count, Args... args) {
  switch (count) {
    case 2: return Op<W, 2>::run(args..., count);
    case 3: return Op<W, 3>::run(args..., count);
    case 4: return Op<W, 4>::run(args..., count);
    case 5: return Op<W, 5>::run(args..., count);
    case 6: return Op<W, 6>::run(args..., count);
    case 7: return Op<W, 7>::run(args..., count);
    case 8: return Op<W, 8>::run(args..., count);
    default: return Op<W, 0>::run(args..., count);
  }
}
static_assert(kUnrolledMax == 8);

template <u64 W, u64 C>
struct Push {
  static void run(f64* x, const u32* t, const f64* f, const f64* y, u64 count) {
    push_entries<W, C>(x, t, f, y, count);
  }
};
template <u64 W, u64 C>
struct Pull {
  static void run(f64* x, f64* pivot, const u32* t, const f64* f, u64 count) {
    pull_entries<W, C>(x, pivot, t, f, count);
  }
};

// Gᵀ P D G of one approximate block on its stretch x (stream order, W values per row):
// the forward pass, the zeroing of the root (the last position) and the backward pass.
template <u64 W>
void apply_approximate(const f64* scales, const u32* ends, const u32* targets,
                       const f64* fractions, u64 dim, f64* x) {
  const u64 steps = dim - 1;
  u64 start = 0;
  for (u64 k = 0; k < steps; ++k) {
    const u64 end = ends[k];
    f64* pivot = row<W>(x, k);
    std::array<f64, W> y;
    for (u64 c = 0; c < W; ++c)
      y[c] = pivot[c];
    const u64 count = end - start;
    if (count == 1) {
      // A single entry carries the whole value: its fraction is 1 and is not read.
      f64* r = row<W>(x, targets[start]);
      for (u64 c = 0; c < W; ++c)
        r[c] = y[c] + r[c];
    } else if (count > 1) {
      by_count<W, Push>(count, x, targets + start, fractions + start,
                        static_cast<const f64*>(y.data()));
    }
    const f64 scale = scales[k];
    for (u64 c = 0; c < W; ++c)
      pivot[c] = scale * y[c];
    start = end;
  }

  f64* root = row<W>(x, steps);
  for (u64 c = 0; c < W; ++c)
    root[c] = 0.0;

  for (u64 k = steps; k-- > 0;) {
    const u64 first = k == 0 ? 0 : ends[k - 1];
    const u64 count = ends[k] - first;
    f64* pivot = row<W>(x, k);
    if (count == 0) continue;
    if (count == 1) {
      const f64* r = row<W>(x, targets[first]);
      for (u64 c = 0; c < W; ++c)
        pivot[c] = pivot[c] + r[c];
      continue;
    }
    by_count<W, Pull>(count, x, pivot, targets + first, fractions + first);
  }
}

// Solves L Lᵀ y = x[0 .. m) in place per column, m = dim - 1, then grounds row m. Rows in
// local order, W values each.
template <u64 W>
void apply_dense(const f64* lower, u64 dim, f64* x) {
  const u64 m = dim - 1;
  for (u64 j = 0; j < m; ++j) {
    const f64* l = lower + j * (j + 1) / 2;
    f64* xj = row<W>(x, j);
    for (u64 c = 0; c < W; ++c) {
      f64 s = xj[c];
      for (u64 k = 0; k < j; ++k)
        s = s - l[k] * row<W>(x, k)[c];
      xj[c] = s / l[j];
    }
  }
  for (u64 t = m; t-- > 0;) {
    f64* xt = row<W>(x, t);
    for (u64 c = 0; c < W; ++c) {
      f64 s = xt[c];
      u64 at = (t + 1) * (t + 2) / 2 + t;
      for (u64 r = t + 1; r < m; ++r) {
        s = s - lower[at] * row<W>(x, r)[c];
        at += r + 1;
      }
      xt[c] = s / lower[t * (t + 1) / 2 + t];
    }
  }
  f64* xm = row<W>(x, m);
  for (u64 c = 0; c < W; ++c)
    xm[c] = 0.0;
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
  static void apply_group(const StreamedFactor& f, const Columns& io, f64* work) {
    const u64 matrix_dim = f.m_matrix_dim;
    const auto working = [&](u64 c) -> u64 { return f.m_permuted ? f.m_working_of[c] : c; };
    const auto input = [&](u64 w, u64 c) -> f64 {
      return w < io.rows ? io.rhs[w * io.stride + io.first + c] : 0.0;
    };
    for (const StreamedFactor::BlockSpan& span : f.m_blocks) {
      const u64 d = span.dim;
      const u64 o = span.offset;
      const u32* stream = f.m_stream_of.data() + o;
      f64* x = work + o * W;

      std::array<f64, W> sum;
      sum.fill(0.0);
      if (span.singular) {
        for (u64 l = 0; l < d; ++l) {
          const u64 w = working(o + l);
          f64* r = row<W>(work, stream[l]);
          for (u64 c = 0; c < W; ++c) {
            const f64 v = input(w, c);
            sum[c] = sum[c] + v;
            r[c] = v;
          }
        }
        for (u64 c = 0; c < W; ++c)
          sum[c] = sum[c] / static_cast<f64>(d);
        for (u64 p = 0; p < d; ++p) {
          f64* r = row<W>(x, p);
          for (u64 c = 0; c < W; ++c)
            r[c] = r[c] - sum[c];
        }
      } else {
        for (u64 l = 0; l + 1 < d; ++l) {
          const u64 w = working(o + l);
          f64* r = row<W>(work, stream[l]);
          for (u64 c = 0; c < W; ++c) {
            const f64 v = input(w, c);
            sum[c] = sum[c] + v;
            r[c] = v;
          }
        }
        f64* r = row<W>(work, stream[d - 1]);
        for (u64 c = 0; c < W; ++c)
          r[c] = -sum[c];
      }

      if (span.dense) {
        apply_dense<W>(f.m_lowers.data() + span.first_lower, d, x);
      } else {
        apply_approximate<W>(f.m_scales.data() + span.first_step, f.m_ends.data() + span.first_step,
                             f.m_targets.data() + span.first_entry,
                             f.m_fractions.data() + span.first_entry, d, x);
      }

      std::array<f64, W> last;
      const f64* lr = row<W>(work, stream[d - 1]);
      for (u64 c = 0; c < W; ++c)
        last[c] = lr[c];
      if (!span.singular) {
        for (u64 l = 0; l < d; ++l) {
          const u64 w = working(o + l);
          if (w >= matrix_dim) continue;  // the ground vertex: no row of the result
          const f64* r = row<W>(work, stream[l]);
          f64* out = io.out + w * io.stride + io.first;
          for (u64 c = 0; c < W; ++c)
            out[c] = r[c] - last[c];
        }
        continue;
      }
      sum.fill(0.0);
      for (u64 l = 0; l < d; ++l) {
        f64* r = row<W>(work, stream[l]);
        for (u64 c = 0; c < W; ++c) {
          r[c] = r[c] - last[c];
          sum[c] = sum[c] + r[c];
        }
      }
      for (u64 c = 0; c < W; ++c)
        sum[c] = sum[c] / static_cast<f64>(d);
      for (u64 l = 0; l < d; ++l) {
        const u64 w = working(o + l);
        const f64* r = row<W>(work, stream[l]);
        f64* out = io.out + w * io.stride + io.first;
        for (u64 c = 0; c < W; ++c)
          out[c] = r[c] - sum[c];
      }
    }
  }
};

std::expected<void, SolveError> StreamedFactor::apply(std::span<const f64> rhs, std::span<f64> out,
                                                      std::span<f64> work) const {
  if (rhs.size() > m_matrix_dim) {
    return std::unexpected(solve_error::RhsTooLong{rhs.size(), m_matrix_dim});
  }
  if (out.size() < m_matrix_dim) {
    return std::unexpected(solve_error::WorkTooSmall{out.size(), m_matrix_dim});
  }
  if (work.size() < m_n) return std::unexpected(solve_error::WorkTooSmall{work.size(), m_n});
  StreamedFactorAccess::apply_group<1>(*this, Columns{rhs.data(), rhs.size(), out.data(), 1, 0},
                                       work.data());
  return {};
}

std::expected<void, SolveError> StreamedFactor::apply_block(std::span<const f64> rhs,
                                                            std::span<f64> out, u64 k,
                                                            std::span<f64> work) const {
  if (k == 0) return {};
  if (rhs.size() % k != 0) internal_error("right-hand sides are not whole rows");
  const u64 rows = rhs.size() / k;
  if (rows > m_matrix_dim) return std::unexpected(solve_error::RhsTooLong{rows, m_matrix_dim});
  if (out.size() / k < m_matrix_dim) {
    return std::unexpected(solve_error::WorkTooSmall{out.size() / k, m_matrix_dim});
  }
  const u64 width = std::min(k, kBlockWidth);
  if (work.size() / width < m_n) {
    return std::unexpected(solve_error::WorkTooSmall{work.size() / width, m_n});
  }
  // Groups of kBlockWidth columns, then what remains in groups of 4, 2 and 1.
  u64 first = 0;
  const auto groups = [&]<u64 W>() {
    for (; k - first >= W; first += W) {
      StreamedFactorAccess::apply_group<W>(*this, Columns{rhs.data(), rows, out.data(), k, first},
                                           work.data());
    }
  };
  groups.template operator()<kBlockWidth>();
  groups.template operator()<4>();
  groups.template operator()<2>();
  groups.template operator()<1>();
  return {};
}

}  // namespace morvane
