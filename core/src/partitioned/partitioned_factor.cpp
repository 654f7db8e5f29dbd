// The making of a PartitionedFactor. From the ingested matrix and the labels: the interface
// (one side of every cut edge); then every part on its own thread: its local matrix (its
// interior rows whole, and the rows of the interface vertices they touch restricted to the
// interior), assembled as an ingestion, whose blocks are eliminated partially (every interior
// vertex, no interface vertex, not the ground vertex) with the part's own random stream; then
// the interface matrix: the interface rows' own edges and excess, then every part's Schur
// complement, in part order, summed into canonical rows; and its ordinary factorization, or for a
// large interface between parts that pair up, the same scheme again on it.
#include "partitioned/partitioned_factor.hpp"

#include <algorithm>
#include <numeric>
#include <optional>

#include "factorize.hpp"
#include "ingest/block_layout.hpp"
#include "partitioned/assembled_ingestion.hpp"
#include "partitioned/part_elimination.hpp"
#include "support/check.hpp"

namespace morvane::detail {
namespace {

// What one part hands to the interface: its Schur complement in interface indices, edges in
// the order the partial elimination listed them, block after block.
struct PartOutput {
  PartitionedFactor::Part part;
  std::vector<InterfaceEdge> edges;
  std::vector<std::pair<u32, f64>> excess;
};

// The fixed inputs every part reads.
struct Shared {
  const Ingestion& ingestion;
  CsrRef rows;
  std::span<const u32> part_of;
  std::span<const u32> slot_of;   // interface index of every row, kNone for interior rows
  std::span<const u32> interior;  // interior rows, part after part, ascending within a part
  std::span<const u64> starts;    // part k's interior rows: interior[starts[k] .. starts[k+1])
  const FactorConfig& config;
  Control* control;
};

// Part k's local matrix, read from the whole matrix: the interface rows it touches take their
// own entries in the interior's columns.
PartMatrix part_matrix(const Shared& s, u32 k, std::vector<u32>& local_of) {
  const std::span<const u32> interior = s.interior.subspan(s.starts[k], s.starts[k + 1] - s.starts[k]);
  const CsrRef rows = s.rows;
  const u32 own = k;
  const auto is_interior_of_part = [&](u32 v) { return s.slot_of[v] == kNone && s.part_of[v] == own; };

  // The interface vertices the interior touches, ascending.
  std::vector<u32> touched;
  for (const u32 i : interior) {
    for (u32 p = rows.row_begin(i); p < rows.row_end(i); ++p) {
      const u32 v = rows.col_indices[p];
      if (v == i || rows.values[p] == 0.0) continue;
      if (s.slot_of[v] != kNone) {
        touched.push_back(v);
      } else if (s.part_of[v] != own) {
        internal_error("an interior row joins another part's interior");
      }
    }
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());

  // The local matrix's vertices: interior and touched interface rows, ascending, so that
  // the local columns of a canonical row stay ascending.
  PartMatrix out;
  std::vector<u32>& vertices = out.vertices;
  vertices.resize(interior.size() + touched.size());
  std::merge(interior.begin(), interior.end(), touched.begin(), touched.end(), vertices.begin());
  const u64 n = vertices.size();
  if (n >= kNone) internal_error("a part exceeds u32 capacity");
  for (u64 l = 0; l < n; ++l)
    local_of[vertices[l]] = static_cast<u32>(l);

  CanonicalCsr local;
  local.row_ptrs.reserve(n + 1);
  local.row_ptrs.push_back(0);
  std::vector<f64> diagonal(n, 0.0);
  std::vector<f64> excess;
  if (s.ingestion.excess) excess.assign(n, 0.0);
  out.interior.assign(n, 0);
  for (u64 l = 0; l < n; ++l) {
    const u32 g = vertices[l];
    const bool inner = s.slot_of[g] == kNone;
    for (u32 p = rows.row_begin(g); p < rows.row_end(g); ++p) {
      const u32 v = rows.col_indices[p];
      const f64 x = rows.values[p];
      if (v == g || x == 0.0) continue;
      if (!inner && !is_interior_of_part(v)) continue;
      local.col_indices.push_back(local_of[v]);
      local.values.push_back(x);
      if (!inner) diagonal[l] = diagonal[l] - x;
    }
    if (local.col_indices.size() >= kNone) internal_error("a part exceeds u32 entry capacity");
    local.row_ptrs.push_back(static_cast<u32>(local.col_indices.size()));
    if (inner) {
      out.interior[l] = 1;
      diagonal[l] = s.ingestion.diagonal[g];
      if (s.ingestion.excess) excess[l] = (*s.ingestion.excess)[g];
    }
  }
  out.ingestion = assembled_ingestion(std::move(local), static_cast<u32>(n), std::move(diagonal),
                                      std::move(excess));
  return out;
}

template <class M>
PartOutput factor_part(const Shared& s, u32 k, std::vector<u32>& local_of) {
  if (s.starts[k] == s.starts[k + 1]) return {};  // every row of the part is on the interface, or it has none
  FactorConfig config = s.config;
  config.seed = part_seed(s.config.seed, k);
  PartElimination done = eliminate_part_matrix<M>(part_matrix(s, k, local_of), config, s.control);
  PartOutput out;
  out.part = std::move(done.part);
  out.part.slots.reserve(done.touched.size());
  for (const u32 v : done.touched)
    out.part.slots.push_back(s.slot_of[v]);
  // Interface indices ascend with the rows, so a < b holds in both.
  out.edges.reserve(done.edges.size());
  for (const InterfaceEdge& e : done.edges)
    out.edges.push_back(InterfaceEdge{s.slot_of[e.a], s.slot_of[e.b], e.weight});
  out.excess.reserve(done.excess.size());
  for (const auto& [v, e] : done.excess)
    out.excess.emplace_back(s.slot_of[v], e);
  return out;
}

// The interface matrix in canonical rows: edges merged per pair in the order given (so both
// mirrors hold the same sum), the diagonal the row's merged weights in column order plus its
// excess.
Ingestion interface_ingestion(u32 m, std::span<const InterfaceEdge> edges, std::vector<f64> excess) {
  std::vector<u32> counts(u64{m} + 1, 0);
  for (const InterfaceEdge& e : edges) {
    ++counts[e.a + 1];
    ++counts[e.b + 1];
  }
  for (u64 i = 0; i < m; ++i)
    counts[i + 1] += counts[i];
  // Every row's entries in edge order, then stably sorted by column.
  std::vector<std::pair<u32, f64>> entries(counts[m]);
  std::vector<u32> next(counts.begin(), counts.end() - 1);
  for (const InterfaceEdge& e : edges) {
    entries[next[e.a]++] = {e.b, e.weight};
    entries[next[e.b]++] = {e.a, e.weight};
  }
  CanonicalCsr rows;
  rows.row_ptrs.reserve(u64{m} + 1);
  rows.row_ptrs.push_back(0);
  std::vector<f64> diagonal(m, 0.0);
  for (u32 i = 0; i < m; ++i) {
    const auto first = entries.begin() + counts[i];
    const auto last = entries.begin() + counts[i + 1];
    std::stable_sort(first, last, [](const auto& x, const auto& y) { return x.first < y.first; });
    f64 degree = 0.0;
    bool diagonal_placed = false;
    const auto place_diagonal = [&] {
      rows.col_indices.push_back(i);
      rows.values.push_back(0.0);  // set once the row's weights are summed
      diagonal_placed = true;
    };
    u64 diagonal_at = 0;
    for (auto it = first; it != last;) {
      const u32 col = it->first;
      f64 w = 0.0;
      for (; it != last && it->first == col; ++it)
        w = w + it->second;
      if (!diagonal_placed && col > i) {
        diagonal_at = rows.values.size();
        place_diagonal();
      }
      rows.col_indices.push_back(col);
      rows.values.push_back(-w);
      degree = degree + w;
    }
    if (!diagonal_placed) {
      diagonal_at = rows.values.size();
      place_diagonal();
    }
    diagonal[i] = degree + excess[i];
    rows.values[diagonal_at] = diagonal[i];
    if (rows.col_indices.size() >= kNone) internal_error("the interface exceeds u32 entry capacity");
    rows.row_ptrs.push_back(static_cast<u32>(rows.col_indices.size()));
  }
  return assembled_ingestion(std::move(rows), m, std::move(diagonal), std::move(excess));
}

// A dense pivot of a factor made in interface indices names its interface index; the caller
// knows rows.
MorvaneError in_rows(MorvaneError error, std::span<const u32> interface_rows) {
  if (auto* exact = std::get_if<morvane_error::ExactFactorization>(&error)) {
    if (exact->pivot.vertex < interface_rows.size()) {
      exact->pivot.vertex = interface_rows[exact->pivot.vertex];
    }
  }
  return error;
}

// steps_before: the steps of the levels around this one, for the control's total (this level
// is the interface of theirs).
template <class M>
std::expected<PartitionedFactor, MorvaneError> build(const Ingestion& ingestion,
                                                     const FactorConfig& config,
                                                     std::span<const u32> part_of, u32 parts,
                                                     const FactorizeOptions& options,
                                                     u64 repartition_rows, u64 steps_before) {
  const CsrRef rows = ingestion.arrays();
  const u32 n = ingestion.matrix_dim();
  if (part_of.size() != n) internal_error("one part label per row");
  if (parts == 0) internal_error("at least one part");
  for (const u32 label : part_of) {
    if (label >= parts) internal_error("a part label beyond the parts");
  }
  Control* control = options.control;
  if (control != nullptr) control->total.store(steps_before + n, std::memory_order_relaxed);

  const std::vector<unsigned char> on_interface = interface_of(rows, part_of);
  std::vector<u32> slot_of(n, kNone);
  std::vector<u32> interface_rows;
  std::vector<u64> starts(u64{parts} + 1, 0);
  for (u32 v = 0; v < n; ++v) {
    if (on_interface[v] != 0) {
      slot_of[v] = static_cast<u32>(interface_rows.size());
      interface_rows.push_back(v);
    } else {
      ++starts[u64{part_of[v]} + 1];
    }
  }
  for (u64 k = 0; k < parts; ++k)
    starts[k + 1] += starts[k];
  std::vector<u32> interior(starts[parts]);
  {
    std::vector<u64> next(starts.begin(), starts.end() - 1);
    for (u32 v = 0; v < n; ++v) {
      if (on_interface[v] == 0) interior[next[part_of[v]]++] = v;
    }
  }

  const Shared shared{ingestion, rows, part_of, slot_of, interior, starts, config, control};
  std::vector<PartOutput> outputs(parts);
  {
    WorkerPool pool(static_cast<u32>(std::min<u64>(std::max<u32>(options.threads, 1), parts)));
    // Each thread's map from rows to local vertices: a part writes the entries of its own
    // vertices before reading them, so the array is never cleared.
    std::vector<std::vector<u32>> local_of(pool.size());
    // Larger parts first, so that no thread is left with a large one at the end.
    std::vector<u32> order(parts);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](u32 a, u32 b) {
      return starts[a + 1] - starts[a] > starts[b + 1] - starts[b];
    });
    pool.run(parts, [&](u64 task, u32 thread) {
      if (local_of[thread].size() != n) local_of[thread].assign(n, kNone);
      outputs[order[task]] = factor_part<M>(shared, order[task], local_of[thread]);
    });
  }

