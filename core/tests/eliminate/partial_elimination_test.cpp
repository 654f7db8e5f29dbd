#include "eliminate/partial_elimination.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "fixtures/elimination.hpp"
#include "fixtures/problems.hpp"

namespace morvane::detail {
namespace {

using fixtures::approximate_config;
using fixtures::bits;
using fixtures::NamedMatrix;
using fixtures::OwnedCsr;

std::vector<NamedMatrix> problems() {
  std::vector<NamedMatrix> out = fixtures::elimination_problems();
  out.push_back({"random weighted 200", fixtures::random_weighted(200, 400, 6.0, 1.0, 7)});
  // Two components: a grounded path on the even vertices, a ring on the odd ones.
  std::vector<std::tuple<u32, u32, f64>> edges;
  for (u32 v = 0; v + 2 < 40; v += 2)
    edges.emplace_back(v, v + 2, 1.0 + v);
  for (u32 v = 1; v < 40; v += 2)
    edges.emplace_back(v, v + 2 < 40 ? v + 2 : 1, 2.0);
  out.push_back({"path and ring", fixtures::laplacian(40, fixtures::merge_parallel(edges), {0.0, 0.0, 3.0})});
  return out;
}

// With every vertex eligible, partial elimination is the ordinary factor: the same steps,
// entries and root, bit for bit, block after block (each block's stream reseeded alike).
template <class M>
void expect_whole_blocks_match(std::optional<u32> split) {
  for (const NamedMatrix& p : problems()) {
    SCOPED_TRACE(p.name);
    auto ing = ingest(p.matrix.view());
    ASSERT_TRUE(ing.has_value());
    const FactorConfig config = approximate_config(11, split);
    BlockFactorizer<M> ordinary(config);
    BlockFactorizer<M> partial(config);
    u64 blocks = 0;
    walk_blocks(ing->layout, ing->n_total, [&](const BlockView& view) {
      ++blocks;
      BlockResult whole = ordinary.factor(*ing, view);
      EXPECT_TRUE(whole.has_value());
      const auto& expected = std::get<ApproximateBlock>(whole->block.kind);
      const std::vector<unsigned char> all(view.length(), 1);
      // Both spellings of "every vertex": the empty mask and a mask of ones.
      for (const std::span<const unsigned char> eligible :
           {std::span<const unsigned char>{}, std::span<const unsigned char>{all}}) {
        const PartialBlock got = eliminate_partially(partial, *ing, view, eligible);
        EXPECT_EQ(got.sequence.steps, expected.sequence.steps);
        EXPECT_EQ(got.sequence.targets, expected.sequence.targets);
        EXPECT_EQ(bits(got.sequence.fractions), bits(expected.sequence.fractions));
        for (u64 i = 0; i < got.sequence.steps.size() && i < expected.sequence.steps.size(); ++i) {
          EXPECT_EQ(std::bit_cast<u64>(got.sequence.steps[i].scale),
                    std::bit_cast<u64>(expected.sequence.steps[i].scale));
        }
        EXPECT_EQ(got.root, std::optional<u32>(expected.root));
        EXPECT_TRUE(got.remaining.vertices.empty());
      }
      return true;
    });
    EXPECT_GE(blocks, 1u);
  }
}

TEST(PartialEliminationTest, EveryVertexEligibleIsTheOrdinaryFactorSingle) {
  expect_whole_blocks_match<Single>(std::nullopt);
}

TEST(PartialEliminationTest, EveryVertexEligibleIsTheOrdinaryFactorMulti) {
  expect_whole_blocks_match<Multi>(3);
}

// Dense Schur complement A_RR - A_RE A_EE^-1 A_ER of an SDDM matrix, by Gaussian elimination
// of the vertices of E in index order; R ascending.
std::vector<std::vector<f64>> dense_schur(const OwnedCsr& m, const std::vector<bool>& eliminated) {
  const u32 n = m.n;
  std::vector<std::vector<f64>> a(n, std::vector<f64>(n, 0.0));
  for (u32 i = 0; i < n; ++i) {
    for (u32 p = m.row_ptrs[i]; p < m.row_ptrs[i + 1]; ++p)
      a[i][m.col_indices[p]] += m.values[p];
  }
  for (u32 e = 0; e < n; ++e) {
    if (!eliminated[e]) continue;
    for (u32 i = 0; i < n; ++i) {
      if (i == e || a[i][e] == 0.0) continue;
      const f64 factor = a[i][e] / a[e][e];
      for (u32 j = 0; j < n; ++j)
        a[i][j] -= factor * a[e][j];
    }
  }
  std::vector<std::vector<f64>> out;
  for (u32 i = 0; i < n; ++i) {
    if (eliminated[i]) continue;
    std::vector<f64> row;
    for (u32 j = 0; j < n; ++j) {
      if (!eliminated[j]) row.push_back(a[i][j]);
    }
    out.push_back(row);
  }
  return out;
}

// The SDDM matrix of a Schur complement: minus the summed edge weights off the diagonal, their
// sums plus the excess on it.
std::vector<std::vector<f64>> schur_matrix(const SchurComplement& s) {
  const u64 r = s.vertices.size();
  std::vector<std::vector<f64>> out(r, std::vector<f64>(r, 0.0));
  const auto position = [&](u32 v) {
    return static_cast<u64>(std::find(s.vertices.begin(), s.vertices.end(), v) - s.vertices.begin());
  };
  for (const SchurEdge& e : s.edges) {
    EXPECT_LT(e.a, e.b);
    const u64 i = position(e.a);
    const u64 j = position(e.b);
    EXPECT_LT(i, r);
    EXPECT_LT(j, r);
    out[i][j] -= e.weight;
    out[j][i] -= e.weight;
    out[i][i] += e.weight;
    out[j][j] += e.weight;
  }
  for (u64 i = 0; i < r; ++i)
    out[i][i] += s.excess[i];
  return out;
}

// Cases where no sampling loses anything: every eliminated vertex has at most two neighbours
// when its turn comes (minimum degree takes the leaves first), and a star of two entries
// samples the one edge exact elimination makes, of weight w1 w2 / (w1 + w2). The result must
// then be the dense Schur complement up to rounding: a few operations per entry, so 64 ulps
// of the largest entry.
TEST(PartialEliminationTest, ExactCasesMatchTheDenseSchurComplement) {
  struct Case {
    std::string name;
    OwnedCsr matrix;
    std::vector<u32> eliminate;
  };
  // Path 0-1-...-6 with weights 1..6; 7 a pendant of 3 with excess 2 (its elimination leaves
  // excess on 3); 8 a leaf of 0 (leaves nothing); 6 carries excess 0.5 of its own.
  const OwnedCsr path = fixtures::laplacian(
      9, {{0, 1, 1.0}, {1, 2, 2.0}, {2, 3, 3.0}, {3, 4, 4.0}, {4, 5, 5.0}, {5, 6, 6.0}, {3, 7, 0.25},
          {0, 8, 7.0}},
      {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.5, 2.0, 0.0});
  // A star-shaped tree whose arms are paths: eliminating the arms but not the centre.
  std::vector<std::tuple<u32, u32, f64>> arms;
  for (u32 arm = 0; arm < 4; ++arm) {
    u32 previous = 0;
    for (u32 k = 0; k < 3; ++k) {
      const u32 v = 1 + 3 * arm + k;
      arms.emplace_back(previous, v, 1.0 + v);
      previous = v;
    }
  }
  const OwnedCsr tree = fixtures::laplacian(13, arms, {0.0, 0.0, 0.0, 1.5});
  const std::vector<Case> cases = {
      {"path, grounded through a pendant", path, {1, 2, 4, 5, 7, 8}},
      {"path, nothing eliminated", path, {}},
      {"tree arms down to their ends", tree, {1, 2, 4, 5, 7, 8, 10, 11}},
      {"tree arms, ground vertex kept", tree, {1, 2, 3, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ing = ingest(c.matrix.view());
    ASSERT_TRUE(ing.has_value());
    ASSERT_FALSE(ing->layout.has_value()) << "one block";
    const BlockView view = BlockView::whole(ing->n_total);
    std::vector<unsigned char> eligible(ing->n_total, 0);
    std::vector<bool> eliminated(c.matrix.n, false);
    for (const u32 v : c.eliminate) {
      eligible[v] = 1;
      eliminated[v] = true;
    }
    BlockFactorizer<Single> factorizer(approximate_config(3));
    const PartialBlock got = eliminate_partially(factorizer, *ing, view, eligible);
    EXPECT_FALSE(got.root);
    EXPECT_EQ(got.sequence.steps.size(), c.eliminate.size());
    std::vector<u32> kept;
    for (u32 v = 0; v < c.matrix.n; ++v) {
      if (!eliminated[v]) kept.push_back(v);
    }
    EXPECT_EQ(got.remaining.vertices, kept);
    const auto expected = dense_schur(c.matrix, eliminated);
    const auto actual = schur_matrix(got.remaining);
    f64 scale = 0.0;
    for (const auto& row : expected) {
      for (const f64 x : row)
        scale = std::max(scale, std::fabs(x));
    }
    for (u64 i = 0; i < kept.size(); ++i) {
      for (u64 j = 0; j < kept.size(); ++j)
        EXPECT_NEAR(actual[i][j], expected[i][j], 64 * 0x1p-52 * scale) << i << ", " << j;
    }
  }
}

// The ground vertex, when eligible, is eliminated like any other: no excess is left, and the
// remaining graph is the Laplacian of what stays.
TEST(PartialEliminationTest, EliminatedGroundLeavesNoExcess) {
  const OwnedCsr m = fixtures::laplacian(3, {{0, 1, 1.0}, {1, 2, 1.0}}, {0.0, 2.0});
  auto ing = ingest(m.view());
  ASSERT_TRUE(ing.has_value());
  ASSERT_EQ(ing->n_total, 4u);
  const std::vector<unsigned char> eligible = {0, 0, 0, 1};  // the ground vertex only
  BlockFactorizer<Single> factorizer(approximate_config(0));
  const PartialBlock got =
      eliminate_partially(factorizer, *ing, BlockView::whole(ing->n_total), eligible);
  EXPECT_EQ(got.remaining.vertices, (std::vector<u32>{0, 1, 2}));
  EXPECT_EQ(got.remaining.excess, (std::vector<f64>{0.0, 0.0, 0.0}));
  ASSERT_EQ(got.sequence.steps.size(), 1u);
  EXPECT_EQ(got.sequence.steps[0].pivot, 3u);
}

}  // namespace
}  // namespace morvane::detail
