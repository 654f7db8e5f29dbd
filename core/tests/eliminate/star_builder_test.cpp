#include "eliminate/star_builder.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <tuple>
#include <vector>

namespace morvane::detail {
namespace {

constexpr f64 kNaN = std::numeric_limits<f64>::quiet_NaN();
constexpr f64 kInf = std::numeric_limits<f64>::infinity();

struct Record {
  u32 neighbor;
  f64 weight;
  u32 copies;
};

// A graph whose vertex 0 holds `records` in list order, with the ordering built from its
// degrees (M = c * split).
template <class M>
struct Fixture {
  AdjListGraph<M> graph;
  DynamicOrdering ordering;
  StarBuilder<M> builder;

  static std::vector<u64> degrees_of(const AdjListGraph<M>& g) {
    std::vector<u64> d;
    for (u32 v = 0; v < g.lists.size(); ++v)
      d.push_back(g.degree(v));
    return d;
  }
  static AdjListGraph<M> build(u32 c, const std::vector<Record>& records) {
    AdjListGraph<M> g(c);
    for (const Record& r : records)
      add_edge_pair(g.lists, 0, r.neighbor, r.weight, copies_of<M>(r.copies));
    return g;
  }
  Fixture(u32 c, u32 split, const std::vector<Record>& records)
      : graph(build(c, records)), ordering(degrees_of(graph), c, split), builder(c, split) {}