  // The interface matrix: its own upper entries in row order, then every part's Schur
  // complement in part order; the excess likewise.
  const u32 m = static_cast<u32>(interface_rows.size());
  std::vector<InterfaceEdge> edges;
  std::vector<f64> excess(m, 0.0);
  for (u32 i = 0; i < m; ++i) {
    const u32 g = interface_rows[i];
    for (u32 p = rows.row_begin(g); p < rows.row_end(g); ++p) {
      const u32 v = rows.col_indices[p];
      if (v <= g || rows.values[p] == 0.0 || slot_of[v] == kNone) continue;
      edges.push_back(InterfaceEdge{i, slot_of[v], -rows.values[p]});
    }
    if (ingestion.excess) excess[i] = (*ingestion.excess)[g];
  }
  u64 part_steps = steps_before;
  for (PartOutput& out : outputs) {
    edges.insert(edges.end(), out.edges.begin(), out.edges.end());
    for (const auto& [slot, e] : out.excess)
      excess[slot] = excess[slot] + e;
    out.edges = {};
    out.excess = {};
    part_steps += out.part.steps;
  }

  std::vector<u32> labels(m);
  for (u32 i = 0; i < m; ++i)
    labels[i] = part_of[interface_rows[i]];
  auto factored = factor_interface(interface_rows, labels, std::move(edges), std::move(excess), parts,
                                   config, FactorizeOptions{options.threads, control, nullptr},
                                   repartition_rows, part_steps);
  if (!factored) return std::unexpected(std::move(factored.error()));

