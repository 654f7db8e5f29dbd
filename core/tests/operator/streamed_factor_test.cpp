// The factor laid out for streaming must be the same operator bit for bit: its round trip to
// a Factor and its single and blocked applications against Factor::solve_into, over factors
// of every shape the driver makes. Its byte image is tested with Factorization's
// (factor_format_test.cpp).
#include "morvane/morvane.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/fingerprint.hpp"
#include "fixtures/problems.hpp"
#include "fixtures/refused_threads.hpp"
#include "fixtures/vector_isas.hpp"

namespace morvane {

// The Factor a StreamedFactor was made from, rebuilt from its arrays: what the layout must
// keep, bit for bit.
struct StreamedFactorInspection {
  static Factor to_factor(const StreamedFactor& s) {
    std::vector<Block> blocks;
    blocks.reserve(s.m_blocks.size());
    std::vector<u32> local;
    for (const StreamedFactor::BlockSpan& span : s.m_blocks) {
      if (span.dense) {
        const auto first = s.m_lowers.begin() + static_cast<std::ptrdiff_t>(span.first_lower);
        blocks.push_back(Block{span.dim, span.singular,
                               DenseBlock{std::vector<f64>(
                                   first, first + static_cast<std::ptrdiff_t>(span.dim * (span.dim - 1) / 2))}});
        continue;
      }
      // local[p]: the local vertex at stream position p of the block.
      local.assign(span.dim, 0);
      for (u64 l = 0; l < span.dim; ++l)
        local[s.m_stream_of[span.offset + l] - span.offset] = static_cast<u32>(l);
      ApproximateBlock a;
      const u64 steps = span.dim - 1;
      const u64 entries = steps == 0 ? 0 : s.m_ends[span.first_step + steps - 1];
      a.sequence.steps.reserve(steps);
      for (u64 k = 0; k < steps; ++k) {
        a.sequence.steps.push_back(
            StepRecord{s.m_scales[span.first_step + k], local[k], s.m_ends[span.first_step + k]});
      }
      a.sequence.targets.reserve(entries);
      for (u64 i = 0; i < entries; ++i)
        a.sequence.targets.push_back(local[s.m_targets[span.first_entry + i]]);
      const auto first = s.m_fractions.begin() + static_cast<std::ptrdiff_t>(span.first_entry);
      a.sequence.fractions.assign(first, first + static_cast<std::ptrdiff_t>(entries));
      a.root = local[span.dim - 1];
      blocks.push_back(Block{span.dim, span.singular, std::move(a)});
    }
    std::optional<std::vector<u32>> permutation;
    if (s.m_permuted) permutation = s.m_working_of;
    return Factor(std::move(blocks), s.m_fallbacks, std::move(permutation), s.m_n);
  }
};

}  // namespace morvane

namespace morvane::detail {
namespace {

using fixtures::factor_hash;
using fixtures::OwnedCsr;
using fixtures::random_vector;

struct Problem {
  const char* name;
  OwnedCsr matrix;
  FactorConfig config;
};

FactorConfig approximate(std::optional<u32> split = std::nullopt, u64 seed = 0) {
  FactorConfig c;
  c.seed = seed;
  c.split = split;
  c.backend = BackendChoice::approximate();
  return c;
}

// Two grids side by side, the second one numbered interleaved with the first so that the
// blocks need a permutation; `grounded` ties vertex 0 to ground.
OwnedCsr interleaved_grids(bool grounded) {
  std::vector<std::tuple<u32, u32, f64>> edges;
  const u32 side = 7;
  for (u32 g = 0; g < 2; ++g) {
    for (u32 y = 0; y < side; ++y) {
      for (u32 x = 0; x < side; ++x) {
        const u32 v = 2 * (x + side * y) + g;
        if (x + 1 < side) edges.emplace_back(v, v + 2, 1.0 + 0.1 * x);
        if (y + 1 < side) edges.emplace_back(v, v + 2 * side, 2.0 + 0.01 * y);
      }
    }
  }
  std::vector<f64> excess;
  if (grounded) excess = {0.5};
  return fixtures::laplacian(2 * side * side, edges, excess);
}

// A path of single-edge components and isolated vertices: blocks of one and two vertices.
OwnedCsr small_blocks() {
  return fixtures::laplacian(9, {{0, 3, 1.0}, {1, 5, 2.0}, {6, 8, 0.5}});
}

std::vector<Problem> problems() {
  std::vector<Problem> p;
  p.push_back({"grounded grid", fixtures::grid2d(23, 19, true), approximate()});
  p.push_back({"singular grid", fixtures::grid2d(17, 17, false), approximate()});
  p.push_back({"grounded grid split", fixtures::grid2d(15, 15, true), approximate(3)});
  p.push_back({"3-D grid", fixtures::grid3d(7, 6, 5, true), approximate(std::nullopt, 9)});
  p.push_back({"wide weights", fixtures::random_weighted(600, 900, 12.0, 1.0, 4), approximate()});
  p.push_back({"interleaved singular", interleaved_grids(false), approximate()});
  p.push_back({"interleaved grounded", interleaved_grids(true), approximate()});
  p.push_back({"dense blocks", interleaved_grids(true), FactorConfig{}});
  p.push_back({"dense and approximate", fixtures::grid2d(6, 5, false), FactorConfig{}});
  p.push_back({"small blocks", small_blocks(), FactorConfig{}});
  p.push_back({"small blocks approximate", small_blocks(), approximate()});
  p.push_back({"empty", fixtures::laplacian(0, {}), approximate()});
  return p;
}

Factor factor_of(const Problem& p) {
  auto f = factorize(p.matrix.view(), p.config);
  EXPECT_TRUE(f.has_value()) << p.name;
  return std::move(*f);
}

bool same_bits(std::span<const f64> a, std::span<const f64> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 8 * a.size()) == 0);
}

