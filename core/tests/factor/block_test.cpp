#include "morvane/morvane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/internal_error.hpp"
#include "fixtures/problems.hpp"

namespace morvane::detail {
namespace {

using Edge = std::tuple<u32, u32, f64>;

Block approximate(u64 dim, bool singular, std::vector<StepRecord> steps, std::vector<u32> targets,
                  std::vector<f64> fractions, u32 root) {
  return Block{
      dim, singular,
      ApproximateBlock{
          EliminationSequence{std::move(steps), std::move(targets), std::move(fractions)}, root}};
}

using fixtures::internal_error_text;

// Sequences that record EXACT elimination: every step's entries are the pivot's neighbours
// in the exact Schur complement with fractions w_i / (sum of w), so Z is the exact
// (pseudo-)inverse of the block's Laplacian. A step of one entry has scale 1 / (weighted
// degree); a step of two or more records d = f_last·w_last, so scale = (1/d)·f_last, which
// is 1/w_last in exact arithmetic. Edges are in local numbering; a grounded block's last
// vertex is the ground vertex.
struct ExactSequenceCase {
  const char* name;
  u64 dim;
  bool singular;
  std::vector<Edge> edges;
  Block block;
};

TEST(BlockSolveTest, ExactEliminationSequencesSolveTheBlock) {
  const ExactSequenceCase cases[] = {
      {"path 0-1-2 (1, 3), leaves first",
       3,
       true,
       {{0, 1, 1}, {1, 2, 3}},
       approximate(3, true, {{1.0, 0, 1}, {1 / 3.0, 1, 2}}, {1, 2}, {1, 1}, 2)},
      // Eliminating 1 leaves the edge 0-2 of weight 1·3/4.
      {"path 0-1-2 (1, 3), middle first",
       3,
       true,
       {{0, 1, 1}, {1, 2, 3}},
       approximate(3, true, {{(1 / 2.25) * 0.75, 1, 2}, {1 / 0.75, 0, 3}}, {0, 2, 2},
                   {0.25, 0.75, 1}, 2)},
      // Eliminating 0 turns the edge 1-2 into weight 1.5.
      {"triangle",
       3,
       true,
       {{0, 1, 1}, {0, 2, 1}, {1, 2, 1}},
       approximate(3, true, {{(1 / 0.5) * 0.5, 0, 2}, {1 / 1.5, 1, 3}}, {1, 2, 2}, {0.5, 0.5, 1},
                   2)},
      // Three entries (the group of four never fills: all are leftovers), then two, then
      // one: K4 with unit weights leaves a K3 of 4/3 and then an edge of 2. The first
      // scale, 1/w_last, is 1.
      {"complete graph on four vertices",
       4,
       true,
       {{0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {1, 2, 1}, {1, 3, 1}, {2, 3, 1}},
       approximate(4, true, {{1.0, 0, 3}, {(1 / (0.5 * (4 / 3.0))) * 0.5, 1, 5}, {0.5, 2, 6}},
                   {1, 2, 3, 2, 3, 3}, {1 / 3.0, 1 / 3.0, 1 - 1 / 3.0 - 1 / 3.0, 0.5, 0.5, 1}, 3)},
      {"star with the centre as root",
       4,
       true,
       {{0, 1, 1}, {0, 2, 2}, {0, 3, 4}},
       approximate(4, true, {{1.0, 1, 1}, {0.5, 2, 2}, {0.25, 3, 3}}, {0, 0, 0}, {1, 1, 1}, 0)},
      // The SDDM matrix [[2, -1], [-1, 1]] with its ground vertex 2.
      {"grounded, root is the ground vertex",
       3,
       false,
       {{0, 1, 1}, {0, 2, 1}},
       approximate(3, false, {{1.0, 1, 1}, {1.0, 0, 2}}, {0, 2}, {1, 1}, 2)},
      // The ground vertex is eliminated first and vertex 0 is the root: the result is
      // normalised against the ground vertex afterwards.
      {"grounded, root is not the ground vertex",
       3,
       false,
       {{0, 1, 1}, {0, 2, 1}},
       approximate(3, false, {{1.0, 2, 1}, {1.0, 1, 2}}, {0, 0}, {1, 1}, 0)},
      {"grounded, two-entry step",
       4,
       false,
       {{0, 1, 2}, {1, 2, 2}, {2, 3, 1}},
       approximate(4, false, {{(1 / (0.5 * 2)) * 0.5, 1, 2}, {1.0, 0, 3}, {1.0, 2, 4}},
                   {0, 2, 2, 3}, {0.5, 0.5, 1, 1}, 3)},
  };
  for (const ExactSequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TestRng rng(5);
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<f64> b(c.dim);
      for (f64& v : b)
        v = rng.uniform() - 0.5;
      std::vector<f64> z = b;
      c.block.solve_canonical(z);

      // The system the block stands for: L z = b - mean(b) with mean(z) = 0 for a
      // Laplacian block; rows 0 .. dim-2 of L z = b with z[dim-1] = 0 for a grounded one.
      std::vector<f64> target = b;
      f64 mean_b = 0.0;
      f64 mean_z = 0.0;
      for (u64 i = 0; i < c.dim; ++i) {
        mean_b += b[i] / static_cast<f64>(c.dim);
        mean_z += z[i] / static_cast<f64>(c.dim);
      }
      if (c.singular) {
        for (f64& v : target)
          v -= mean_b;
      } else {
        EXPECT_EQ(z[c.dim - 1], 0.0);
      }
      std::vector<f64> lz(c.dim, 0.0);
      f64 weight = 0.0;
      for (const auto& [a, t, w] : c.edges) {
        lz[a] += w * (z[a] - z[t]);
        lz[t] += w * (z[t] - z[a]);
        weight = std::max(weight, w);
      }
      // A handful of steps, each rounding every value it touches a few times: 16 d u of
      // ‖L‖ ‖z‖ + ‖b‖ is a safe bound (‖L‖∞ <= 2 d max w).
      f64 z_norm = 0.0;
      for (const f64 v : z)
        z_norm = std::max(z_norm, std::fabs(v));
      const f64 d = static_cast<f64>(c.dim);
      const f64 tol = 16 * d * 0x1p-53 * (2 * d * weight * z_norm + 1);
      const u64 rows = c.singular ? c.dim : c.dim - 1;
      for (u64 i = 0; i < rows; ++i) {
        EXPECT_NEAR(lz[i], target[i], tol) << "row " << i;
      }
      if (c.singular) {
        EXPECT_NEAR(mean_z, 0.0, tol);
      }
    }
  }
}

TEST(BlockSolveTest, OneVertexBlocksYieldZero) {
  const Block cases[] = {
      approximate(1, true, {}, {}, {}, 0),
      Block{1, true, DenseBlock{}},
  };
  for (const Block& block : cases) {
    SCOPED_TRACE(block.kind.index());
    std::vector<f64> x{5.0};
    block.solve_canonical(x);
    EXPECT_EQ(x[0], 0.0);
  }
}

// One step with k entries, pivot 0 -> targets 1 .. k, then empty steps for 1 .. k (scale 1,
// so they change nothing) and the root k+1, the ground vertex. The backward pass thus sets
// x[0] to the step's dot product and leaves every other entry as the forward pass made it.
TEST(BlockSolveTest, BackwardDotProductGroupsEntriesByFour) {
  struct Case {
    u32 entries;
    bool grouping_matters;  // the fixture tells the grouping from a left-to-right sum
  };
  const Case cases[] = {{4, false}, {5, false}, {6, false}, {8, true}, {9, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    const u32 k = c.entries;
    const u64 dim = k + 2;
    // Fractions of 2^-60 scale every product exactly and keep the forward pass from moving
    // the targets (b[t] + 2^-60 rounds back to b[t]). Entries 0 and 4 (both lane 0) hold ±2^53:
    // a left-to-right sum loses every 1 to round-to-even, the grouped one keeps lanes 1 .. 3.
    const f64 values[] = {0x1p53, 1, 1, 1, -0x1p53, 1, 1, 1, 1};
    std::vector<f64> b(dim, 0.0);
    b[0] = 1.0;
    for (u32 i = 0; i < k; ++i)
      b[i + 1] = values[i];
    const std::vector<f64> fractions(k, 0x1p-60);
    const f64 scale = 0.375;

    std::vector<StepRecord> steps{{scale, 0, k}};
    std::vector<u32> targets(k);
    for (u32 i = 0; i < k; ++i) {
      targets[i] = i + 1;
      steps.push_back({1.0, i + 1, k});
    }
    const Block block = approximate(dim, false, steps, targets, fractions, k + 1);

    // Straightforward evaluation of the same grouping.
    std::vector<f64> expected = b;
    const f64 y = b[0];
    for (u32 i = 0; i < k; ++i)
      expected[i + 1] = expected[i + 1] + y * fractions[i];
    expected[k + 1] = 0.0;
    f64 lanes[4] = {fractions[k - 1] * (scale * y), 0.0, 0.0, 0.0};
    const u32 full = k / 4 * 4;
    for (u32 i = 0; i < full; ++i)
      lanes[i % 4] = lanes[i % 4] + fractions[i] * expected[i + 1];
    f64 s = (((lanes[0] + 0.0) + lanes[1]) + lanes[2]) + lanes[3];
    for (u32 i = full; i < k; ++i)
      s = s + fractions[i] * expected[i + 1];
    expected[0] = s;

    f64 left_to_right = fractions[k - 1] * (scale * y);
    for (u32 i = 0; i < k; ++i)
      left_to_right = left_to_right + fractions[i] * expected[i + 1];
    EXPECT_EQ(left_to_right != s, c.grouping_matters);

    std::vector<f64> x = b;
    block.solve_canonical(x);
    EXPECT_EQ(x, expected);
  }
}

TEST(BlockSolveTest, BrokenBlocksAreInternalErrors) {
  // A valid base: the path 0-1-2 eliminated from the middle.
  const std::vector<StepRecord> steps{{0.1875, 1, 2}, {4 / 3.0, 0, 3}};
  const std::vector<u32> targets{0, 2, 2};
  const std::vector<f64> fractions{0.25, 0.75, 1};
  struct Case {
    const char* name;
    Block block;
    u64 length;
    const char* text;
  };
  const Case cases[] = {
      {"target not below dim", approximate(3, true, steps, {0, 3, 2}, fractions, 2), 3,
       "step target outside its block"},
      {"single target not below dim", approximate(3, true, steps, {0, 2, 7}, fractions, 2), 3,
       "step target outside its block"},
      {"end runs backwards", approximate(3, true, {{0.5, 1, 2}, {1, 0, 1}}, targets, fractions, 2),
       3, "step entry range runs backwards or past its arrays"},
      {"end past the arrays", approximate(3, true, {{0.5, 1, 2}, {1, 0, 4}}, targets, fractions, 2),
       3, "step entry range runs backwards or past its arrays"},
      {"fractions shorter than targets", approximate(3, true, steps, targets, {0.25, 0.75}, 2), 3,
       "step entry range runs backwards or past its arrays"},
      {"pivot not below dim", approximate(3, true, {{0.5, 1, 2}, {1, 3, 3}}, targets, fractions, 2),
       3, "step pivot outside its block"},
      {"root not below dim", approximate(3, true, steps, targets, fractions, 3), 3,
       "root outside its block"},
      {"packed factor too short", Block{3, true, DenseBlock{{1, 0}}}, 3,
       "packed factor shorter than its order"},
      {"stretch shorter than the block", approximate(3, true, steps, targets, fractions, 2), 2,
       "block stretch differs from the block's dimension"},
      {"no vertices", Block{0, true, DenseBlock{}}, 0, "a block has at least one vertex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<f64> x(c.length, 1.0);
    EXPECT_EQ(internal_error_text([&] { c.block.solve_canonical(x); }), c.text);
  }
}

TEST(FallbackRecordTest, Messages) {
  EXPECT_EQ(to_message(FallbackRecord(fallback::WillNotFit{24})),
            "24 variables do not fit in memory");
  EXPECT_EQ(to_message(FallbackRecord(fallback::InvalidPivot{{7, DenseFailure::NonPositivePivot}})),
            "vertex 7: pivot is zero or negative");
  EXPECT_EQ(to_message(FallbackRecord(fallback::InvalidPivot{{12, DenseFailure::NonFinitePivot}})),
            "vertex 12: pivot is not finite");
}

}  // namespace
}  // namespace morvane::detail