  // The singular components of the matrix: its blocks without the ground vertex.
  std::vector<u32> singular_rows;
  std::vector<u64> singular_ends;
  if (ingestion.n_total > 0) walk_blocks(ingestion.layout, ingestion.n_total, [&](const BlockView& view) {
    if (ingestion.excess && view.last() == n) return true;
    for (u64 j = 0; j < view.length(); ++j)
      singular_rows.push_back(view.working(j));
    singular_ends.push_back(singular_rows.size());
    return true;
  });

  std::vector<PartitionedFactor::Part> done;
  done.reserve(parts);
  for (PartOutput& out : outputs)
    done.push_back(std::move(out.part));
  return PartitionedFactor(n, std::move(done), std::move(interface_rows), std::move(*factored),
                           std::move(singular_rows), std::move(singular_ends));
}

// build for the configuration's multiplicity.
std::expected<PartitionedFactor, MorvaneError> build_any(const Ingestion& ingestion,
                                                         const FactorConfig& config,
                                                         std::span<const u32> part_of, u32 parts,
                                                         const FactorizeOptions& options,
                                                         u64 repartition_rows, u64 steps_before) {
  if (config.uses_split()) {
    return build<Multi>(ingestion, config, part_of, parts, options, repartition_rows, steps_before);
  }
  return build<Single>(ingestion, config, part_of, parts, options, repartition_rows, steps_before);
}

}  // namespace

