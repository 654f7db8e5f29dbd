// The application of a PartitionedFactor. Its operator is Gᵀ (D ⊕ Z_S) G: G the parts' steps
// (each part's forward pass only adds into its own interior and into the interface rows it
// touches), D their scales, Z_S the interface factor (the ordinary one, or a partitioned one of
// the same form one level down); entries sent to the ground vertex are
// dropped on the way forward and read as 0 on the way back, which is where the interface factor
// leaves the ground. Each part adds its interface contributions into its own positions,
// starting from 0.0, and the interface sums them part after part, so the result is independent
// of which thread ran which part.
//
// Columns go through in groups of W, each position of a part holding the W values of its
// columns side by side (step_kernels.hpp): the parts' arrays are streamed once per group. A
// part works on its own positions only, so while its passes run, the rows they scatter to and
// gather from are those of one part: a part whose positions (times W) fit in a core's cache
// runs its passes there, where the ordinary factor's targets lie anywhere in the whole vector.
#include <algorithm>
#include <cstddef>

#include "factor/step_sums.hpp"
#include "operator/step_kernels.hpp"
#include "operator/stream_apply.hpp"
#include "partitioned/partitioned_factor.hpp"
#include "support/check.hpp"
#include "support/prefetch.hpp"
#include "support/single_precision.hpp"
#include "support/vector_isa.hpp"

