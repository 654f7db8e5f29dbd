// Parts of a matrix eliminated one at a time from their own rows, as processes that each hold
// a range of rows do: with the interface assembled in part order, factor and application are
// the threaded partitioned factor's with the same labels, bit for bit; a part with no rows, no
// interior or no interface works; and the checks of a part's rows report what ingestion would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/problems.hpp"
#include "morvane/morvane.hpp"

namespace morvane {
namespace {

using detail::fixtures::OwnedCsr;

// Compares the byte images rather than the values, so 0.0 and -0.0 differ and a NaN equals itself
// when the bits agree. Two empty spans are equal without calling memcmp, whose pointers may then
// be null; 8 is the size of an f64.
bool same_bits(std::span<const f64> a, std::span<const f64> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 8 * a.size()) == 0);
}

// Rows first through end - 1 of the CSR: the row pointer span keeps end - first + 1 entries, so
// the last row has its end. Its values are still offsets into the whole matrix, and the column and
// value spans cover entries row_ptrs[first] through row_ptrs[end] - 1.
PartRowsRef rows_of(const OwnedCsr& a, u64 first, u64 end) {
  const u32 begin = a.row_ptrs[first];
  const u32 stop = a.row_ptrs[end];
  return PartRowsRef{std::span<const u32>(a.row_ptrs).subspan(first, end - first + 1),
                     std::span<const u32>(a.col_indices).subspan(begin, stop - begin),
                     std::span<const f64>(a.values).subspan(begin, stop - begin)};
}

// Part k holds rows bounds[k] .. bounds[k + 1] - 1; the row pointers of a slice start at its
// first entry, so they are rebased as a process's own would be.
struct Decomposed {
  // One entry per part, in part order, even when a part failed, so index k is always part k.
  std::vector<DecomposedPart> parts;
  // The parts' interface rows concatenated in part order; slot searches it with lower_bound, so
  // lookups rely on it being ascending.
  std::vector<u32> interface_rows;
  InterfaceFactor interface;
};

// The copied row pointers are rebased so the slice starts at 0. decompose_part also gets the
// slice's first row, the matrix dimension and the entry offset of the first row, which lets its
// errors name whole-matrix rows and CSR positions (the non-finite case below reports position 16).
std::expected<DecomposedPart, MorvaneError> part_of(const OwnedCsr& a, u64 first, u64 end, u32 k,
                                                    const FactorConfig& config) {
  const PartRowsRef slice = rows_of(a, first, end);
  std::vector<u32> ptrs(slice.row_ptrs.begin(), slice.row_ptrs.end());
  for (u32& p : ptrs)
    p -= a.row_ptrs[first];
  return decompose_part(PartRowsRef{ptrs, slice.col_indices, slice.values}, first, a.n,
                        a.row_ptrs[first], k, config);
}

// Index of the first element of the ascending rows not less than row, which is row's index when it
// is present; for rows {3, 7, 12}, slot(rows, 7) is 1.
u32 slot(std::span<const u32> rows, u32 row) {
  return static_cast<u32>(std::lower_bound(rows.begin(), rows.end(), row) - rows.begin());
}