  void form() { builder.form_star(graph, 0, ordering); }
};

template <class M>
std::vector<std::tuple<u32, f64, u32>> star_of(const StarBuilder<M>& b) {
  std::vector<std::tuple<u32, f64, u32>> out;
  for (const StarEntry<M>& e : b.entries())
    out.emplace_back(e.neighbor, e.weight, e.copies.multiplicity);
  return out;
}

std::vector<std::pair<u32, u32>> dropped_of(std::span<const DroppedCopies> dropped) {
  std::vector<std::pair<u32, u32>> out;
  for (const DroppedCopies& d : dropped)
    out.emplace_back(d.vertex, d.copies);
  return out;
}

using Star = std::vector<std::tuple<u32, f64, u32>>;
using Dropped = std::vector<std::pair<u32, u32>>;

TEST(StarBuilderTest, RepeatedNeighbourMergesInListOrderAndDropsExtraCopies) {
  Fixture<Single> single(3, 1, {{2, 1.0, 1}, {1, 0.5, 1}, {2, 2.0, 1}, {2, 3.0, 1}});
  single.form();
  EXPECT_EQ(star_of(single.builder), (Star{{1, 0.5, 1}, {2, 6.0, 1}}));
  EXPECT_EQ(dropped_of(single.builder.dropped()), (Dropped{{2, 2}}));
  EXPECT_EQ(single.ordering.key(2), 1u);  // degree 3, two copies reported dropped

  // Multi with split 4: a matrix edge (4 copies) and a sampled edge to the same neighbour
  // keep 4 copies and drop 1; fewer copies than the cap are all kept.
  Fixture<Multi> multi(3, 4, {{1, 2.0, 4}, {2, 1.0, 1}, {1, 0.5, 1}, {2, 1.0, 1}});
  multi.form();
  EXPECT_EQ(star_of(multi.builder), (Star{{1, 2.5, 4}, {2, 2.0, 2}}));
  EXPECT_EQ(dropped_of(multi.builder.dropped()), (Dropped{{1, 1}}));
  EXPECT_EQ(multi.ordering.key(1), 4u);
  EXPECT_EQ(multi.ordering.key(2), 2u);
}

// 32 records go through the sort merge, 33 through the dense accumulators. The second list
// is the first with neighbour 16's last record split into two halves, so both merge to the
// same star; dropped copies come out in ascending neighbour order for the sort merge and in
// first-meeting order (16 down to 1) for the dense one.
TEST(StarBuilderTest, SortAndDenseMergesGiveTheSameStar) {
  std::vector<Record> short_list;
  for (u32 round = 0; round < 2; ++round) {
    for (u32 t = 16; t >= 1; --t)
      short_list.push_back({t, 0.5 * t, 1});
  }
  std::vector<Record> long_list = short_list;
  long_list[16] = {16, 4.0, 1};
  long_list.insert(long_list.begin() + 17, Record{16, 4.0, 1});
  ASSERT_EQ(short_list.size(), 32u);
  ASSERT_EQ(long_list.size(), 33u);

  Fixture<Single> by_sort(17, 1, short_list);
  Fixture<Single> dense(17, 1, long_list);
  by_sort.form();
  dense.form();

  Star star;
  Dropped ascending;
  Dropped first_met;
  for (u32 t = 1; t <= 16; ++t) {
    star.emplace_back(t, 1.0 * t, 1);
    ascending.emplace_back(t, 1);
    first_met.emplace_back(17 - t, t == 1 ? 2 : 1);
  }
  EXPECT_EQ(star_of(by_sort.builder), star);
  EXPECT_EQ(star_of(dense.builder), star);
  EXPECT_EQ(dropped_of(by_sort.builder.dropped()), ascending);
  EXPECT_EQ(dropped_of(dense.builder.dropped()), first_met);
}

TEST(StarBuilderTest, DenseAccumulatorsAreClearedBetweenPasses) {
  std::vector<Record> records;
  for (u32 i = 0; i < 40; ++i)
    records.push_back({1 + i % 4, 1.0, 1});
  Fixture<Single> f(6, 1, records);
  f.form();
  EXPECT_EQ(star_of(f.builder), (Star{{1, 10.0, 1}, {2, 10.0, 1}, {3, 10.0, 1}, {4, 10.0, 1}}));
  // A second long pass over another vertex starts from zero.
  for (u32 i = 0; i < 34; ++i)
    add_edge_pair(f.graph.lists, 5, 1 + i % 2, 2.0);
  f.builder.form_star(f.graph, 5, f.ordering);
  EXPECT_EQ(star_of(f.builder), (Star{{1, 34.0, 1}, {2, 34.0, 1}}));
}

TEST(StarBuilderTest, SkipsNonPositiveAndNaNWeightsAndEliminatedNeighbours) {
  Fixture<Single> f(6, 1, {{1, 0.0, 1}, {2, -1.0, 1}, {3, kNaN, 1}, {4, 2.0, 1}, {5, 1.0, 1}});
  f.graph.eliminated.set(4);
  f.form();
  EXPECT_EQ(star_of(f.builder), (Star{{5, 1.0, 1}}));
  EXPECT_TRUE(f.builder.dropped().empty());
}

TEST(StarBuilderTest, EmptyListGivesEmptyStarAndNoOrderingCalls) {
  Fixture<Single> f(2, 1, {});
  f.form();
  EXPECT_TRUE(f.builder.entries().empty());
  EXPECT_EQ(f.ordering.key(1), 0u);
}

TEST(StarBuilderTest, StarOrderByKeyThenNeighbour) {
  struct Case {
    const char* name;
    std::vector<Record> records;
    Star single;  // expected star with single edges (copies ignored)
    Star multi;   // expected star with split 4
  };
  const Case cases[] = {
      {"equal weights by neighbour",
       {{3, 2.0, 1}, {1, 2.0, 1}},
       {{1, 2.0, 1}, {3, 2.0, 1}},
       {{1, 2.0, 1}, {3, 2.0, 1}}},
      // Multi sorts by weight per copy: 4 over 4 copies (key 1) before 3 over 1 (key 3).
      {"weight per copy",
       {{1, 3.0, 1}, {2, 4.0, 4}},
       {{1, 3.0, 1}, {2, 4.0, 1}},
       {{2, 4.0, 4}, {1, 3.0, 1}}},
      {"equal keys by neighbour",
       {{2, 4.0, 2}, {1, 2.0, 1}},
       {{1, 2.0, 1}, {2, 4.0, 1}},
       {{1, 2.0, 1}, {2, 4.0, 2}}},
      {"infinite weight last",
       {{1, kInf, 1}, {2, 1e300, 1}, {3, 1.0, 1}},
       {{3, 1.0, 1}, {2, 1e300, 1}, {1, kInf, 1}},
       {{3, 1.0, 1}, {2, 1e300, 1}, {1, kInf, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture<Single> single(4, 1, c.records);
    single.form();
    EXPECT_EQ(star_of(single.builder), c.single);
    Fixture<Multi> multi(4, 4, c.records);
    multi.form();
    EXPECT_EQ(star_of(multi.builder), c.multi);
  }
}

}  // namespace
}  // namespace morvane::detail