std::expected<InterfaceFactor, MorvaneError> factor_interface(std::span<const u32> interface_rows,
                                                              std::span<const u32> labels,
                                                              std::vector<InterfaceEdge> edges,
                                                              std::vector<f64> excess, u32 parts,
                                                              const FactorConfig& config,
                                                              const FactorizeOptions& options,
                                                              u64 repartition_rows, u64 part_steps) {
  const u64 m = interface_rows.size();
  if (m >= kNone || excess.size() != m) internal_error("one excess per interface row");
  if (!labels.empty() && labels.size() != m) internal_error("one part label per interface row");
  for (const u32 label : labels) {
    if (label >= parts) internal_error("an interface row's part beyond the parts");
  }
  for (const InterfaceEdge& e : edges) {
    if (e.a >= e.b || e.b >= m) internal_error("interface edge outside the interface");
  }
  FactorConfig interface_config = config;
  interface_config.seed = part_seed(config.seed, parts);

  // A large interface between parts that pair up is partitioned again, its interiors
  // eliminated in parallel in turn; otherwise it is factored whole.
  std::vector<u32> grouped;
  u32 groups = 1;
  if (!labels.empty() && m > 0 && m >= repartition_rows && parts > 1) {
    const auto [group_of, count] = pair_parts(labels, edges, parts);
    if (count > 1) {
      groups = count;
      grouped.resize(m);
      for (u64 i = 0; i < m; ++i)
        grouped[i] = group_of[labels[i]];
    }
  }
  Ingestion interface = interface_ingestion(static_cast<u32>(m), edges, std::move(excess));
  edges = {};
  if (groups > 1) {
    auto inner = build_any(interface, interface_config, grouped, groups, options, repartition_rows,
                           part_steps);
    if (!inner) return std::unexpected(in_rows(std::move(inner.error()), interface_rows));
    return InterfaceFactor{{}, std::make_shared<const PartitionedFactor>(std::move(*inner))};
  }

  Control* control = options.control;
  if (control != nullptr) {
    const u64 blocks = interface.layout ? interface.layout->ends.size() : (interface.n_total > 0 ? 1 : 0);
    control->total.store(part_steps + interface.n_total - blocks, std::memory_order_relaxed);
  }
  auto factored = factor_ingestion_blocks(interface, interface_config,
                                          FactorizeOptions{options.threads, control, nullptr});
  if (!factored) return std::unexpected(in_rows(std::move(factored.error()), interface_rows));
  return InterfaceFactor{StreamedFactor(std::move(*factored)), nullptr};
}

std::pair<std::vector<u32>, u32> pair_parts(std::span<const u32> labels,
                                            std::span<const InterfaceEdge> edges, u32 parts) {
  // The edges between two parts, counted per pair of labels (lower first).
  std::vector<std::pair<u32, u32>> between;
  for (const InterfaceEdge& e : edges) {
    const u32 p = labels[e.a];
    const u32 q = labels[e.b];
    if (p != q) between.emplace_back(std::min(p, q), std::max(p, q));
  }
  std::sort(between.begin(), between.end());
  std::vector<LabelPairCount> counted;
  for (u64 i = 0; i < between.size();) {
    u64 j = i;
    while (j < between.size() && between[j] == between[i])
      ++j;
    counted.push_back({between[i].first, between[i].second, j - i});
    i = j;
  }
  std::vector<unsigned char> present(parts, 0);
  for (const u32 label : labels)
    present[label] = 1;
  return pair_counted(counted, present, parts);
}