// Does what the processes would do: eliminates each part from its own rows, then assembles the
// interface matrix and factors it. repartition_rows is passed through so the interface is
// partitioned again on the same terms as the threaded factor.
Decomposed decompose(const OwnedCsr& a, const std::vector<u64>& bounds, const FactorConfig& config,
                     u64 repartition_rows = kRepartitionRows) {
  Decomposed d;
  // bounds holds one entry more than there are parts; the last is the matrix dimension.
  const u32 parts = static_cast<u32>(bounds.size() - 1);
  for (u32 k = 0; k < parts; ++k) {
    auto part = part_of(a, bounds[k], bounds[k + 1], k, config);
    EXPECT_TRUE(part.has_value());
    // A failed part, already reported by EXPECT_TRUE, is replaced by a default part so later
    // indices stay aligned.
    d.parts.push_back(part ? std::move(*part) : DecomposedPart());
  }
  // What the process that factors the interface assembles, in part order.
  std::vector<f64> excess;
  // The part owning each interface row, parallel to interface_rows.
  std::vector<u32> interface_parts;
  for (u32 k = 0; k < parts; ++k) {
    const DecomposedPart& p = d.parts[k];
    d.interface_rows.insert(d.interface_rows.end(), p.interface_rows().begin(), p.interface_rows().end());
    excess.insert(excess.end(), p.interface_excess().begin(), p.interface_excess().end());
    interface_parts.insert(interface_parts.end(), p.interface_rows().size(), k);
  }
  // Edges are listed in a fixed order: every part's own interface edges first, then every part's
  // Schur complement edges. The bit-for-bit comparison with the threaded factor depends on that
  // order being the same.
  std::vector<InterfaceEdge> edges;
  for (const DecomposedPart& p : d.parts) {
    for (const InterfaceEdge& e : p.interface_edges())
      edges.push_back({slot(d.interface_rows, e.a), slot(d.interface_rows, e.b), e.weight});
  }
  for (const DecomposedPart& p : d.parts) {
    for (const InterfaceEdge& e : p.schur_edges())
      edges.push_back({slot(d.interface_rows, e.a), slot(d.interface_rows, e.b), e.weight});
    // Schur excess is added onto the interface excess in part order, because floating-point sums
    // depend on the order of their terms.
    for (u64 i = 0; i < p.schur_excess_rows().size(); ++i) {
      f64& x = excess[slot(d.interface_rows, p.schur_excess_rows()[i])];
      x = x + p.schur_excess()[i];
    }
  }
  // The empty braces fill the parameter between config and the part of each interface row. The
  // result has a whole factor and, when repartitioned, a partitioned one.
  auto f = factorize_interface(d.interface_rows, std::move(edges), std::move(excess), parts, config, {},
                               interface_parts, repartition_rows);
  EXPECT_TRUE(f.has_value());
  // On failure the interface stays default-constructed.
  if (f) d.interface = std::move(*f);
  return d;
}

// One solve as the processes would run it: each part's forward pass, then its sent values added
// into the interface right-hand side, then the interface solve, then each part's backward pass.
// Interface rows are written last, so they hold the interface solution.
std::vector<f64> apply_decomposed(const Decomposed& d, std::span<const f64> b) {
  std::vector<f64> out(b.size(), 0.0);
  const u64 m = d.interface_rows.size();
  // xs starts as b at the interface rows, and the parts' contributions are added onto it.
  std::vector<f64> xs(m), ys(m), work(d.interface.whole.n());
  for (u64 i = 0; i < m; ++i)
    xs[i] = b[d.interface_rows[i]];
  // One work array per part, kept from forward to backward because backward reads what forward
  // left there.
  std::vector<std::vector<f64>> works;
  for (const DecomposedPart& p : d.parts) {
    works.emplace_back(p.work_size());
    std::vector<f64> sent(p.touched().size());
    p.forward(b.subspan(p.first(), p.row_count()), works.back(), sent);
    for (u64 q = 0; q < sent.size(); ++q) {
      f64& x = xs[slot(d.interface_rows, p.touched()[q])];
      x = x + sent[q];
    }
  }
  // The partitioned interface applies without a caller's work array. An empty interface skips the
  // solve and leaves ys empty.
  if (d.interface.partitioned) {
    EXPECT_TRUE(d.interface.partitioned->apply(xs, ys).has_value());
  } else if (m > 0) {
    EXPECT_TRUE(d.interface.whole.apply(xs, ys, work).has_value());
  }
  for (u64 k = 0; k < d.parts.size(); ++k) {
    const DecomposedPart& p = d.parts[k];
    std::vector<f64> received;
    for (const u32 v : p.touched())
      received.push_back(ys[slot(d.interface_rows, v)]);
    p.backward(received, works[k], std::span<f64>(out).subspan(p.first(), p.row_count()));
  }
  for (u64 i = 0; i < m; ++i)
    out[d.interface_rows[i]] = ys[i];
  return out;
}

// Maps each row to the part whose range holds it. For bounds {0, 300, 300, 301, 900}: rows 0-299
// get 0, no row gets 1, row 300 gets 2 and rows 301-899 get 3.
std::vector<u32> labels_of(const std::vector<u64>& bounds) {
  std::vector<u32> labels(bounds.back());
  for (u32 k = 0; k + 1 < bounds.size(); ++k)
    std::fill(labels.begin() + static_cast<std::ptrdiff_t>(bounds[k]),
              labels.begin() + static_cast<std::ptrdiff_t>(bounds[k + 1]), k);
  return labels;
}

