// The application of a PartitionedFactor. Its operator is Gᵀ (D ⊕ Z_S) G: G the parts' steps
// (each part's forward pass only adds into its own interior and into the interface rows it
// touches), D their scales, Z_S the interface factor (the ordinary one, or a partitioned one of
// the same form one level down); entries sent to the ground vertex are
// dropped on the way forward and read as 0 on the way back, which is where the interface factor
// leaves the ground. Each part adds its interface contributions into its own work vector,
// starting from 0.0, and the interface sums them part after part, so the result is independent
// of which thread ran which part.
#include <algorithm>
#include <cstddef>

#include "factor/step_sums.hpp"
#include "partitioned/partitioned_factor.hpp"
#include "support/check.hpp"

namespace morvane {

using namespace detail;

using Part = PartitionedFactor::Part;

namespace detail {

void forward_part(const Part& part, f64* w) {
  const u32* const targets = part.targets.data();
  const f64* const fractions = part.fractions.data();
  u64 start = 0;
  for (u64 s = 0; s < part.steps; ++s) {
    const u64 end = part.ends[s];
    const f64 y = w[s];
    if (end - start == 1) {
      w[targets[start]] = y + w[targets[start]];
    } else {
      for (u64 i = start; i < end; ++i)
        w[targets[i]] = w[targets[i]] + y * fractions[i];
    }
    w[s] = part.scales[s] * y;
    start = end;
  }
}

void backward_part(const Part& part, f64* w) {
  const u32* const targets = part.targets.data();
  const f64* const fractions = part.fractions.data();
  for (u64 s = part.steps; s-- > 0;) {
    const u64 first = s == 0 ? 0 : part.ends[s - 1];
    w[s] = gathered_pivot(targets, fractions, w, first, part.ends[s], w[s]);
  }
}

}  // namespace detail

namespace {

// Rows per chunk of the projection's sums and of the copies: the chunks, not the threads, fix
// the order of every sum.
constexpr u64 kChunk = 8192;

// Removes from x its mean over every singular component: each component's rows cut into chunks
// of kChunk, each chunk summed in row order from 0.0, the chunks' sums added in chunk order
// from 0.0, divided by the component's size. Chunks run as tasks of the pool.
void remove_means(const PartitionedFactor& f, f64* x, WorkerPool& pool, PartitionedWorkspace& s) {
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
  s.partial.resize(s.chunks.size());
  pool.run(s.chunks.size(), [&](u64 t, u32) {
    const PartitionedWorkspace::Chunk& chunk = s.chunks[t];
    f64 sum = 0.0;
    for (u64 i = chunk.begin; i < chunk.end; ++i)
      sum = sum + x[rows[i]];
    s.partial[t] = sum;
  });
  s.means.assign(ends.size(), 0.0);
  for (u64 t = 0; t < s.chunks.size(); ++t)
    s.means[s.chunks[t].component] = s.means[s.chunks[t].component] + s.partial[t];
  u64 start = 0;
  for (u64 c = 0; c < ends.size(); ++c) {
    s.means[c] = s.means[c] / static_cast<f64>(ends[c] - start);
    start = ends[c];
  }
  pool.run(s.chunks.size(), [&](u64 t, u32) {
    const PartitionedWorkspace::Chunk& chunk = s.chunks[t];
    const f64 mean = s.means[chunk.component];
    for (u64 i = chunk.begin; i < chunk.end; ++i)
      x[rows[i]] = x[rows[i]] - mean;
  });
}

// Every index the application follows lies inside its array: checked once, when the factor
// is made, so that the passes index without checking.
void check_layout(const PartitionedFactor& f) {
  const u64 n = f.matrix_dim();
  const u64 m = f.interface_rows().size();
  for (const u32 r : f.interface_rows())
    check_index(r, n, "interface row outside the matrix");
  if (f.interface().matrix_dim() != m) internal_error("interface factor differs from the interface");
  for (const Part& part : f.parts()) {
    const u64 positions = part.positions();
    if (part.steps > part.rows.size() || part.scales.size() != part.steps ||
        part.ends.size() != part.steps || part.targets.size() != part.fractions.size()) {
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

}  // namespace

namespace detail {

void apply_partitioned(const PartitionedFactor& f, const f64* rhs, f64* out, WorkerPool& pool,
                       PartitionedWorkspace& scratch) {
  const u64 n = f.matrix_dim();
  const std::span<const Part> parts = f.parts();
  scratch.parts.resize(parts.size());
  const f64* src = rhs;
  if (!f.singular_ends().empty()) {
    pool.run((n + kChunk - 1) / kChunk, [&](u64 t, u32) {
      std::copy(rhs + t * kChunk, rhs + std::min(n, (t + 1) * kChunk), out + t * kChunk);
    });
    remove_means(f, out, pool, scratch);
    src = out;  // out is next written by the backward passes, after every read of src
  }

  pool.run(parts.size(), [&](u64 k, u32) {
    const Part& part = parts[k];
    std::vector<f64>& w = scratch.parts[k];
    w.resize(part.positions());
    const u64 eliminated = part.rows.size();
    for (u64 p = 0; p < eliminated; ++p)
      w[p] = src[part.rows[p]];
    std::fill(w.begin() + static_cast<std::ptrdiff_t>(eliminated), w.end(), 0.0);
    forward_part(part, w.data());
    // The roots of blocks eliminated whole: a Laplacian's last pivot is zero.
    std::fill(w.begin() + static_cast<std::ptrdiff_t>(part.steps),
              w.begin() + static_cast<std::ptrdiff_t>(eliminated), 0.0);
  });

  const std::span<const u32> interface = f.interface_rows();
  const u64 m = interface.size();
  if (m > 0) {
    scratch.interface_rhs.resize(m);
    scratch.interface_out.resize(m);
    f64* xs = scratch.interface_rhs.data();
    for (u64 i = 0; i < m; ++i)
      xs[i] = src[interface[i]];
    for (u64 k = 0; k < parts.size(); ++k) {
      const Part& part = parts[k];
      const f64* sent = scratch.parts[k].data() + part.rows.size();
      for (u64 q = 0; q < part.slots.size(); ++q)
        xs[part.slots[q]] = xs[part.slots[q]] + sent[q];
    }
    if (const PartitionedFactor* inner = f.interface_parts()) {
      // The pool is idle between its runs, so the interface's own parts run on it too.
      if (!scratch.inner) scratch.inner = std::make_unique<PartitionedWorkspace>();
      apply_partitioned(*inner, xs, scratch.interface_out.data(), pool, *scratch.inner);
    } else {
      scratch.interface_work.resize(f.interface_factor().n());
      const auto applied = f.interface_factor().apply(scratch.interface_rhs, scratch.interface_out,
                                                      scratch.interface_work);
      if (!applied) internal_error("interface factor refused its own dimension");
    }
  }

  const f64* ys = scratch.interface_out.data();
  pool.run(parts.size(), [&](u64 k, u32) {
    const Part& part = parts[k];
    f64* w = scratch.parts[k].data();
    const u64 eliminated = part.rows.size();
    for (u64 q = 0; q < part.slots.size(); ++q)
      w[eliminated + q] = ys[part.slots[q]];
    w[eliminated + part.slots.size()] = 0.0;  // the ground vertex
    backward_part(part, w);
    for (u64 p = 0; p < eliminated; ++p)
      out[part.rows[p]] = w[p];
  });
  for (u64 i = 0; i < m; ++i)
    out[interface[i]] = ys[i];
  if (!f.singular_ends().empty()) remove_means(f, out, pool, scratch);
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
                                     std::vector<u64> singular_ends)
    : m_matrix_dim(matrix_dim),
      m_parts(std::move(parts)),
      m_interface_rows(std::move(interface_rows)),
      m_interface(std::move(interface)),
      m_singular_rows(std::move(singular_rows)),
      m_singular_ends(std::move(singular_ends)) {
  check_layout(*this);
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
    entries += part.targets.size();
  return entries;
}

std::optional<IndefiniteFactor> PartitionedFactor::indefinite() const {
  for (const Part& part : m_parts) {
    for (u64 s = 0; s < part.steps; ++s) {
      if (part.scales[s] < 0.0) return IndefiniteFactor{part.rows[s], false};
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
             (part.scales.size() + part.fractions.size()) * sizeof(f64);
  }
  return bytes;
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
  PartitionedWorkspace& w = workspace != nullptr ? *workspace : own;
  if (k == 1 && rows == n && (rhs.data() + n <= out.data() || out.data() + n <= rhs.data())) {
    detail::apply_partitioned(*this, rhs.data(), out.data(), pool, w);
    return {};
  }
  // Every column through its own copy, zero-padded: rhs and out may be one array.
  w.column.assign(n, 0.0);
  w.result.resize(n);
  for (u64 j = 0; j < k; ++j) {
    for (u64 i = 0; i < rows; ++i)
      w.column[i] = rhs[i * k + j];
    detail::apply_partitioned(*this, w.column.data(), w.result.data(), pool, w);
    for (u64 i = 0; i < n; ++i)
      out[i * k + j] = w.result[i];
  }
  return {};
}

}  // namespace morvane