std::vector<unsigned char> interface_of(const CsrRef& rows, std::span<const u32> part_of) {
  std::vector<unsigned char> out(rows.n, 0);
  for (u32 i = 0; i < rows.n; ++i) {
    for (u32 p = rows.row_begin(i); p < rows.row_end(i); ++p) {
      const u32 j = rows.col_indices[p];
      if (j != i && rows.values[p] != 0.0 && part_of[j] < part_of[i]) {
        out[i] = 1;
        break;
      }
    }
  }
  return out;
}

std::expected<PartitionedFactor, MorvaneError> factor_partitioned(const Ingestion& ingestion,
                                                                  const FactorConfig& config,
                                                                  std::span<const u32> part_of,
                                                                  u32 parts,
                                                                  const FactorizeOptions& options,
                                                                  u64 repartition_rows) {
  if (options.stats != nullptr) options.stats->matrix_edges = ingestion.edge_count;
  return build_any(ingestion, config, part_of, parts, options, repartition_rows, 0);
}

}  // namespace morvane::detail

namespace morvane {

u64 part_seed(u64 seed, u64 part) {
  u64 z = seed + (part + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::pair<std::vector<u32>, u32> pair_counted(std::span<const LabelPairCount> counted,
                                              std::span<const unsigned char> present, u32 parts) {
  using detail::internal_error;
  if (present.size() != parts) internal_error("one presence flag per label");
  for (u64 i = 0; i < counted.size(); ++i) {
    const LabelPairCount& c = counted[i];
    if (c.p >= c.q || c.q >= parts || c.edges == 0) internal_error("a counted pair of labels out of range");
    if (present[c.p] == 0 || present[c.q] == 0) internal_error("a counted pair of labels without interface rows");
    if (i > 0 && std::pair(counted[i - 1].p, counted[i - 1].q) >= std::pair(c.p, c.q)) {
      internal_error("counted pairs of labels out of order");
    }
  }
  // Every pair of labels once with its count, from both ends: neighbours[starts[p] ..
  // starts[p + 1]) are p's, ascending.
  struct Neighbour {
    u32 part;
    u64 edges;
  };
  std::vector<u64> starts(u64{parts} + 1, 0);
  for (const LabelPairCount& c : counted) {
    ++starts[u64{c.p} + 1];
    ++starts[u64{c.q} + 1];
  }
  for (u64 p = 0; p < parts; ++p)
    starts[p + 1] += starts[p];
  std::vector<Neighbour> neighbours(starts[parts]);
  {
    std::vector<u64> next(starts.begin(), starts.end() - 1);
    for (const LabelPairCount& c : counted) {
      neighbours[next[c.p]++] = {c.q, c.edges};
      neighbours[next[c.q]++] = {c.p, c.edges};
    }
  }
  // Parts without rows here (part 0 has none on the first interface) would only take a
  // partner from the others: they join group 0, where they change nothing.
  std::vector<u32> group_of(parts, detail::kNone);
  u32 groups = 0;
  for (u32 p = 0; p < parts; ++p) {
    if (group_of[p] != detail::kNone || present[p] == 0) continue;
    u32 best = detail::kNone;
    u64 most = 0;
    for (u64 i = starts[p]; i < starts[p + 1]; ++i) {
      const Neighbour& q = neighbours[i];
      // Ascending parts: a strict > keeps the lowest among equal counts.
      if (group_of[q.part] == detail::kNone && q.edges > most) {
        best = q.part;
        most = q.edges;
      }
    }
    group_of[p] = groups;
    if (best != detail::kNone) group_of[best] = groups;
    ++groups;
  }
  for (u32& group : group_of) {
    if (group == detail::kNone) group = 0;
  }
  return {std::move(group_of), std::max<u32>(groups, 1)};
}

std::expected<InterfaceFactor, MorvaneError> factorize_interface(
    std::span<const u32> interface_rows, std::vector<InterfaceEdge> edges, std::vector<f64> excess,
    u32 parts, const FactorConfig& config, const FactorizeOptions& options,
    std::span<const u32> interface_parts, u64 repartition_rows) {
  return detail::factor_interface(interface_rows, interface_parts, std::move(edges), std::move(excess),
                                  parts, config, options, repartition_rows, 0);
}

std::expected<PartitionedFactor, MorvaneError> factorize_partitioned(
    const CsrRef& csr, const FactorConfig& config, std::span<const u32> part_of, u32 parts,
    const FactorizeOptions& options, u64 repartition_rows) {
  auto ingestion = detail::ingest(csr, options.threads);
  if (!ingestion) return std::unexpected(std::move(ingestion.error()));
  return detail::factor_partitioned(*ingestion, config, part_of, parts, options, repartition_rows);
}

}  // namespace morvane