namespace morvane {

using namespace detail;

using Part = PartitionedFactor::Part;

namespace {

// Calls pass(steps) with the part's step arrays in the types its layout holds.
template <class Pass>
void with_steps(const Part& part, Precision precision, Pass&& pass) {
  const bool narrow = !part.narrow_targets.empty();
  if (precision == Precision::Single) {
    if (narrow) {
      pass(StepArrays<u16, f32>{part.single_scales.data(), part.ends.data(), part.narrow_targets.data(),
                                part.single_fractions.data(), part.steps});
    } else {
      pass(StepArrays<u32, f32>{part.single_scales.data(), part.ends.data(), part.targets.data(),
                                part.single_fractions.data(), part.steps});
    }
  } else if (narrow) {
    pass(StepArrays<u16, f64>{part.scales.data(), part.ends.data(), part.narrow_targets.data(),
                              part.fractions.data(), part.steps});
  } else {
    pass(StepArrays<u32, f64>{part.scales.data(), part.ends.data(), part.targets.data(), part.fractions.data(),
                              part.steps});
  }
}

}  // namespace

namespace detail {

void forward_part(const Part& part, f64* w) {
  with_steps(part, part.single_scales.empty() ? Precision::Double : Precision::Single,
             [&](const auto& steps) { forward_steps<1, 0>(steps, w); });
}

void backward_part(const Part& part, f64* w) {
  with_steps(part, part.single_scales.empty() ? Precision::Double : Precision::Single,
             [&](const auto& steps) { backward_steps<1, 0>(steps, w); });
}

}  // namespace detail

namespace {

// Rows per chunk of the projection's sums and of the copies: the chunks, not the threads, fix
// the order of every sum.
constexpr u64 kChunk = 8192;

// W columns of the caller's row-major arrays: row r's values at rhs + r * stride + first
// (rows given of rhs; those up to N beyond count as zeros) and out + r * stride + first.
struct Group {
  const f64* rhs;
  u64 rows;
  f64* out;
  u64 stride;
  u64 first;
};

// Removes from each of the W columns of x (N rows of `stride` values, the group's from
// `first`) its mean over every singular component: each component's rows cut into chunks of
// kChunk, each chunk summed in row order from 0.0, the chunks' sums added in chunk order from
// 0.0, divided by the component's size, column by column. Chunks run as tasks of the pool.
template <u64 W>
void remove_means(const PartitionedFactor& f, f64* x, u64 stride, WorkerPool& pool, PartitionedWorkspace& s) {
  const std::span<const u32> rows = f.singular_rows();
  const std::span<const u64> ends = f.singular_ends();
  if (s.chunks.empty()) {
    u64 start = 0;
    for (u64 c = 0; c < ends.size(); ++c) {
      for (u64 b = start; b < ends[c]; b += kChunk)
        s.chunks.push_back({b, std::min(ends[c], b + kChunk), c});
      start = ends[c];
    }
  }
  s.partial.resize(s.chunks.size() * W);
  pool.run(s.chunks.size(), [&](u64 t, u32) {
    const PartitionedWorkspace::Chunk& chunk = s.chunks[t];
    Row<W> sum = splat<W>(0.0);
    for (u64 i = chunk.begin; i < chunk.end; ++i)
      sum = sum + load<W>(x + u64{rows[i]} * stride);
    store<W>(s.partial.data() + t * W, sum);
  });
  s.means.assign(ends.size() * W, 0.0);
  for (u64 t = 0; t < s.chunks.size(); ++t) {
    f64* mean = s.means.data() + s.chunks[t].component * W;
    store<W>(mean, load<W>(mean) + load<W>(s.partial.data() + t * W));
  }
  u64 start = 0;
  for (u64 c = 0; c < ends.size(); ++c) {
    f64* mean = s.means.data() + c * W;
    store<W>(mean, load<W>(mean) / static_cast<f64>(ends[c] - start));
    start = ends[c];
  }
  pool.run(s.chunks.size(), [&](u64 t, u32) {
    const PartitionedWorkspace::Chunk& chunk = s.chunks[t];
    const Row<W> mean = load<W>(s.means.data() + chunk.component * W);
    for (u64 i = chunk.begin; i < chunk.end; ++i) {
      f64* r = x + u64{rows[i]} * stride;
      store<W>(r, load<W>(r) - mean);
    }
  });
}

// Every index the application follows lies inside its array: checked once, when the factor
// is made, so that the passes index without checking.
void check_layout(const PartitionedFactor& f, Precision precision) {
  const u64 n = f.matrix_dim();
  const u64 m = f.interface_rows().size();
  for (const u32 r : f.interface_rows())
    check_index(r, n, "interface row outside the matrix");
  if (f.interface().matrix_dim() != m) internal_error("interface factor differs from the interface");
  const bool single = precision == Precision::Single;
  const PartitionedFactor* inner = f.interface_parts();
  if ((inner != nullptr ? inner->precision() : f.interface_factor().precision()) != precision) {
    internal_error("interface factor of another precision");
  }
  for (const Part& part : f.parts()) {
    const u64 positions = part.positions();
    const u64 scales = single ? part.single_scales.size() : part.scales.size();
    const u64 fractions = single ? part.single_fractions.size() : part.fractions.size();
    if (part.steps > part.rows.size() || scales != part.steps || part.ends.size() != part.steps ||
        part.targets.size() != fractions || !part.narrow_targets.empty() ||
        (single ? !part.scales.empty() || !part.fractions.empty()
                : !part.single_scales.empty() || !part.single_fractions.empty())) {
      internal_error("part arrays differ from its steps");
    }
    u64 start = 0;
    for (const u32 end : part.ends) {
      if (end < start || end > part.targets.size()) {
        internal_error("step entry range runs backwards or past its arrays");
      }
      start = end;
    }
    if (start != part.targets.size()) internal_error("part entries beyond its steps");
    for (const u32 t : part.targets)
      check_index(t, positions, "step target outside its part");
    for (const u32 r : part.rows)
      check_index(r, n, "part row outside the matrix");
    for (const u32 s : part.slots)
      check_index(s, m, "part slot outside the interface");
  }
  u64 start = 0;
  for (const u64 end : f.singular_ends()) {
    if (end <= start || end > f.singular_rows().size()) internal_error("singular component range");
    start = end;
  }
  if (start != f.singular_rows().size()) internal_error("singular rows beyond their components");
  for (const u32 r : f.singular_rows())
    check_index(r, n, "singular row outside the matrix");
}

// The targets of a part of at most kNarrowPositions positions as u16, the single-precision
// layout's (they are below its positions, checked).
void narrow(Part& part) {
  if (part.positions() > PartitionedFactor::kNarrowPositions || part.targets.empty()) return;
  part.narrow_targets.reserve(part.targets.size());
  for (const u32 t : part.targets)
    part.narrow_targets.push_back(static_cast<u16>(t));
  std::vector<u32>().swap(part.targets);
}

// The application of W columns of io, N rows each, through f. The parts' positions live in
// s.positions, W values each; rhs and out may be the same array (every read of rhs comes
// before the first write of out).
template <u64 W>
void apply_group(const PartitionedFactor& f, const Group& io, WorkerPool& pool, PartitionedWorkspace& s) {
  const u64 n = f.matrix_dim();
  const std::span<const Part> parts = f.parts();
  const Precision precision = f.precision();
  if (s.first_position.size() != parts.size() + 1) {
    s.first_position.assign(1, 0);
    for (const Part& part : parts)
      s.first_position.push_back(s.first_position.back() + part.positions());
  }
  // Rows of a group of several columns start on a cache line, so that each takes one line.
  const u64 slack = W > 1 ? StreamedFactor::kLineValues : 0;
  if (s.positions.size() < s.first_position.back() * W + slack) {
    s.positions.resize(s.first_position.back() * W + slack);
  }
  f64* const base = W > 1 ? line_aligned(s.positions.data()) : s.positions.data();

  // The right-hand side the parts read: the caller's, or with its means removed, in out.
  Group src = io;
  if (!f.singular_ends().empty()) {
    if (io.out != io.rhs) {
      pool.run((n + kChunk - 1) / kChunk, [&](u64 t, u32) {
        for (u64 r = t * kChunk; r < std::min(n, (t + 1) * kChunk); ++r) {
          f64* to = io.out + r * io.stride + io.first;
          store<W>(to, r < io.rows ? load<W>(io.rhs + r * io.stride + io.first) : splat<W>(0.0));
        }
      });
    }
    remove_means<W>(f, io.out + io.first, io.stride, pool, s);
    src = Group{io.out, n, io.out, io.stride, io.first};
  }
  const auto input = [&](u64 r) -> Row<W> {
    return r < src.rows ? load<W>(src.rhs + r * src.stride + src.first) : splat<W>(0.0);
  };

  // Each part's work on a group compiled whole for the widest vectors (with_widest_vectors);
  // the rows it gathers and scatters lie anywhere in the caller's arrays, so with several
  // columns they are requested kPrefetchRows ahead.
  pool.run(parts.size(), [&](u64 k, u32) {
    with_widest_vectors<W>([&] {
      const Part& part = parts[k];
      f64* const w = base + s.first_position[k] * W;
      const u64 eliminated = part.rows.size();
      for (u64 p = 0; p < eliminated; ++p) {
        if constexpr (kPrefetchRows<W> > 0) {
          if (p + kPrefetchRows<W> < eliminated && part.rows[p + kPrefetchRows<W>] < src.rows) {
            prefetch(src.rhs + u64{part.rows[p + kPrefetchRows<W>]} * src.stride + src.first);
          }
        }
        store<W>(row<W>(w, p), input(part.rows[p]));
      }
      std::fill(row<W>(w, eliminated), row<W>(w, part.positions()), 0.0);
      with_steps(part, precision, [&](const auto& steps) { forward_steps<W, 0>(steps, w); });
      // The roots of blocks eliminated whole: a Laplacian's last pivot is zero.
      std::fill(row<W>(w, part.steps), row<W>(w, eliminated), 0.0);
    });
  });

  const std::span<const u32> interface = f.interface_rows();
  const u64 m = interface.size();
  if (m > 0) {
    s.interface_rhs.resize(m * W);
    s.interface_out.resize(m * W);
    f64* xs = s.interface_rhs.data();
    for (u64 i = 0; i < m; ++i)
      store<W>(row<W>(xs, i), input(interface[i]));
    for (u64 k = 0; k < parts.size(); ++k) {
      const Part& part = parts[k];
      const f64* sent = base + (s.first_position[k] + part.rows.size()) * W;
      for (u64 q = 0; q < part.slots.size(); ++q) {
        f64* to = row<W>(xs, part.slots[q]);
        store<W>(to, load<W>(to) + load<W>(row<W>(sent, q)));
      }
    }
    if (const PartitionedFactor* inner = f.interface_parts()) {
      // The pool is idle between its runs, so the interface's own parts run on it too.
      if (!s.inner) s.inner = std::make_unique<PartitionedWorkspace>();
      apply_group<W>(*inner, Group{xs, m, s.interface_out.data(), W, 0}, pool, *s.inner);
    } else {
      const StreamedFactor& whole = f.interface_factor();
      s.interface_work.resize(whole.work_values(W));
      apply_columns(whole, ColumnRange{xs, m, s.interface_out.data(), W, 0, W}, s.interface_work.data(), 0,
                    whole.blocks().size());
    }
  }

  const f64* ys = s.interface_out.data();
  pool.run(parts.size(), [&](u64 k, u32) {
    with_widest_vectors<W>([&] {
      const Part& part = parts[k];
      f64* const w = base + s.first_position[k] * W;
      const u64 eliminated = part.rows.size();
      for (u64 q = 0; q < part.slots.size(); ++q)
        store<W>(row<W>(w, eliminated + q), load<W>(row<W>(ys, part.slots[q])));
      store<W>(row<W>(w, eliminated + part.slots.size()), splat<W>(0.0));  // the ground vertex
      with_steps(part, precision, [&](const auto& steps) { backward_steps<W, 0>(steps, w); });
      for (u64 p = 0; p < eliminated; ++p) {
        if constexpr (kPrefetchRows<W> > 0) {
          if (p + kPrefetchRows<W> < eliminated) {
            prefetch_for_write(io.out + u64{part.rows[p + kPrefetchRows<W>]} * io.stride + io.first);
          }
        }
        store<W>(io.out + u64{part.rows[p]} * io.stride + io.first, load<W>(row<W>(w, p)));
      }
    });
  });
  for (u64 i = 0; i < m; ++i)
    store<W>(io.out + u64{interface[i]} * io.stride + io.first, load<W>(row<W>(ys, i)));
  if (!f.singular_ends().empty()) remove_means<W>(f, io.out + io.first, io.stride, pool, s);
}

}  // namespace

namespace detail {

u64 partitioned_group_width(const PartitionedFactor&, u64 k) {
  u64 width = StreamedFactor::kBlockWidth;
  while (width > 1 && width > k)
    width /= 2;
  return width;
}

void apply_partitioned(const PartitionedFactor& f, const ColumnRange& io, WorkerPool& pool,
                       PartitionedWorkspace& scratch) {
  const u64 width = partitioned_group_width(f, io.count);
  u64 first = io.first;
  const u64 end = io.first + io.count;
  const auto groups = [&]<u64 W>() {
    if (W > width) return;
    for (; end - first >= W; first += W)
      apply_group<W>(f, Group{io.rhs, io.rows, io.out, io.stride, first}, pool, scratch);
  };
  groups.template operator()<8>();
  groups.template operator()<4>();
  groups.template operator()<2>();
  groups.template operator()<1>();
  static_assert(StreamedFactor::kBlockWidth == 8);
}

}  // namespace detail

u64 InterfaceFactor::matrix_dim() const {
  return partitioned ? partitioned->matrix_dim() : whole.matrix_dim();
}

u64 InterfaceFactor::step_count() const {
  return partitioned ? partitioned->step_count() : whole.step_count();
}

u64 InterfaceFactor::entry_count() const {
  return partitioned ? partitioned->entry_count() : whole.entry_count();
}

u64 InterfaceFactor::byte_size() const {
  return partitioned ? partitioned->byte_size() : whole.byte_size();
}

PartitionedFactor::PartitionedFactor(u64 matrix_dim, std::vector<Part> parts,
                                     std::vector<u32> interface_rows, InterfaceFactor interface,
                                     std::vector<u32> singular_rows,
                                     std::vector<u64> singular_ends, Precision precision)
    : m_matrix_dim(matrix_dim),
      m_parts(std::move(parts)),
      m_interface_rows(std::move(interface_rows)),
      m_interface(std::move(interface)),
      m_singular_rows(std::move(singular_rows)),
      m_singular_ends(std::move(singular_ends)),
      m_precision(precision) {
  check_layout(*this, precision);
  if (precision == Precision::Single) {
    for (Part& part : m_parts)
      narrow(part);
  }
}

u64 PartitionedFactor::step_count() const {
  u64 steps = m_interface.step_count();
  for (const Part& part : m_parts)
    steps += part.steps;
  return steps;
}

u64 PartitionedFactor::entry_count() const {
  u64 entries = m_interface.entry_count();
  for (const Part& part : m_parts)
    entries += part.entries();
  return entries;
}

std::optional<IndefiniteFactor> PartitionedFactor::indefinite() const {
  const bool single = m_precision == Precision::Single;
  for (const Part& part : m_parts) {
    for (u64 s = 0; s < part.steps; ++s) {
      if ((single ? static_cast<f64>(part.single_scales[s]) : part.scales[s]) < 0.0) {
        return IndefiniteFactor{part.rows[s], false};
      }
    }
  }
  const PartitionedFactor* inner = interface_parts();
  std::optional<IndefiniteFactor> found = inner != nullptr ? inner->indefinite() : interface_factor().indefinite();
  // Its rows are interface indices.
  if (found && !found->ground) found->row = m_interface_rows[found->row];
  return found;
}

u64 PartitionedFactor::byte_size() const {
  u64 bytes = m_interface.byte_size() + m_interface_rows.size() * sizeof(u32) +
              m_singular_rows.size() * sizeof(u32) + m_singular_ends.size() * sizeof(u64);
  for (const Part& part : m_parts) {
    bytes += (part.rows.size() + part.slots.size() + part.ends.size() + part.targets.size()) * sizeof(u32) +
             part.narrow_targets.size() * sizeof(u16) + (part.scales.size() + part.fractions.size()) * sizeof(f64) +
             (part.single_scales.size() + part.single_fractions.size()) * sizeof(f32);
  }
  return bytes;
}

bool PartitionedFactor::fits_single() const {
  if (m_precision == Precision::Single) return true;
  for (const Part& part : m_parts) {
    if (!detail::fits_single(part.scales) || !detail::fits_single(part.fractions)) return false;
  }
  const PartitionedFactor* inner = interface_parts();
  return inner != nullptr ? inner->fits_single() : interface_factor().fits_single();
}

void PartitionedFactor::make_single() {
  if (m_precision == Precision::Single) return;
  if (!fits_single()) internal_error("a factor's values outside single precision's range");
  for (Part& part : m_parts) {
    part.single_scales = rounded_to_single(part.scales);
    std::vector<f64>().swap(part.scales);
    part.single_fractions = rounded_to_single(part.fractions);
    std::vector<f64>().swap(part.fractions);
    narrow(part);
  }
  if (m_interface.partitioned) {
    // Shared read-only once built: the rounded interface is a copy of its own.
    auto inner = std::make_shared<PartitionedFactor>(*m_interface.partitioned);
    inner->make_single();
    m_interface.partitioned = std::move(inner);
  } else {
    m_interface.whole.make_single();
  }
  m_precision = Precision::Single;
}

std::expected<void, ApplyError> PartitionedFactor::apply(std::span<const f64> rhs,
                                                         std::span<f64> out, u32 threads) const {
  return apply_block(rhs, out, 1, threads);
}

std::expected<void, ApplyError> PartitionedFactor::apply_block(std::span<const f64> rhs,
                                                               std::span<f64> out, u64 k,
                                                               u32 threads,
                                                               PartitionedWorkspace* workspace) const {
  if (k == 0) return {};
  if (rhs.size() % k != 0) internal_error("right-hand sides are not whole rows");
  const u64 n = m_matrix_dim;
  const u64 rows = rhs.size() / k;
  if (rows > n) return std::unexpected(apply_error::RhsTooLong{rows, n});
  if (out.size() / k < n) return std::unexpected(apply_error::WorkTooSmall{out.size() / k, n});
  WorkerPool pool(threads);
  PartitionedWorkspace own;
  detail::apply_partitioned(*this, ColumnRange{rhs.data(), rows, out.data(), k, 0, k}, pool,
                            workspace != nullptr ? *workspace : own);
  return {};
}

}  // namespace morvane