struct Case {
  std::string name;
  OwnedCsr matrix;
  std::vector<u64> bounds;
  bool singular;  // the threaded factor's application projects, the decomposed one does not
};

TEST(DecomposedPartTest, EqualsThePartitionedFactorBitForBit) {
  const OwnedCsr grid = detail::fixtures::grid2d(30, 30, true);
  const OwnedCsr cube = detail::fixtures::grid3d(8, 8, 8, true);
  const OwnedCsr weighted = detail::fixtures::random_weighted(300, 600, 4.0, 1.0, 2);
  const OwnedCsr laplacian = detail::fixtures::grid2d(24, 20, false);
  const OwnedCsr regular = detail::fixtures::random_regular(400, 8, 5);
  const std::vector<Case> cases = {
      {"grid2d, 1 part", grid, {0, 900}, false},
      {"grid2d, 2 parts", grid, {0, 450, 900}, false},
      {"grid2d, 7 uneven parts", grid, {0, 100, 230, 400, 410, 600, 899, 900}, false},
      // Part 1 holds no rows, part 2 a single row, which is on the interface: no interior.
      {"grid2d, empty and one-row parts", grid, {0, 300, 300, 301, 900}, false},
      {"grid3d, 3 parts", cube, {0, 170, 340, 512}, false},
      {"random weighted, 3 parts", weighted, {0, 100, 200, 300}, false},
      {"singular grid2d, 4 parts", laplacian, {0, 120, 240, 360, 480}, true},
      {"random regular, 4 parts", regular, {0, 100, 200, 300, 400}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The interface factored whole, and partitioned again whatever its size.
    for (const auto& [split, repartition_rows] :
         {std::pair{std::optional<u32>(), kRepartitionRows}, std::pair{std::optional<u32>(2), kRepartitionRows},
          std::pair{std::optional<u32>(), u64{1}}}) {
      SCOPED_TRACE(split ? "split 2" : "single edges");
      SCOPED_TRACE(repartition_rows);
      FactorConfig config;
      config.seed = 11;
      config.split = split;
      const u32 parts = static_cast<u32>(c.bounds.size() - 1);
      // The threaded factor gets the labels drawn from the same bounds, so its parts are these
      // parts.
      auto threaded = factorize_partitioned(c.matrix.view(), config, labels_of(c.bounds), parts, {},
                                            repartition_rows);
      ASSERT_TRUE(threaded.has_value());
      const Decomposed d = decompose(c.matrix, c.bounds, config, repartition_rows);
      EXPECT_EQ(d.interface_rows, std::vector<u32>(threaded->interface_rows().begin(),
                                                   threaded->interface_rows().end()));
      // The interface factors are compared as serialized byte images, so every step and value must
      // agree.
      EXPECT_EQ(Factorization(d.interface.whole, std::nullopt).serialize(),
                Factorization(threaded->interface_factor(), std::nullopt).serialize());
      // Either both interfaces were repartitioned or neither was.
      ASSERT_EQ(d.interface.partitioned != nullptr, threaded->interface_parts() != nullptr);
      // Three parts holding interface rows make at least two pairs, so a second level.
      const auto holding = std::count_if(d.parts.begin(), d.parts.end(),
                                         [](const DecomposedPart& p) { return !p.interface_rows().empty(); });
      if (repartition_rows == 1 && holding >= 3) {
        EXPECT_NE(d.interface.partitioned, nullptr);
      }
      if (d.interface.partitioned) {
        // The threaded factor counts the level of the original parts as well, hence one more
        // level.
        EXPECT_EQ(d.interface.partitioned->levels() + 1, threaded->levels());
        EXPECT_EQ(d.interface.partitioned->step_count(), threaded->interface_parts()->step_count());
        EXPECT_EQ(d.interface.partitioned->entry_count(), threaded->interface_parts()->entry_count());
      }
      for (u32 k = 0; k < parts; ++k) {
        // The decomposed part numbers its rows from its first row; the threaded part uses
        // whole-matrix rows, hence the offset bounds[k].
        const auto& x = d.parts[k].part();
        const auto& y = threaded->parts()[k];
        ASSERT_EQ(x.rows.size(), y.rows.size());
        for (u64 p = 0; p < x.rows.size(); ++p)
          EXPECT_EQ(x.rows[p] + c.bounds[k], y.rows[p]);
        EXPECT_EQ(x.targets, y.targets);
        EXPECT_EQ(x.ends, y.ends);
        EXPECT_TRUE(same_bits(x.fractions, y.fractions));
        EXPECT_TRUE(same_bits(x.scales, y.scales));
        // touched holds whole-matrix rows, while slots index the threaded factor's interface rows;
        // mapping each slot through those rows must give the same row.
        ASSERT_EQ(d.parts[k].touched().size(), y.slots.size());
        for (u64 q = 0; q < y.slots.size(); ++q)
          EXPECT_EQ(d.parts[k].touched()[q], threaded->interface_rows()[y.slots[q]]);
      }
      if (c.singular) continue;
      std::vector<f64> b(c.matrix.n);
      for (u64 i = 0; i < b.size(); ++i)
        b[i] = static_cast<f64>((i * 37) % 101) / 101.0 - 0.5;
      std::vector<f64> z(c.matrix.n);
      ASSERT_TRUE(threaded->apply(b, z).has_value());
      EXPECT_TRUE(same_bits(apply_decomposed(d, b), z));
    }
  }
}

// The levels of the interface over processes, simulated one node after the other: every level's
// nodes (the parts at level 0) hand their contributions to the nodes of the next, which
// decompose_level assembles and eliminates, until the remainder is factored whole.
struct Node {
  DecomposedPart part;
  std::vector<u32> rows;  // held rows of the whole matrix, ascending
};

struct Levels {
  std::vector<std::vector<Node>> nodes;  // nodes[0]: the parts
  std::vector<u32> top_rows;             // the remainder's rows, ascending
  // The remainder's factor, left default when every node has an empty interface.
  InterfaceFactor top;
};

// The contributions of a level's nodes to the next level's interface matrix, as LevelEdge and
// LevelExcess: own edges and excess from source 0, node k's Schur complement from source k + 1.
struct Contributions {
  std::vector<LevelEdge> edges;
  std::vector<LevelExcess> excess;
};

// All own edges and excess of every node come first with source 0; then each node's Schur edges,
// tagged with source k + 1 and their index within the node, and then its Schur excess.
Contributions contributions(const std::vector<Node>& nodes) {
  Contributions c;
  for (const Node& node : nodes) {
    const DecomposedPart& p = node.part;
    for (const InterfaceEdge& e : p.interface_edges())
      c.edges.push_back({e.a, e.b, e.weight, 0, 0});
    for (u64 i = 0; i < p.interface_rows().size(); ++i)
      c.excess.push_back({p.interface_rows()[i], p.interface_excess()[i], 0});
  }
  for (u32 k = 0; k < nodes.size(); ++k) {
    const DecomposedPart& p = nodes[k].part;
    for (u64 i = 0; i < p.schur_edges().size(); ++i) {
      const InterfaceEdge& e = p.schur_edges()[i];
      c.edges.push_back({e.a, e.b, e.weight, k + 1, i});
    }
    for (u64 i = 0; i < p.schur_excess_rows().size(); ++i)
      c.excess.push_back({p.schur_excess_rows()[i], p.schur_excess()[i], k + 1});
  }
  return c;
}

// Finds the part holding row (upper_bound, minus one, skips empty parts), then the node that part
// now belongs to. For bounds {0, 300, 300, 301, 900}, row 300 is part 2.
u32 label_of(const std::vector<u64>& bounds, const std::vector<u32>& node_of, u32 row) {
  return node_of[static_cast<u64>(std::upper_bound(bounds.begin(), bounds.end(), u64{row}) - bounds.begin() - 1)];
}

Levels distribute(const OwnedCsr& a, const std::vector<u64>& bounds, const FactorConfig& config,
                  u64 repartition_rows) {
  Levels out;
  const u32 parts = static_cast<u32>(bounds.size() - 1);
  // Level 0 holds one node per part, each owning its contiguous rows.
  out.nodes.emplace_back();
  for (u32 k = 0; k < parts; ++k) {
    auto part = part_of(a, bounds[k], bounds[k + 1], k, config);
    EXPECT_TRUE(part.has_value());
    Node node{part ? std::move(*part) : DecomposedPart(), {}};
    for (u64 r = bounds[k]; r < bounds[k + 1]; ++r)
      node.rows.push_back(static_cast<u32>(r));
    out.nodes[0].push_back(std::move(node));
  }
  // node_of[k]: the node that part k belongs to at the current level; at first each part is its
  // own node.
  std::vector<u32> node_of(parts);
  for (u32 k = 0; k < parts; ++k)
    node_of[k] = k;
  // A copy of the config whose seed advances each level, as the threaded factor's does.
  FactorConfig level = config;
  for (;;) {
    const std::vector<Node>& nodes = out.nodes.back();
    const u32 count = static_cast<u32>(nodes.size());
    std::vector<u32> rows;
    for (const Node& node : nodes)
      rows.insert(rows.end(), node.part.interface_rows().begin(), node.part.interface_rows().end());
    // Sorted, because slot and binary_search need ascending rows while the nodes list theirs in
    // node order.
    std::sort(rows.begin(), rows.end());
    // With no interface rows left, nothing remains to factor; top_rows stays empty and
    // apply_levels skips the remainder.
    if (rows.empty()) return out;
    const Contributions c = contributions(nodes);
    const auto label = [&](u32 row) { return label_of(bounds, node_of, row); };

    std::vector<u32> group_of;
    u32 groups = 1;
    // Nodes are paired only when the interface is large enough and has more than one node;
    // otherwise groups stays 1 and the remainder is factored whole.
    if (rows.size() >= repartition_rows && count > 1) {
      std::vector<std::pair<u32, u32>> between;
      for (const LevelEdge& e : c.edges) {
        // Only edges between different nodes count, each keyed by its unordered pair (smaller
        // label first).
        if (label(e.a) != label(e.b)) between.emplace_back(std::min(label(e.a), label(e.b)), std::max(label(e.a), label(e.b)));
      }
      // After sorting, equal pairs are adjacent, so one pass counts the edges of each pair.
      std::sort(between.begin(), between.end());
      std::vector<LabelPairCount> counted;
      for (const auto& pair : between) {
        if (!counted.empty() && counted.back().p == pair.first && counted.back().q == pair.second) {
          ++counted.back().edges;
        } else {
          counted.push_back({pair.first, pair.second, 1});
        }
      }
      // Marks the nodes holding at least one interface row.
      std::vector<unsigned char> present(count, 0);
      for (const u32 r : rows)
        present[label(r)] = 1;
      std::tie(group_of, groups) = pair_counted(counted, present, count);
    }
    if (groups <= 1) {
      // The remainder, factored whole: its edges in the threaded factor's order, own edges in
      // row order, then every node's in node order.
      std::vector<InterfaceEdge> edges;
      std::vector<f64> excess(rows.size(), 0.0);
      std::vector<LevelEdge> own;
      for (const LevelEdge& e : c.edges) {
        if (e.source == 0) own.push_back(e);
      }
      // Own edges in (a, b) row order; Schur edges follow in node order, unsorted.
      std::sort(own.begin(), own.end(), [](const LevelEdge& x, const LevelEdge& y) {
        return std::pair(x.a, x.b) < std::pair(y.a, y.b);
      });
      for (const LevelEdge& e : own)
        edges.push_back({slot(rows, e.a), slot(rows, e.b), e.weight});
      for (const LevelEdge& e : c.edges) {
        if (e.source != 0) edges.push_back({slot(rows, e.a), slot(rows, e.b), e.weight});
      }
      for (const LevelExcess& x : c.excess) {
        f64& e = excess[slot(rows, x.row)];
        e = e + x.weight;
      }
      // Factored with the defaults for the trailing parameters, unlike decompose, so the remainder
      // is not partitioned again.
      auto top = factorize_interface(rows, std::move(edges), std::move(excess), count, level);
      EXPECT_TRUE(top.has_value());
      if (top) out.top = std::move(*top);
      out.top_rows = rows;
      return out;
    }
    // Composes the mapping, so each part now names its group at the next level.
    for (u32& node : node_of)
      node = group_of[node];
    // The seed advances from the previous one and the node count.
    level.seed = part_seed(level.seed, count);
    std::vector<Node> next;
    for (u32 g = 0; g < groups; ++g) {
      Node node;
      // Rows are taken from the sorted list, so node.rows is ascending, as held's binary_search
      // requires.
      for (const u32 r : rows) {
        if (label(r) == g) node.rows.push_back(r);
      }
      const auto held = [&](u32 r) { return std::binary_search(node.rows.begin(), node.rows.end(), r); };
      std::vector<LevelEdge> edges;
      std::vector<LevelExcess> excess;
      // An edge goes to every group holding either end, so an edge between two groups reaches
      // both.
      for (const LevelEdge& e : c.edges) {
        if (held(e.a) || held(e.b)) edges.push_back(e);
      }
      for (const LevelExcess& x : c.excess) {
        if (held(x.row)) excess.push_back(x);
      }
      node.part = decompose_level(node.rows, edges, excess, bounds, node_of, g, level);
      next.push_back(std::move(node));
    }
    out.nodes.push_back(std::move(next));
  }
}

// One application, level after level: every node's forward pass, each level's right-hand side
// summed in node order at the rows of the next, the remainder's factor, then the backward passes.
std::vector<f64> apply_levels(const Levels& t, std::span<const f64> b) {
  // rhs[l] is level l's right-hand side, indexed by whole-matrix row; only the rows of the next
  // interface are nonzero in later levels.
  const u64 n = b.size();
  std::vector<std::vector<f64>> rhs{std::vector<f64>(b.begin(), b.end())};
  std::vector<std::vector<std::vector<f64>>> works;
  for (const std::vector<Node>& nodes : t.nodes) {
    const std::vector<f64>& here = rhs.back();
    std::vector<f64> next(n, 0.0);
    works.emplace_back();
    for (const Node& node : nodes) {
      // Interface rows first carry their current value; the forward contributions are then added
      // in node order, which fixes the bits of each sum.
      for (const u32 r : node.part.interface_rows())
        next[r] = here[r];
    }
    for (const Node& node : nodes) {
      std::vector<f64> local;
      for (const u32 r : node.rows)
        local.push_back(here[r]);
      // Each node's work is kept by level and node for its backward pass.
      works.back().emplace_back(node.part.work_size());
      std::vector<f64> sent(node.part.touched().size());
      node.part.forward(local, works.back().back(), sent);
      for (u64 q = 0; q < sent.size(); ++q)
        next[node.part.touched()[q]] = next[node.part.touched()[q]] + sent[q];
    }
    rhs.push_back(std::move(next));
  }
  std::vector<f64> out(n, 0.0);
  if (!t.top_rows.empty()) {
    const u64 m = t.top_rows.size();
    std::vector<f64> xs(m), ys(m);
    for (u64 i = 0; i < m; ++i)
      xs[i] = rhs.back()[t.top_rows[i]];
    // distribute factors the remainder without repartitioning, so only the whole factor is
    // expected.
    EXPECT_TRUE(t.top.partitioned == nullptr);
    std::vector<f64> work(t.top.whole.n());
    EXPECT_TRUE(t.top.whole.apply(xs, ys, work).has_value());
    for (u64 i = 0; i < m; ++i)
      out[t.top_rows[i]] = ys[i];
  }
  // Backward from the last level to the first; `l-- > 0` lets the unsigned index stop after 0.
  for (u64 l = t.nodes.size(); l-- > 0;) {
    for (u64 k = 0; k < t.nodes[l].size(); ++k) {
      const Node& node = t.nodes[l][k];
      std::vector<f64> received, local(node.rows.size());
      // Values at touched rows come from higher levels or the remainder, which were solved before
      // this level.
      for (const u32 r : node.part.touched())
        received.push_back(out[r]);
      node.part.backward(received, works[l][k], local);
      for (u64 i = 0; i < node.rows.size(); ++i) {
        // A node writes only its interior rows; its interface rows keep the values solved above.
        if (!std::binary_search(node.part.interface_rows().begin(), node.part.interface_rows().end(), node.rows[i])) {
          out[node.rows[i]] = local[i];
        }
      }
    }
  }
  return out;
}

TEST(DecomposedPartTest, LevelsOverProcessesAreThePartitionedFactorsLevels) {
  const OwnedCsr grid = detail::fixtures::grid2d(30, 30, true);
  const OwnedCsr cube = detail::fixtures::grid3d(8, 8, 8, true);
  const OwnedCsr weighted = detail::fixtures::random_weighted(300, 600, 4.0, 1.0, 2);
  const OwnedCsr regular = detail::fixtures::random_regular(400, 8, 5);
  // Seventeen bounds of 16 stripes, rounded down: 0, 56, 112, 168, 225, ... 900.
  std::vector<u64> stripes;
  for (u64 k = 0; k <= 16; ++k)
    stripes.push_back(k * 900 / 16);
  const std::vector<Case> cases = {
      // Stripes pair with their neighbours: four levels of nodes, some left alone.
      {"grid2d, 16 stripes", grid, stripes, false},
      {"grid2d, 7 uneven parts", grid, {0, 100, 230, 400, 410, 600, 899, 900}, false},
      {"grid2d, empty and one-row parts", grid, {0, 300, 300, 301, 900}, false},
      {"grid3d, 5 parts", cube, {0, 100, 200, 300, 400, 512}, false},
      // Parts of a random graph touch rows of every other: nodes hold rows of many parts.
      {"random weighted, 6 parts", weighted, {0, 50, 100, 150, 200, 250, 300}, false},
      {"random regular, 8 parts", regular, {0, 50, 100, 150, 200, 250, 300, 350, 400}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Repartitioning always (threshold 1), the same with edges split in two, a threshold of 40,
    // and the default, which the check below expects to leave a single level of nodes.
    for (const auto& [split, repartition_rows] :
         {std::pair{std::optional<u32>(), u64{1}}, std::pair{std::optional<u32>(2), u64{1}},
          std::pair{std::optional<u32>(), u64{40}}, std::pair{std::optional<u32>(), kRepartitionRows}}) {
      SCOPED_TRACE(split ? "split 2" : "single edges");
      SCOPED_TRACE(repartition_rows);
      FactorConfig config;
      config.seed = 5;
      config.split = split;
      const u32 parts = static_cast<u32>(c.bounds.size() - 1);
      auto threaded = factorize_partitioned(c.matrix.view(), config, labels_of(c.bounds), parts, {},
                                            repartition_rows);
      ASSERT_TRUE(threaded.has_value());
      const Levels t = distribute(c.matrix, c.bounds, config, repartition_rows);
      // Level by level, every node is the threaded level's part, in rows of the whole matrix.
      const PartitionedFactor* level = &*threaded;
      std::vector<u32> global(c.matrix.n);  // the whole matrix's row of every row of `level`
      for (u32 r = 0; r < c.matrix.n; ++r)
        global[r] = r;
      for (u64 l = 0; l < t.nodes.size(); ++l) {
        SCOPED_TRACE(l);
        ASSERT_NE(level, nullptr);
        ASSERT_EQ(level->parts().size(), t.nodes[l].size());
        // next: the whole-matrix row of each interface row of this level, which becomes global for
        // the next.
        std::vector<u32> next(level->interface_rows().size());
        for (u64 i = 0; i < next.size(); ++i)
          next[i] = global[level->interface_rows()[i]];
        for (u64 k = 0; k < t.nodes[l].size(); ++k) {
          const Node& node = t.nodes[l][k];
          const PartitionedFactor::Part& x = node.part.part();
          const PartitionedFactor::Part& y = level->parts()[k];
          ASSERT_EQ(x.rows.size(), y.rows.size());
          for (u64 p = 0; p < x.rows.size(); ++p)
            EXPECT_EQ(node.rows[x.rows[p]], global[y.rows[p]]);
          EXPECT_EQ(x.targets, y.targets);
          EXPECT_EQ(x.ends, y.ends);
          EXPECT_TRUE(same_bits(x.fractions, y.fractions));
          EXPECT_TRUE(same_bits(x.scales, y.scales));
          ASSERT_EQ(node.part.touched().size(), y.slots.size());
          for (u64 q = 0; q < y.slots.size(); ++q)
            EXPECT_EQ(node.part.touched()[q], next[y.slots[q]]);
        }
        global = std::move(next);
        level = level->interface_parts();
      }
      // The remainder is the innermost interface, factored whole.
      ASSERT_EQ(level, nullptr);
      // Three parts holding interface rows make at least two nodes, so a level of them; 15
      // stripes holding some pair up four times.
      const auto holding = std::count_if(t.nodes[0].begin(), t.nodes[0].end(),
                                         [](const Node& node) { return !node.part.interface_rows().empty(); });
      if (repartition_rows == 1 && holding >= 3) {
        EXPECT_GE(t.nodes.size(), holding >= 15 ? 4u : 2u);
      }
      // The default threshold leaves the interface whole, so only the parts' level exists.
      if (repartition_rows == kRepartitionRows) {
        EXPECT_EQ(t.nodes.size(), 1u);
      }
      // The deepest nested factor, whose interface is the remainder.
      const PartitionedFactor* innermost = &*threaded;
      while (innermost->interface_parts() != nullptr)
        innermost = innermost->interface_parts();
      EXPECT_EQ(t.top_rows.size(), innermost->interface_rows().size());
      EXPECT_EQ(Factorization(t.top.whole, std::nullopt).serialize(),
                Factorization(innermost->interface_factor(), std::nullopt).serialize());
      if (c.singular) continue;
      std::vector<f64> b(c.matrix.n);
      for (u64 i = 0; i < b.size(); ++i)
        b[i] = static_cast<f64>((i * 37) % 101) / 101.0 - 0.5;
      std::vector<f64> z(c.matrix.n);
      ASSERT_TRUE(threaded->apply(b, z).has_value());
      EXPECT_TRUE(same_bits(apply_levels(t, b), z));
    }
  }
}

TEST(DecomposedPartTest, ChecksThePartsRowsAsIngestionDoes) {
  // A 3 x 3 grid (rows 0-8), held as rows 0-3 and 4-8; each case spoils rows of the second part.
  struct Spoil {
    std::string name;
    u32 row;
    u32 col;
    f64 value;
    bool mirrored;
    std::string message;
  };
  const std::vector<Spoil> spoils = {
      {"positive off-diagonal", 4, 5, 0.5, true,
       "off-diagonal (4, 5) is positive; morvane requires SDDM/Laplacian input (off-diagonals must be <= 0)"},
      {"asymmetric within the part", 4, 5, -0.5, false, "matrix is not symmetric at (4, 5) and (5, 4)"},
      {"not dominant", 7, 7, 1.0, false, "row 7 is not diagonally dominant; morvane requires SDDM/Laplacian input"},
      // Rows 0-3 hold 14 entries; (4, 4) is the third of row 4's.
      {"non-finite", 4, 4, std::numeric_limits<f64>::infinity(), false,
       "matrix value at CSR position 16 is not finite"},
  };
  for (const Spoil& s : spoils) {
    SCOPED_TRACE(s.name);
    OwnedCsr g = detail::fixtures::grid2d(3, 3, true);
    // Overwrites every stored entry at (r, c) with the spoiling value.
    const auto set = [&](u32 r, u32 c) {
      for (u32 p = g.row_ptrs[r]; p < g.row_ptrs[r + 1]; ++p) {
        if (g.col_indices[p] == c) g.values[p] = s.value;
      }
    };
    set(s.row, s.col);
    // The mirrored entry is spoiled too, so the matrix stays symmetric and only the sign check
    // fails.
    if (s.mirrored) set(s.col, s.row);
    // Bounds 4 to 9 make the second part, rows 4-8; errors must name whole-matrix rows and
    // positions.
    auto part = part_of(g, 4, 9, 1, FactorConfig{});
    ASSERT_FALSE(part.has_value());
    EXPECT_EQ(to_message(part.error()), s.message);
    // The first part holds none of the spoiled rows (an entry it shares with the second
    // part is the caller's to compare).
    EXPECT_TRUE(part_of(g, 0, 4, 0, FactorConfig{}).has_value());
  }
}

}  // namespace
}  // namespace morvane
