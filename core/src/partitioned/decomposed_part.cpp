// A part of a matrix whose rows are spread over processes (DecomposedPart): its rows checked as
// ingestion checks them, its interface and interior, its local matrix read from its own rows
// alone, and the elimination the threaded partitioned factor runs for a part. A node of a level
// above the parts (decompose_level) is eliminated by the same code from its rows of the level's
// interface matrix, assembled from the contributions of the level below (level_rows.cpp).
//
// The local matrix is the threaded factor's: interior rows whole; an interface row of the part
// itself with its own entries in the interior's columns; an interface row of a later part, whose
// row another process holds, with the interior's entries in its column (its mirrors, equal to
// them on a matrix symmetric bit for bit). Each row's diagonal and excess are worked out as
// ingestion works them out, in the same order of operations, so the local matrix is the
// threaded factor's bit for bit and so is its elimination.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "partitioned/assembled_ingestion.hpp"
#include "partitioned/level_rows.hpp"
#include "partitioned/part_elimination.hpp"
#include "partitioned/partitioned_factor.hpp"
#include "support/check.hpp"
#include "support/scalars.hpp"

namespace morvane {

using namespace detail;

namespace {

// Ingestion's tolerances: relative symmetry, and the dominance unit per stored entry.
constexpr f64 kSymmetryTolerance = 0x1p-49;
constexpr f64 kDominanceUnit = 0x1p-52;

void check_structure(const PartRowsRef& rows, u64 first, u64 matrix_dim) {
  if (rows.row_ptrs.empty()) internal_error("part row pointers are empty");
  const u64 count = rows.row_ptrs.size() - 1;
  if (matrix_dim >= kNone || first + count > matrix_dim) internal_error("part rows outside the matrix");
  if (rows.row_ptrs[0] != 0 || rows.row_ptrs[count] != rows.col_indices.size() ||
      rows.values.size() != rows.col_indices.size()) {
    internal_error("part row pointers differ from its entries");
  }
  for (u64 i = 0; i < count; ++i) {
    const u32 begin = rows.row_ptrs[i];
    const u32 end = rows.row_ptrs[i + 1];
    if (end < begin) internal_error("part row pointers decrease");
    for (u32 p = begin; p < end; ++p) {
      if (rows.col_indices[p] >= matrix_dim) internal_error("part column outside the matrix");
      if (p > begin && rows.col_indices[p] <= rows.col_indices[p - 1]) {
        internal_error("part columns do not increase within a row");
      }
    }
  }
}

// Row i's value in column j (0.0 when not stored): i a row of the part, numbered within it.
f64 stored(const PartRowsRef& rows, u64 i, u32 j) {
  const auto begin = rows.col_indices.begin() + rows.row_ptrs[i];
  const auto end = rows.col_indices.begin() + rows.row_ptrs[i + 1];
  const auto at = std::lower_bound(begin, end, j);
  return at != end && *at == j ? rows.values[static_cast<u64>(at - rows.col_indices.begin())] : 0.0;
}

// The rows a part holds. A process's part of the whole matrix holds a contiguous range of rows;
// a node of a level above the parts holds a set of rows of the level's interface matrix, with
// the labels of the level to tell another node's rows apart. position(v): v's place among the
// held rows, kNone for a row held elsewhere; later(v), for a row held elsewhere: whether it
// belongs to a higher label (an interior row's neighbours held elsewhere all do).
struct RangeHeld {
  u64 first;
  u64 count;

  u64 size() const { return count; }
  u32 row(u64 i) const { return static_cast<u32>(first + i); }
  u32 position(u32 v) const { return v >= first && v - first < count ? static_cast<u32>(v - first) : kNone; }
  bool later(u32 v) const { return v >= first + count; }
};

struct ListHeld {
  std::span<const u32> rows;    // ascending
  std::span<const u64> bounds;  // level-0 part j: rows bounds[j] .. bounds[j + 1] - 1
  std::span<const u32> node_of;  // the level's node of every level-0 part
  u32 node;