// Factor::solve_into's first N values.
std::vector<f64> reference(const Factor& f, std::span<const f64> rhs) {
  std::vector<f64> out(f.n());
  EXPECT_TRUE(f.solve_into(rhs, out).has_value());
  out.resize(f.matrix_dim());
  return out;
}

TEST(StreamedFactorTest, RoundTripAndSingleApplicationKeepEveryBit) {
  for (const Problem& p : problems()) {
    SCOPED_TRACE(p.name);
    const Factor f = factor_of(p);
    const StreamedFactor s{Factor(f)};
    EXPECT_EQ(factor_hash(StreamedFactorInspection::to_factor(s)), factor_hash(f));
    EXPECT_EQ(s.n(), f.n());
    EXPECT_EQ(s.matrix_dim(), f.matrix_dim());
    EXPECT_EQ(s.step_count(), f.step_count());

    const u64 N = f.matrix_dim();
    std::vector<f64> work(s.n(), -7.0);
    // Full length, half length (zero-padded) and empty.
    for (const u64 len : {N, N / 2, u64{0}}) {
      const std::vector<f64> rhs = random_vector(len, 11 + len);
      std::vector<f64> out(N, 99.0);
      ASSERT_TRUE(s.apply(rhs, out, work).has_value());
      EXPECT_TRUE(same_bits(out, reference(f, rhs))) << "length " << len;
    }
  }
}

// Under every vector instruction set the machine runs (one column never uses them, so the
// blocked columns of every set equal the same bits).
TEST(StreamedFactorTest, EveryBlockedColumnEqualsItsSingleApplication) {
  for (const Problem& p : problems()) {
    for (const detail::VectorIsa isa : detail::fixtures::machine_vector_isas()) {
      const detail::fixtures::VectorIsaLimit limit(isa);
      SCOPED_TRACE(std::string(p.name) + ", " + detail::fixtures::isa_name(isa));
      const StreamedFactor s{factor_of(p)};
      const u64 N = s.matrix_dim();
      // Widths that take every group size: 8, 4, 2 and 1, and combinations of them.
      for (const u64 k : {u64{1}, u64{2}, u64{3}, u64{8}, u64{13}, u64{32}}) {
        SCOPED_TRACE("k=" + std::to_string(k));
        const std::vector<f64> rhs = random_vector(N * k, 5 + k);
        std::vector<f64> out(N * k, 99.0);
        std::vector<f64> work(s.work_values(k));
        ASSERT_TRUE(s.apply_block(rhs, out, k, work).has_value());
        std::vector<f64> column(N), single(N), single_work(s.n());
        for (u64 j = 0; j < k; ++j) {
          for (u64 i = 0; i < N; ++i)
            column[i] = rhs[i * k + j];
          ASSERT_TRUE(s.apply(column, single, single_work).has_value());
          for (u64 i = 0; i < N; ++i) {
            ASSERT_EQ(std::bit_cast<u64>(out[i * k + j]), std::bit_cast<u64>(single[i]))
                << "row " << i << " column " << j;
          }
        }
        // Split between threads, by columns or (one column, several blocks) by blocks.
        for (const u32 threads : {2u, 3u}) {
          std::vector<f64> threaded(N * k, -1.0);
          ASSERT_TRUE(s.apply_block_threaded(rhs, threaded, k, threads).has_value());
          EXPECT_TRUE(same_bits(threaded, out)) << threads << " threads";
        }
        // In place: the right-hand sides overwritten by their results.
        std::vector<f64> inplace = rhs;
        ASSERT_TRUE(s.apply_block(inplace, inplace, k, work).has_value());
        EXPECT_TRUE(same_bits(inplace, out));
      }
    }
  }
}

