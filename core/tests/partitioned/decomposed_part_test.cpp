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
#include <vector>

#include "fixtures/problems.hpp"
#include "morvane/morvane.hpp"

namespace morvane {
namespace {

using detail::fixtures::OwnedCsr;

bool same_bits(std::span<const f64> a, std::span<const f64> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 8 * a.size()) == 0);
}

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
  std::vector<DecomposedPart> parts;
  std::vector<u32> interface_rows;
  InterfaceFactor interface;
};

std::expected<DecomposedPart, MorvaneError> part_of(const OwnedCsr& a, u64 first, u64 end, u32 k,
                                                    const FactorConfig& config) {
  const PartRowsRef slice = rows_of(a, first, end);
  std::vector<u32> ptrs(slice.row_ptrs.begin(), slice.row_ptrs.end());
  for (u32& p : ptrs)
    p -= a.row_ptrs[first];
  return decompose_part(PartRowsRef{ptrs, slice.col_indices, slice.values}, first, a.n,
                        a.row_ptrs[first], k, config);
}

u32 slot(std::span<const u32> rows, u32 row) {
  return static_cast<u32>(std::lower_bound(rows.begin(), rows.end(), row) - rows.begin());
}

Decomposed decompose(const OwnedCsr& a, const std::vector<u64>& bounds, const FactorConfig& config,
                     u64 repartition_rows = kRepartitionRows) {
  Decomposed d;
  const u32 parts = static_cast<u32>(bounds.size() - 1);
  for (u32 k = 0; k < parts; ++k) {
    auto part = part_of(a, bounds[k], bounds[k + 1], k, config);
    EXPECT_TRUE(part.has_value());
    d.parts.push_back(part ? std::move(*part) : DecomposedPart());
  }
  // What the process that factors the interface assembles, in part order.
  std::vector<f64> excess;
  std::vector<u32> interface_parts;
  for (u32 k = 0; k < parts; ++k) {
    const DecomposedPart& p = d.parts[k];
    d.interface_rows.insert(d.interface_rows.end(), p.interface_rows().begin(), p.interface_rows().end());
    excess.insert(excess.end(), p.interface_excess().begin(), p.interface_excess().end());
    interface_parts.insert(interface_parts.end(), p.interface_rows().size(), k);
  }
  std::vector<InterfaceEdge> edges;
  for (const DecomposedPart& p : d.parts) {
    for (const InterfaceEdge& e : p.interface_edges())
      edges.push_back({slot(d.interface_rows, e.a), slot(d.interface_rows, e.b), e.weight});
  }
  for (const DecomposedPart& p : d.parts) {
    for (const InterfaceEdge& e : p.schur_edges())
      edges.push_back({slot(d.interface_rows, e.a), slot(d.interface_rows, e.b), e.weight});
    for (u64 i = 0; i < p.schur_excess_rows().size(); ++i) {
      f64& x = excess[slot(d.interface_rows, p.schur_excess_rows()[i])];
      x = x + p.schur_excess()[i];
    }
  }
  auto f = factorize_interface(d.interface_rows, std::move(edges), std::move(excess), parts, config, {},
                               interface_parts, repartition_rows);
  EXPECT_TRUE(f.has_value());
  if (f) d.interface = std::move(*f);
  return d;
}

std::vector<f64> apply_decomposed(const Decomposed& d, std::span<const f64> b) {
  std::vector<f64> out(b.size(), 0.0);
  const u64 m = d.interface_rows.size();
  std::vector<f64> xs(m), ys(m), work(d.interface.whole.n());
  for (u64 i = 0; i < m; ++i)
    xs[i] = b[d.interface_rows[i]];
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
      auto threaded = factorize_partitioned(c.matrix.view(), config, labels_of(c.bounds), parts, {},
                                            repartition_rows);
      ASSERT_TRUE(threaded.has_value());
      const Decomposed d = decompose(c.matrix, c.bounds, config, repartition_rows);
      EXPECT_EQ(d.interface_rows, std::vector<u32>(threaded->interface_rows().begin(),
                                                   threaded->interface_rows().end()));
      EXPECT_EQ(Factorization(d.interface.whole, std::nullopt).serialize(),
                Factorization(threaded->interface_factor(), std::nullopt).serialize());
      ASSERT_EQ(d.interface.partitioned != nullptr, threaded->interface_parts() != nullptr);
      // Three parts holding interface rows make at least two pairs, so a second level.
      const auto holding = std::count_if(d.parts.begin(), d.parts.end(),
                                         [](const DecomposedPart& p) { return !p.interface_rows().empty(); });
      if (repartition_rows == 1 && holding >= 3) {
        EXPECT_NE(d.interface.partitioned, nullptr);
      }
      if (d.interface.partitioned) {
        EXPECT_EQ(d.interface.partitioned->levels() + 1, threaded->levels());
        EXPECT_EQ(d.interface.partitioned->step_count(), threaded->interface_parts()->step_count());
        EXPECT_EQ(d.interface.partitioned->entry_count(), threaded->interface_parts()->entry_count());
      }
      for (u32 k = 0; k < parts; ++k) {
        const auto& x = d.parts[k].part();
        const auto& y = threaded->parts()[k];
        ASSERT_EQ(x.rows.size(), y.rows.size());
        for (u64 p = 0; p < x.rows.size(); ++p)
          EXPECT_EQ(x.rows[p] + c.bounds[k], y.rows[p]);
        EXPECT_EQ(x.targets, y.targets);
        EXPECT_EQ(x.ends, y.ends);
        EXPECT_TRUE(same_bits(x.fractions, y.fractions));
        EXPECT_TRUE(same_bits(x.scales, y.scales));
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
    const auto set = [&](u32 r, u32 c) {
      for (u32 p = g.row_ptrs[r]; p < g.row_ptrs[r + 1]; ++p) {
        if (g.col_indices[p] == c) g.values[p] = s.value;
      }
    };
    set(s.row, s.col);
    if (s.mirrored) set(s.col, s.row);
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