  u64 size() const { return rows.size(); }
  u32 row(u64 i) const { return rows[i]; }
  u32 position(u32 v) const {
    const auto at = std::lower_bound(rows.begin(), rows.end(), v);
    return at != rows.end() && *at == v ? static_cast<u32>(at - rows.begin()) : kNone;
  }
  u32 label(u32 v) const {
    const auto part = std::upper_bound(bounds.begin(), bounds.end(), u64{v}) - bounds.begin() - 1;
    return node_of[static_cast<u64>(part)];
  }
  bool later(u32 v) const { return label(v) > node; }
};

// The part's own rows as CSR (columns rows of the whole matrix, ascending; diagonal entries and
// zeros are skipped), their diagonal, excess and interface flags, one per held row; `seeded`:
// the number whose part_seed of config.seed seeds the elimination; first: DecomposedPart's.
template <class M, class Held>
DecomposedPart decompose(const Held& held, const PartRowsRef& rows, u32 seeded, const FactorConfig& config,
                         std::span<const f64> diagonal, std::span<const f64> excess,
                         std::span<const unsigned char> on_interface, u64 first) {
  const u64 count = held.size();
  const auto row_begin = [&](u64 i) { return rows.row_ptrs[i]; };
  const auto row_end = [&](u64 i) { return rows.row_ptrs[i + 1]; };

  // The interface rows, their excess, and their edges to interface rows: a row held elsewhere
  // with a higher label is on the interface, having this row as a neighbour of lower label; one
  // with a lower label lists the edge itself, knowing whether it is on the interface.
  std::vector<u32> interface_rows;
  std::vector<f64> interface_excess;
  std::vector<InterfaceEdge> interface_edges;
  std::vector<u32> interior;  // positions, ascending
  for (u64 i = 0; i < count; ++i) {
    const u32 g = held.row(i);
    if (on_interface[i] == 0) {
      interior.push_back(static_cast<u32>(i));
      continue;
    }
    interface_rows.push_back(g);
    interface_excess.push_back(excess[i]);
    for (u32 p = row_begin(i); p < row_end(i); ++p) {
      const u32 v = rows.col_indices[p];
      const f64 x = rows.values[p];
      if (v == g || x == 0.0) continue;
      const u32 at = held.position(v);
      if (at != kNone) {
        if (v > g && on_interface[at] != 0) interface_edges.push_back(InterfaceEdge{g, v, -x});
      } else if (held.later(v)) {
        interface_edges.push_back(InterfaceEdge{std::min(g, v), std::max(g, v), -x});
      }
    }
  }

  std::vector<u32> touched;
  for (const u32 i : interior) {
    const u32 g = held.row(i);
    for (u32 p = row_begin(i); p < row_end(i); ++p) {
      const u32 v = rows.col_indices[p];
      if (v == g || rows.values[p] == 0.0) continue;
      const u32 at = held.position(v);
      if (at == kNone) {
        if (!held.later(v)) internal_error("an interior row joins an earlier part");
        touched.push_back(v);
      } else if (on_interface[at] != 0) {
        touched.push_back(v);
      }
    }
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());

  PartitionedFactor::Part steps;
  std::vector<InterfaceEdge> schur_edges;
  std::vector<u32> schur_excess_rows;
  std::vector<f64> schur_excess;
  if (!interior.empty()) {
    PartMatrix local;
    std::vector<u32>& vertices = local.vertices;
    {
      std::vector<u32> inner(interior.size());
      for (u64 k = 0; k < interior.size(); ++k)
        inner[k] = held.row(interior[k]);
      vertices.resize(inner.size() + touched.size());
      std::merge(inner.begin(), inner.end(), touched.begin(), touched.end(), vertices.begin());
    }
    const u64 n = vertices.size();
    if (n >= kNone) internal_error("a part exceeds u32 capacity");
    // Held rows find their local vertex by position; rows held elsewhere (the touched rows of
    // other parts, ascending) by a search among them.
    std::vector<u32> own_local(count, kNone);
    std::vector<u32> foreign_rows;
    std::vector<u32> foreign_local;
    for (u64 l = 0; l < n; ++l) {
      const u32 at = held.position(vertices[l]);
      if (at != kNone) {
        own_local[at] = static_cast<u32>(l);
      } else {
        foreign_rows.push_back(vertices[l]);
        foreign_local.push_back(static_cast<u32>(l));
      }
    }
    const auto foreign_index = [&](u32 v) {
      return static_cast<u64>(std::lower_bound(foreign_rows.begin(), foreign_rows.end(), v) - foreign_rows.begin());
    };
    const auto local_of = [&](u32 v) {
      const u32 at = held.position(v);
      return at != kNone ? own_local[at] : foreign_local[foreign_index(v)];
    };
    const auto is_interior = [&](u32 v) {
      const u32 at = held.position(v);
      return at != kNone && on_interface[at] == 0;
    };

    // A row held elsewhere has the interior's entries in its column: (interior local vertex,
    // value) per such row, interior rows ascending within each.
    const u64 foreign = foreign_rows.size();
    std::vector<u64> foreign_starts(foreign + 1, 0);
    for (const u32 i : interior) {
      for (u32 p = row_begin(i); p < row_end(i); ++p) {
        const u32 v = rows.col_indices[p];
        if (rows.values[p] != 0.0 && held.position(v) == kNone) ++foreign_starts[foreign_index(v) + 1];
      }
    }
    for (u64 t = 0; t < foreign; ++t)
      foreign_starts[t + 1] += foreign_starts[t];
    std::vector<std::pair<u32, f64>> mirrors(foreign_starts[foreign]);
    {
      std::vector<u64> next(foreign_starts.begin(), foreign_starts.end() - 1);
      for (const u32 i : interior) {
        for (u32 p = row_begin(i); p < row_end(i); ++p) {
          const u32 v = rows.col_indices[p];
          if (rows.values[p] != 0.0 && held.position(v) == kNone) {
            mirrors[next[foreign_index(v)]++] = {own_local[i], rows.values[p]};
          }
        }
      }
    }

    CanonicalCsr csr;
    csr.row_ptrs.reserve(n + 1);
    csr.row_ptrs.push_back(0);
    std::vector<f64> local_diagonal(n, 0.0);
    std::vector<f64> local_excess(n, 0.0);
    local.interior.assign(n, 0);
    u64 foreign_seen = 0;
    for (u64 l = 0; l < n; ++l) {
      const u32 g = vertices[l];
      const u32 i = held.position(g);
      if (i == kNone) {
        // A row held elsewhere: the mirrors of the interior's entries, a diagonal of their sum.
        for (u64 k = foreign_starts[foreign_seen]; k < foreign_starts[foreign_seen + 1]; ++k) {
          csr.col_indices.push_back(mirrors[k].first);
          csr.values.push_back(mirrors[k].second);
          local_diagonal[l] = local_diagonal[l] - mirrors[k].second;
        }
        ++foreign_seen;
      } else {
        const bool inner = on_interface[i] == 0;
        for (u32 p = row_begin(i); p < row_end(i); ++p) {
          const u32 v = rows.col_indices[p];
          const f64 x = rows.values[p];
          if (v == g || x == 0.0) continue;
          if (!inner && !is_interior(v)) continue;
          csr.col_indices.push_back(local_of(v));
          csr.values.push_back(x);
          if (!inner) local_diagonal[l] = local_diagonal[l] - x;
        }
        if (inner) {
          local.interior[l] = 1;
          local_diagonal[l] = diagonal[i];
          local_excess[l] = excess[i];
        }
      }
      if (csr.col_indices.size() >= kNone) internal_error("a part exceeds u32 entry capacity");
      csr.row_ptrs.push_back(static_cast<u32>(csr.col_indices.size()));
    }
    local.ingestion = assembled_ingestion(std::move(csr), static_cast<u32>(n), std::move(local_diagonal),
                                          std::move(local_excess));

    FactorConfig part_config = config;
    part_config.seed = part_seed(config.seed, seeded);
    PartElimination done = eliminate_part_matrix<M>(local, part_config, nullptr);
    if (done.touched != touched) internal_error("a part's touched rows differ from its interface positions");
    steps = std::move(done.part);
    for (u32& r : steps.rows)
      r = held.position(r);
    steps.slots.resize(touched.size());
    for (u64 t = 0; t < touched.size(); ++t)
      steps.slots[t] = static_cast<u32>(t);
    schur_edges = std::move(done.edges);
    for (const auto& [v, w] : done.excess) {
      schur_excess_rows.push_back(v);
      schur_excess.push_back(w);
    }
  }
  return DecomposedPart(first, count, std::move(steps), std::move(interface_rows),
                        std::move(interface_excess), std::move(interface_edges), std::move(touched),
                        std::move(schur_edges), std::move(schur_excess_rows), std::move(schur_excess));
}

}  // namespace

DecomposedPart::DecomposedPart(u64 first, u64 rows, PartitionedFactor::Part part,
                               std::vector<u32> interface_rows, std::vector<f64> interface_excess,
                               std::vector<InterfaceEdge> interface_edges, std::vector<u32> touched,
                               std::vector<InterfaceEdge> schur_edges,
                               std::vector<u32> schur_excess_rows, std::vector<f64> schur_excess)
    : m_first(first),
      m_rows(rows),
      m_part(std::move(part)),
      m_interface_rows(std::move(interface_rows)),
      m_interface_excess(std::move(interface_excess)),
      m_interface_edges(std::move(interface_edges)),
      m_touched(std::move(touched)),
      m_schur_edges(std::move(schur_edges)),
      m_schur_excess_rows(std::move(schur_excess_rows)),
      m_schur_excess(std::move(schur_excess)) {
  // The passes index without checking: every index of the layout lies inside its array.
  const PartitionedFactor::Part& p = m_part;
  if (p.steps > p.rows.size() || p.scales.size() != p.steps || p.ends.size() != p.steps ||
      p.targets.size() != p.fractions.size() || p.slots.size() != m_touched.size()) {
    internal_error("part arrays differ from its steps");
  }
  u64 start = 0;
  for (const u32 end : p.ends) {
    if (end < start || end > p.targets.size()) internal_error("step entry range runs backwards or past its arrays");
    start = end;
  }
  if (start != p.targets.size()) internal_error("part entries beyond its steps");
  for (const u32 t : p.targets)
    check_index(t, p.positions(), "step target outside its part");
  for (const u32 r : p.rows)
    check_index(r, m_rows, "part row outside its rows");
  if (m_interface_excess.size() != m_interface_rows.size() ||
      m_schur_excess.size() != m_schur_excess_rows.size()) {
    internal_error("one excess per interface row");
  }
}

void DecomposedPart::forward(std::span<const f64> rhs, std::span<f64> work, std::span<f64> sent) const {
  const PartitionedFactor::Part& part = m_part;
  if (rhs.size() != m_rows || work.size() != part.positions() || sent.size() != m_touched.size()) {
    internal_error("forward pass arrays differ from the part");
  }
  f64* w = work.data();
  const u64 eliminated = part.rows.size();
  for (u64 p = 0; p < eliminated; ++p)
    w[p] = rhs[part.rows[p]];
  std::fill(work.begin() + static_cast<std::ptrdiff_t>(eliminated), work.end(), 0.0);
  forward_part(part, w);
  // The roots of blocks eliminated whole: a Laplacian's last pivot is zero.
  std::fill(w + part.steps, w + eliminated, 0.0);
  for (u64 q = 0; q < part.slots.size(); ++q)
    sent[q] = w[eliminated + q];
}

void DecomposedPart::backward(std::span<const f64> received, std::span<f64> work, std::span<f64> out) const {
  const PartitionedFactor::Part& part = m_part;
  if (received.size() != m_touched.size() || work.size() != part.positions() || out.size() != m_rows) {
    internal_error("backward pass arrays differ from the part");
  }
  f64* w = work.data();
  const u64 eliminated = part.rows.size();
  for (u64 q = 0; q < part.slots.size(); ++q)
    w[eliminated + q] = received[q];
  w[eliminated + part.slots.size()] = 0.0;  // the ground vertex
  backward_part(part, w);
  for (u64 p = 0; p < eliminated; ++p)
    out[part.rows[p]] = w[p];
}

std::expected<DecomposedPart, MorvaneError> decompose_part(const PartRowsRef& rows, u64 first,
                                                           u64 matrix_dim, u64 first_entry,
                                                           u32 part, const FactorConfig& config) {
  using namespace morvane_error;
  check_structure(rows, first, matrix_dim);
  const u64 count = rows.row_ptrs.size() - 1;
  const u64 end_row = first + count;
  // Non-finite values first, by lowest position, as ingestion reports them.
  for (u64 p = 0; p < rows.values.size(); ++p) {
    if (!is_finite(rows.values[p])) return std::unexpected(NonFiniteValue{first_entry + p});
  }
  std::vector<f64> diagonal(count, 0.0);
  std::vector<f64> excess(count, 0.0);
  std::vector<unsigned char> on_interface(count, 0);
  for (u64 i = 0; i < count; ++i) {
    const u64 g = first + i;
    f64 offsum = 0.0;  // the nonzero off-diagonal values in column order, as ingestion sums them
    for (u32 p = rows.row_ptrs[i]; p < rows.row_ptrs[i + 1]; ++p) {
      const u32 j = rows.col_indices[p];
      const f64 x = rows.values[p];
      if (j == g) {
        diagonal[i] = x;
        continue;
      }
      if (x == 0.0) continue;
      if (j >= first && j < end_row) {
        const f64 m = stored(rows, j - first, static_cast<u32>(g));
        if (x != m && std::fabs(x - m) > kSymmetryTolerance * std::fmax(std::fabs(x), std::fabs(m))) {
          return std::unexpected(NotSymmetric{std::min<u64>(g, j), std::max<u64>(g, j)});
        }
      }
      if (x > 0.0) return std::unexpected(PositiveOffDiagonal{g, j});
      if (j < first) on_interface[i] = 1;
      offsum += x;
    }
    const f64 d = diagonal[i];
    const f64 e = d + offsum;
    const f64 magnitude = d + (std::fabs(d) - e);  // |d| + |s|, in exactly this form
    if (!is_finite(magnitude)) return std::unexpected(NonFiniteRowSum{g});
    const f64 entries = static_cast<f64>(rows.row_ptrs[i + 1] - rows.row_ptrs[i]);
    const f64 tol = (magnitude * kDominanceUnit) * entries;
    if (e < -tol) return std::unexpected(NotDiagonallyDominant{g});
    if (e > tol) excess[i] = e;
  }
  const RangeHeld held{first, count};
  if (config.uses_split()) return decompose<Multi>(held, rows, part, config, diagonal, excess, on_interface, first);
  return decompose<Single>(held, rows, part, config, diagonal, excess, on_interface, first);
}

DecomposedPart decompose_level(std::span<const u32> rows, std::span<const LevelEdge> edges,
                               std::span<const LevelExcess> excess, std::span<const u64> bounds,
                               std::span<const u32> node_of, u32 node, const FactorConfig& config) {
  if (bounds.empty() || bounds[0] != 0 || node_of.size() != bounds.size() - 1) {
    internal_error("level bounds differ from the parts' labels");
  }
  for (u64 j = 1; j < bounds.size(); ++j) {
    if (bounds[j] < bounds[j - 1]) internal_error("level bounds decrease");
  }
  const ListHeld held{rows, bounds, node_of, node};
  for (const u32 r : rows) {
    if (r >= bounds.back() || held.label(r) != node) internal_error("a level node holds another node's row");
  }
  for (const LevelEdge& e : edges) {
    if (e.b >= bounds.back()) internal_error("a level edge outside the matrix");
  }
  LevelRows assembled = assemble_level_rows(rows, edges, excess);
  // The interface of the level: the rows with an entry in a row of a lower node.
  const u64 count = rows.size();
  std::vector<unsigned char> on_interface(count, 0);
  for (u64 i = 0; i < count; ++i) {
    for (u32 p = assembled.row_ptrs[i]; p < assembled.row_ptrs[i + 1]; ++p) {
      if (assembled.values[p] != 0.0 && held.label(assembled.col_indices[p]) < node) {
        on_interface[i] = 1;
        break;
      }
    }
  }
  const PartRowsRef csr{assembled.row_ptrs, assembled.col_indices, assembled.values};
  if (config.uses_split()) {
    return decompose<Multi>(held, csr, node, config, assembled.diagonal, assembled.excess, on_interface, 0);
  }
  return decompose<Single>(held, csr, node, config, assembled.diagonal, assembled.excess, on_interface, 0);
}

std::optional<IndefiniteFactor> DecomposedPart::indefinite() const {
  for (u64 s = 0; s < m_part.steps; ++s) {
    if (m_part.scales[s] < 0.0) return IndefiniteFactor{m_part.rows[s], false};
  }
  return std::nullopt;
}

u64 DecomposedPart::byte_size() const {
  const PartitionedFactor::Part& p = m_part;
  return (p.rows.size() + p.slots.size() + p.ends.size() + p.targets.size()) * sizeof(u32) +
         (p.scales.size() + p.fractions.size()) * sizeof(f64);
}

}  // namespace morvane