// Three threads asked for, the k-th refused: the columns (or, for one column, the blocks) are
// applied on the threads that started, with the same bits.
TEST(StreamedFactorTest, RefusedThreadsApplyTheSameBits) {
  for (const Problem& p : problems()) {
    SCOPED_TRACE(p.name);
    const StreamedFactor s{factor_of(p)};
    const u64 N = s.matrix_dim();
    for (const u64 k : {u64{1}, u64{13}}) {
      const std::vector<f64> rhs = random_vector(N * k, 5 + k);
      std::vector<f64> out(N * k), work(s.work_values(k));
      ASSERT_TRUE(s.apply_block(rhs, out, k, work).has_value());
      for (u64 refused_at = 1; refused_at <= 3; ++refused_at) {
        SCOPED_TRACE("k=" + std::to_string(k) + " refused at " + std::to_string(refused_at));
        const fixtures::RefusedThreads refused(refused_at);
        std::vector<f64> threaded(N * k, -1.0);
        ASSERT_TRUE(s.apply_block_threaded(rhs, threaded, k, 3).has_value());
        EXPECT_TRUE(same_bits(threaded, out));
      }
    }
  }
}

// The first negative scale in stream order names its pivot's row (through the permutation of
// the blocks), or the ground vertex; a semidefinite factor has none. The dense path refuses
// its non-positive pivots, so a dense factor of the same matrix has none either.
TEST(StreamedFactorTest, IndefiniteNamesTheNegativePivot) {
  struct Case {
    const char* name;
    OwnedCsr matrix;
    FactorConfig config;
    std::optional<IndefiniteFactor> expected;
  };
  const Case cases[] = {
      {"ground vertex", fixtures::cancelled_ground(), approximate(), IndefiniteFactor{4, true}},
      {"row", fixtures::cancelled_row(false), approximate(), IndefiniteFactor{2, false}},
      {"row, permuted blocks", fixtures::cancelled_row(true), approximate(), IndefiniteFactor{4, false}},
      {"dense", fixtures::cancelled_row(false), FactorConfig{}, std::nullopt},
      {"grid", fixtures::grid2d(9, 9, true), approximate(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StreamedFactor(factor_of({c.name, c.matrix, c.config})).indefinite(), c.expected);
  }
  EXPECT_EQ(to_message(IndefiniteFactor{7, false}),
            "the factor is not positive semidefinite: eliminating row 7 met a negative pivot, a weighted "
            "degree that cancelled in float64 arithmetic because the matrix's weights and diagonal "
            "excesses differ by a factor of about 2^52 or more; bring them closer, for instance by "
            "solving the parts of very different magnitude separately");
}

TEST(StreamedFactorTest, LengthErrorsWriteNothing) {
  const StreamedFactor s{factor_of({"grid", fixtures::grid2d(5, 5, true), approximate()})};
  const u64 N = s.matrix_dim();
  std::vector<f64> out(N, 3.0), work(s.n());
  std::vector<f64> long_rhs(N + 1, 1.0);
  EXPECT_EQ(s.apply(long_rhs, out, work).error(), ApplyError(apply_error::RhsTooLong{N + 1, N}));
  std::vector<f64> short_out(N - 1), short_work(s.n() - 1), rhs(N, 1.0);
  EXPECT_EQ(s.apply(rhs, short_out, work).error(), ApplyError(apply_error::WorkTooSmall{N - 1, N}));
  EXPECT_EQ(s.apply(rhs, out, short_work).error(),
            ApplyError(apply_error::WorkTooSmall{s.n() - 1, s.n()}));
  EXPECT_EQ(out, std::vector<f64>(N, 3.0));
}

TEST(StreamedFactorTest, LabelsNameEveryRowsBlock) {
  // Blocks {0, 3}, {1, 5}, {2}, {4}, {6, 8}, {7}: numbered by their smallest vertex.
  const StreamedFactor s{factor_of({"small", small_blocks(), approximate()})};
  std::vector<u32> labels(s.matrix_dim());
  s.block_labels(labels);
  EXPECT_EQ(labels, (std::vector<u32>{0, 1, 2, 0, 3, 1, 4, 5, 4}));
  EXPECT_EQ(s.blocks().size(), 6u);
  // A grounded factor: the ground vertex is no row of the matrix.
  const StreamedFactor g{factor_of({"grid", fixtures::grid2d(3, 3, true), approximate()})};
  std::vector<u32> grid_labels(g.matrix_dim());
  g.block_labels(grid_labels);
  EXPECT_EQ(grid_labels, std::vector<u32>(9, 0));
  EXPECT_FALSE(g.blocks()[0].singular);
}

}  // namespace
}  // namespace morvane::detail
