// Factorization's byte image: every kind round trips to a factor whose applications are the
// original's bit for bit; a damaged image of every kind is the FormatError that names the
// damage; and images forged to pass the checksum while breaking what the application relies
// on are FormatErrors too, never an InternalError, a crash or a read of memory no step wrote
// (the sanitized build runs these tests as well).
#include "operator/factor_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/internal_error.hpp"
#include "fixtures/problems.hpp"

namespace morvane::detail {
namespace {

using fixtures::OwnedCsr;
using fixtures::random_vector;
using format_error::Inconsistent;
using Broken = format_error::Part;

FactorConfig approximate() {
  FactorConfig c;
  c.backend = BackendChoice::approximate();
  return c;
}

// A path 0 - 2 - 4 whose dense pivot cancels to zero (weights 1e20 then 1: the block falls
// back to approximate elimination), its rows between those of a grounded 4 x 4 grid (a dense
// block): blocks in need of a permutation, a dense block and a fallback record.
OwnedCsr dense_and_fallback() {
  std::vector<std::tuple<u32, u32, f64>> edges = {{0, 2, 1e20}, {2, 4, 1.0}};
  std::vector<u32> grid = {1, 3};
  for (u32 v = 5; v < 19; ++v)
    grid.push_back(v);
  for (u32 y = 0; y < 4; ++y) {
    for (u32 x = 0; x < 4; ++x) {
      if (x + 1 < 4) edges.emplace_back(grid[x + 4 * y], grid[x + 1 + 4 * y], 1.0);
      if (y + 1 < 4) edges.emplace_back(grid[x + 4 * y], grid[x + 4 * (y + 1)], 1.0);
    }
  }
  std::vector<f64> excess(19, 0.0);
  excess[1] = 1.0;
  return fixtures::laplacian(19, fixtures::merge_parallel(edges), excess);
}

std::vector<u32> stripes(u32 n, u32 parts) {
  std::vector<u32> labels(n);
  for (u32 v = 0; v < n; ++v)
    labels[v] = static_cast<u32>(u64{v} * parts / n);
  return labels;
}

// A permutation of 0 .. n - 1 that moves almost every row: k -> 7919 k + 3 mod n (7919 is a
// prime that divides none of the dimensions used here).
std::vector<u32> scrambled(u32 n) {
  std::vector<u32> order(n);
  for (u32 k = 0; k < n; ++k)
    order[k] = static_cast<u32>((u64{k} * 7919 + 3) % n);
  return order;
}

Factorization planned(const OwnedCsr& m, const FactorConfig& config, const FactorPlan& plan) {
  auto f = factorize_planned(m.view(), config, plan);
  EXPECT_TRUE(f.has_value());
  return f ? std::move(*f) : Factorization();
}

FactorPlan in_parts(const OwnedCsr& m, u32 used, u32 parts, u64 repartition_rows = kRepartitionRows) {
  FactorPlan plan;
  plan.part_of = stripes(m.n, used);
  plan.parts = parts;
  plan.repartition_rows = repartition_rows;
  return plan;
}

struct Kind {
  std::string name;
  Factorization factor;
};

// Every kind of factor: ordinary and partitioned, with and without an ordering and an edge
// count, an interface factored whole and one partitioned again, singular components, empty
// parts, dense blocks and fallback records; of double precision, and of single precision
// (whose parts hold their targets as u16).
std::vector<Kind> kinds() {
  std::vector<Kind> out;
  {
    auto f = factorize(fixtures::grid2d(9, 8, true).view(), approximate());
    EXPECT_TRUE(f.has_value());
    out.push_back({"ordinary", Factorization(StreamedFactor(std::move(*f)), std::nullopt)});
  }
  const OwnedCsr singular = fixtures::grid2d(8, 7, false);
  FactorPlan ordered;
  ordered.ordering = scrambled(singular.n);
  out.push_back({"ordinary, edges and an ordering", planned(singular, approximate(), ordered)});
  out.push_back({"ordinary, dense blocks and a fallback", planned(dense_and_fallback(), FactorConfig{}, {})});
  out.push_back({"ordinary, empty", planned(fixtures::laplacian(0, {}), approximate(), {})});
  const OwnedCsr mixed = fixtures::grid_and_ring(8);
  out.push_back({"partitioned", planned(mixed, approximate(), in_parts(mixed, 3, 3))});
  const OwnedCsr grid = fixtures::grid2d(16, 16, true);
  out.push_back({"partitioned again", planned(grid, approximate(), in_parts(grid, 8, 8, 1))});
  {
    const OwnedCsr laplacian = fixtures::grid2d(10, 9, false);
    auto f = factorize_partitioned(laplacian.view(), approximate(), stripes(laplacian.n, 3), 5);
    EXPECT_TRUE(f.has_value());
    out.push_back({"partitioned, empty parts and an ordering",
                   Factorization(std::move(*f), std::nullopt, scrambled(laplacian.n))});
  }
  FactorPlan single;
  single.precision = Precision::Single;
  out.push_back({"ordinary, single, dense blocks", planned(dense_and_fallback(), FactorConfig{}, single)});
  FactorPlan single_parts = in_parts(grid, 8, 8, 1);
  single_parts.precision = Precision::Single;
  out.push_back({"partitioned again, single", planned(grid, approximate(), single_parts)});
  FactorPlan single_mixed = in_parts(mixed, 3, 3);
  single_mixed.precision = Precision::Single;
  out.push_back({"partitioned, single, singular components", planned(mixed, approximate(), single_mixed)});
  return out;
}

// What the kinds are meant to cover, so that a change of the fixtures cannot quietly drop it.
TEST(FactorFormatTest, KindsCoverEveryShape) {
  const std::vector<Kind> all = kinds();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_FALSE(all[2].factor.fallbacks().empty());
  EXPECT_TRUE(all[2].factor.streamed()->blocks()[0].dense || all[2].factor.streamed()->blocks()[1].dense);
  EXPECT_EQ(all[3].factor.matrix_dim(), 0u);
  EXPECT_EQ(all[4].factor.levels(), 1u);
  EXPECT_FALSE(all[4].factor.partitioned()->singular_ends().empty());
  EXPECT_GE(all[5].factor.levels(), 3u);
  EXPECT_TRUE(all[6].factor.partitioned()->parts()[4].rows.empty());
  for (u64 k = 0; k < 7; ++k)
    EXPECT_EQ(all[k].factor.precision(), Precision::Double);
  for (u64 k = 7; k < 10; ++k)
    EXPECT_EQ(all[k].factor.precision(), Precision::Single);
  EXPECT_TRUE(all[7].factor.streamed()->blocks()[0].dense || all[7].factor.streamed()->blocks()[1].dense);
  EXPECT_GE(all[8].factor.levels(), 3u);
  EXPECT_FALSE(all[8].factor.partitioned()->parts()[1].narrow_targets.empty());
  EXPECT_FALSE(all[9].factor.partitioned()->singular_ends().empty());
}

constexpr u64 kUnwritten = 0x7FF8DEADBEEF0001ull;  // a NaN no arithmetic of ours makes

// The applications a caller makes: one column and three, on one thread and two. Every entry of
// the result must be written, so the buffers start as a NaN whose bits nothing computes.
std::vector<std::vector<f64>> applications(const Factorization& f) {
  const u64 N = f.matrix_dim();
  std::vector<std::vector<f64>> out;
  Factorization::Workspace work;
  for (const u64 k : {u64{1}, u64{3}}) {
    const std::vector<f64> rhs = random_vector(N * k, 40 + k);
    for (const u32 threads : {1u, 2u}) {
      std::vector<f64> z(N * k, std::bit_cast<f64>(kUnwritten));
      if (N > 0) {
        EXPECT_TRUE(f.apply(rhs, z, k, threads, work).has_value());
      }
      for (u64 i = 0; i < z.size(); ++i)
        EXPECT_NE(std::bit_cast<u64>(z[i]), kUnwritten) << "entry " << i << " never written";
      out.push_back(std::move(z));
    }
  }
  return out;
}

bool same_bits(const std::vector<std::vector<f64>>& a, const std::vector<std::vector<f64>>& b) {
  if (a.size() != b.size()) return false;
  for (u64 i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size() ||
        (!a[i].empty() && std::memcmp(a[i].data(), b[i].data(), 8 * a[i].size()) != 0)) {
      return false;
    }
  }
  return true;
}

TEST(FactorFormatTest, EveryKindRoundTripsBitForBit) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    const Factorization& f = kind.factor;
    const std::vector<unsigned char> bytes = f.serialize();
    const auto back = Factorization::deserialize(bytes);
    ASSERT_TRUE(back.has_value()) << to_message(back.error());
    EXPECT_EQ(back->serialize(), bytes);
    EXPECT_EQ(back->partitioned() != nullptr, f.partitioned() != nullptr);
    EXPECT_EQ(back->matrix_edges(), f.matrix_edges());
    EXPECT_TRUE(std::ranges::equal(back->ordering(), f.ordering()));
    EXPECT_EQ(back->matrix_dim(), f.matrix_dim());
    EXPECT_EQ(back->n(), f.n());
    EXPECT_EQ(back->levels(), f.levels());
    EXPECT_EQ(back->part_count(), f.part_count());
    EXPECT_EQ(back->step_count(), f.step_count());
    EXPECT_EQ(back->entry_count(), f.entry_count());
    EXPECT_EQ(back->fallbacks().size(), f.fallbacks().size());
    EXPECT_EQ(back->grounded(), f.grounded());
    std::vector<u32> labels(f.matrix_dim()), back_labels(f.matrix_dim());
    f.block_labels(labels);
    back->block_labels(back_labels);
    EXPECT_EQ(back_labels, labels);
    EXPECT_TRUE(same_bits(applications(*back), applications(f)));
  }
}

// An image of version 2, which had no precision field (its factors are double), reads as the
// factor it holds: a version 3 image of a double factor less that field is one.
TEST(FactorFormatTest, VersionTwoImagesReadAsDouble) {
  for (const Kind& kind : kinds()) {
    if (kind.factor.precision() != Precision::Double) continue;
    SCOPED_TRACE(kind.name);
    const std::vector<unsigned char> bytes = kind.factor.serialize();
    std::vector<unsigned char> old(bytes.begin(), bytes.begin() + kFormatHeaderBytes + 8);
    old.insert(old.end(), bytes.begin() + kFormatHeaderBytes + 16, bytes.end());
    const u32 version = 2;
    std::memcpy(old.data() + 8, &version, 4);
    const u64 length = old.size();
    std::memcpy(old.data() + kFormatLengthAt, &length, 8);
    std::memcpy(old.data() + kFormatChecksumAt, &length, 8);
    const u64 sum = format_checksum(old);
    std::memcpy(old.data() + kFormatChecksumAt, &sum, 8);
    const auto back = Factorization::deserialize(old);
    ASSERT_TRUE(back.has_value()) << to_message(back.error());
    EXPECT_EQ(back->serialize(), bytes);
  }
}

// ---- Damaged images -------------------------------------------------------------------------

void put_u64(std::vector<unsigned char>& bytes, u64 at, u64 value) {
  std::memcpy(bytes.data() + at, &value, 8);
}

u64 get_u64(const std::vector<unsigned char>& bytes, u64 at) {
  u64 value = 0;
  std::memcpy(&value, bytes.data() + at, 8);
  return value;
}

// Rewrites the checksum so that a deliberate change passes it and reaches the checks behind.
void forge_checksum(std::vector<unsigned char>& bytes) {
  put_u64(bytes, kFormatChecksumAt, format_checksum(bytes));
}

TEST(FactorFormatTest, DamagedImagesOfEveryKindAreErrors) {
  using namespace format_error;
  const std::vector<Kind> all = kinds();
  for (u64 which = 0; which < all.size(); ++which) {
    SCOPED_TRACE(all[which].name);
    const std::vector<unsigned char> good = all[which].factor.serialize();
    const std::vector<unsigned char> other = all[(which + 1) % all.size()].factor.serialize();
    const u64 size = good.size();
    struct Case {
      std::string name;
      std::vector<unsigned char> bytes;
      FormatError expected;
    };
    std::vector<Case> cases;
    const auto changed = [&](auto change) {
      std::vector<unsigned char> bytes = good;
      change(bytes);
      return bytes;
    };
    cases.push_back({"empty", {}, NotAFactor{}});
    cases.push_back({"foreign", std::vector<unsigned char>(size, 'x'), NotAFactor{}});
    cases.push_back({"magic", changed([](auto& b) { b[3] ^= 0x20; }), NotAFactor{}});
    cases.push_back({"shorter than a header",
                     std::vector<unsigned char>(good.begin(), good.begin() + 20), NotAFactor{}});
    cases.push_back({"older version", changed([](auto& b) { b[8] = 1; }), UnsupportedVersion{1}});
    cases.push_back({"newer version", changed([](auto& b) { b[8] = 4; }), UnsupportedVersion{4}});
    // A writer of the other byte order: every number of the header reversed.
    cases.push_back({"other byte order", changed([](auto& b) {
                       for (const auto& [at, width] : {std::pair{8, 4}, std::pair{12, 4}, std::pair{16, 8},
                                                       std::pair{24, 8}}) {
                         std::reverse(b.begin() + at, b.begin() + at + width);
                       }
                     }),
                     OtherByteOrder{}});
    cases.push_back({"damaged byte-order mark", changed([](auto& b) { b[13] ^= 0x01; }), ChecksumMismatch{}});
    cases.push_back({"truncated by a byte", std::vector<unsigned char>(good.begin(), good.end() - 1),
                     WrongLength{size, size - 1}});
    cases.push_back({"truncated at half", std::vector<unsigned char>(good.begin(), good.begin() + size / 2),
                     WrongLength{size, size / 2}});
    cases.push_back({"header only",
                     std::vector<unsigned char>(good.begin(), good.begin() + kFormatHeaderBytes),
                     WrongLength{size, kFormatHeaderBytes}});
    cases.push_back({"extended", changed([](auto& b) { b.push_back(0); }), WrongLength{size, size + 1}});
    cases.push_back({"huge length", changed([](auto& b) { put_u64(b, kFormatLengthAt, u64{1} << 63); }),
                     WrongLength{u64{1} << 63, size}});
    cases.push_back({"checksum", changed([](auto& b) { b[kFormatChecksumAt + 7] ^= 0x80; }),
                     ChecksumMismatch{}});
    // Another kind's image spliced in after the first half, the length made to fit.
    std::vector<unsigned char> spliced(good.begin(), good.begin() + size / 2);
    spliced.insert(spliced.end(), other.begin() + static_cast<std::ptrdiff_t>(other.size() / 2), other.end());
    put_u64(spliced, kFormatLengthAt, spliced.size());
    cases.push_back({"spliced", spliced, ChecksumMismatch{}});
    // A flipped bit in every word after the header, each of them a different region.
    for (u64 at = kFormatHeaderBytes; at < size; at += 8) {
      cases.push_back({"bit flip at byte " + std::to_string(at),
                       changed([&](auto& b) { b[at] ^= static_cast<unsigned char>(1u << (at % 8)); }),
                       ChecksumMismatch{}});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto read = Factorization::deserialize(c.bytes);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.expected) << to_message(read.error());
    }
  }
}

// ---- Forged images ----------------------------------------------------------------------------

// A factor taken apart into the pieces of its image, for a test to change before composing
// them into an image with a valid checksum, through the writers serialize uses.
struct LevelCopy {
  u64 matrix_dim = 0;
  std::vector<PartitionedFactor::Part> parts;
  std::vector<u32> interface_rows;
  std::vector<u32> singular_rows;
  std::vector<u64> singular_ends;
  ImageKind interface = ImageKind::Streamed;
};

struct Pieces {
  ImageKind kind = ImageKind::Streamed;
  Precision precision = Precision::Double;
  std::optional<u64> edges;
  std::vector<u32> ordering;
  std::vector<LevelCopy> levels;
  StreamedFactor whole;  // the ordinary factor, or the innermost interface's

  std::vector<unsigned char> image() const {
    ImageWriter out;
    write_header(out);
    write_prefix(out, kind, precision, edges, ordering);
    for (const LevelCopy& l : levels) {
      write_level(out, LevelView{l.matrix_dim, precision, l.parts, l.interface_rows, l.singular_rows,
                                 l.singular_ends, l.interface});
    }
    write_streamed(out, whole);
    return seal_image(std::move(out));
  }
};

// The parts with their targets as u32, as the image holds them, whatever the factor holds.
std::vector<PartitionedFactor::Part> wide_parts(std::span<const PartitionedFactor::Part> parts) {
  std::vector<PartitionedFactor::Part> out(parts.begin(), parts.end());
  for (PartitionedFactor::Part& part : out) {
    if (part.narrow_targets.empty()) continue;
    part.targets.assign(part.narrow_targets.begin(), part.narrow_targets.end());
    part.narrow_targets.clear();
  }
  return out;
}

Pieces pieces_of(const Factorization& f) {
  Pieces p;
  p.precision = f.precision();
  p.edges = f.matrix_edges();
  p.ordering.assign(f.ordering().begin(), f.ordering().end());
  if (const StreamedFactor* s = f.streamed()) {
    p.whole = *s;
    return p;
  }
  p.kind = ImageKind::Partitioned;
  for (const PartitionedFactor* level = f.partitioned(); level != nullptr; level = level->interface_parts()) {
    p.levels.push_back({level->matrix_dim(),
                        wide_parts(level->parts()),
                        {level->interface_rows().begin(), level->interface_rows().end()},
                        {level->singular_rows().begin(), level->singular_rows().end()},
                        {level->singular_ends().begin(), level->singular_ends().end()},
                        level->interface_parts() != nullptr ? ImageKind::Partitioned : ImageKind::Streamed});
    if (level->interface_parts() == nullptr) p.whole = level->interface_factor();
  }
  return p;
}

TEST(FactorFormatTest, PiecesComposeTheImage) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    EXPECT_EQ(pieces_of(kind.factor).image(), kind.factor.serialize());
  }
}

// The first part of a level with at least `steps` steps and `slots` slots.
PartitionedFactor::Part& part_with(LevelCopy& level, u64 steps, u64 slots) {
  for (PartitionedFactor::Part& part : level.parts) {
    if (part.steps >= steps && part.slots.size() >= slots) return part;
  }
  ADD_FAILURE() << "no part with " << steps << " steps and " << slots << " slots";
  return level.parts.front();
}

// Structural forgeries: the checksum holds and each breaks one thing the application or the
// Factorization relies on. Each is tried at the outermost level and the innermost, of a
// factor partitioned once and of one partitioned again.
TEST(FactorFormatTest, ForgedStructuresAreErrors) {
  const std::vector<Kind> all = kinds();
  struct Case {
    std::string name;
    std::function<void(Pieces&, LevelCopy&)> forge;
    Broken expected;
  };
  using P = Pieces;
  using L = LevelCopy;
  const std::vector<Case> cases = {
      {"duplicate row in a part", [](P&, L& l) { auto& p = part_with(l, 2, 0); p.rows[1] = p.rows[0]; },
       Broken::RowsWrittenTwice},
      {"a part's row on the interface too",
       [](P&, L& l) { part_with(l, 1, 0).rows[0] = l.interface_rows[0]; }, Broken::RowsWrittenTwice},
      {"row out of range", [](P&, L& l) { part_with(l, 1, 0).rows[0] = static_cast<u32>(l.matrix_dim); },
       Broken::PartRows},
      {"row far out of range", [](P&, L& l) { part_with(l, 1, 0).rows[0] = UINT32_MAX; }, Broken::PartRows},
      {"a row no part writes", [](P&, L& l) { ++l.matrix_dim; }, Broken::RowsUnwritten},
      {"a part's row dropped",
       [](P&, L& l) {
         auto& p = part_with(l, 1, 0);
         p.rows.pop_back();
         p.steps = std::min<u64>(p.steps, p.rows.size());
       },
       Broken::RowsUnwritten},
      {"slot outside the interface",
       [](P&, L& l) { part_with(l, 1, 1).slots.back() = static_cast<u32>(l.interface_rows.size()); },
       Broken::PartSlots},
      {"slot repeated", [](P&, L& l) { auto& p = part_with(l, 1, 2); p.slots[1] = p.slots[0]; },
       Broken::PartSlots},
      {"interface rows out of order", [](P&, L& l) { std::swap(l.interface_rows[0], l.interface_rows[1]); },
       Broken::InterfaceRows},
      {"interface row out of range",
       [](P&, L& l) { l.interface_rows.back() = static_cast<u32>(l.matrix_dim); }, Broken::InterfaceRows},
      {"target at its own step",
       [](P&, L& l) {
         auto& p = part_with(l, 2, 0);
         // The first step after the first that has entries sends its first to itself.
         u64 s = 1;
         while (p.ends[s] == p.ends[s - 1])
           ++s;
         p.targets[p.ends[s - 1]] = static_cast<u32>(s);
       },
       Broken::PartTargets},
      {"target outside the part",
       [](P&, L& l) { auto& p = part_with(l, 1, 0); p.targets[0] = static_cast<u32>(p.positions()); },
       Broken::PartTargets},
      {"step entries running backwards",
       [](P&, L& l) { auto& p = part_with(l, 2, 0); p.ends[0] = p.ends[1] + 1; }, Broken::PartSteps},
      {"entries beyond the steps", [](P&, L& l) { auto& p = part_with(l, 1, 0); p.targets.push_back(p.targets[0]);
                                                  p.fractions.push_back(0.5); },
       Broken::PartSteps},
      {"more steps than rows",
       [](P&, L& l) {
         auto& p = part_with(l, 1, 0);
         p.steps = p.rows.size() + 1;
         p.scales.resize(p.steps, 1.0);
         p.ends.resize(p.steps, p.ends.back());
       },
       Broken::PartSteps},
      {"interface factor of another dimension", [](P& p, L&) { p.whole = StreamedFactor(); },
       Broken::InterfaceDimension},
      {"unknown interface kind", [](P&, L& l) { l.interface = static_cast<ImageKind>(7); }, Broken::Kind},
      {"bad ordering: a row twice",
       [](P& p, L&) {
         p.ordering = scrambled(static_cast<u32>(p.levels[0].matrix_dim));
         p.ordering[1] = p.ordering[0];
       },
       Broken::Ordering},
      {"bad ordering: too short",
       [](P& p, L&) { p.ordering = scrambled(static_cast<u32>(p.levels[0].matrix_dim) - 1); }, Broken::Ordering},
      {"bad ordering: a row outside",
       [](P& p, L&) {
         p.ordering = scrambled(static_cast<u32>(p.levels[0].matrix_dim));
         p.ordering[0] = static_cast<u32>(p.levels[0].matrix_dim);
       },
       Broken::Ordering},
      {"more edges than pairs of rows",
       [](P& p, L&) {
         const u64 N = p.levels[0].matrix_dim;
         p.edges = N * (N - 1) / 2 + 1;
       },
       Broken::MatrixEdges},
      {"unknown kind", [](P& p, L&) { p.kind = static_cast<ImageKind>(2); }, Broken::Kind},
  };
  for (const u64 which : {4, 5}) {
    for (const bool innermost : {false, true}) {
      SCOPED_TRACE(all[which].name + (innermost ? ", innermost level" : ", outermost level"));
      const Pieces pristine = pieces_of(all[which].factor);
      ASSERT_GE((innermost ? pristine.levels.back() : pristine.levels.front()).interface_rows.size(), 2u);
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pieces forged = pristine;
        c.forge(forged, innermost ? forged.levels.back() : forged.levels.front());
        const auto read = Factorization::deserialize(forged.image());
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), FormatError(Inconsistent{c.expected})) << to_message(read.error());
      }
    }
  }
}

TEST(FactorFormatTest, ForgedSingularComponentsAreErrors) {
  const Pieces pristine = pieces_of(kinds()[4].factor);
  ASSERT_EQ(pristine.levels[0].singular_ends.size(), 1u);
  const u64 size = pristine.levels[0].singular_rows.size();
  const u32 n = static_cast<u32>(pristine.levels[0].matrix_dim);
  struct Case {
    const char* name;
    std::vector<u32> rows;
    std::vector<u64> ends;
  };
  std::vector<Case> cases;
  const std::vector<u32>& rows = pristine.levels[0].singular_rows;
  auto repeated = rows;
  repeated[1] = repeated[0];
  cases.push_back({"a row twice in one", repeated, {size}});
  // Two components, the second starting with the first's first row: ascending within each.
  auto overlapping = rows;
  overlapping[size / 2] = overlapping[0];
  cases.push_back({"overlapping components", overlapping, {size / 2, size}});
  auto outside = rows;
  outside.back() = n;
  cases.push_back({"a row outside the matrix", outside, {size}});
  cases.push_back({"an empty component", rows, {0, size}});
  cases.push_back({"ends past the rows", rows, {size + 1}});
  cases.push_back({"rows past the ends", rows, {size - 1}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pieces forged = pristine;
    forged.levels[0].singular_rows = c.rows;
    forged.levels[0].singular_ends = c.ends;
    const auto read = Factorization::deserialize(forged.image());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), FormatError(Inconsistent{Broken::SingularComponents})) << to_message(read.error());
  }
}

// Numbers of the prefix and the sections changed behind the writer's back: flags out of range,
// and lengths and counts that promise more than the image holds, refused before anything of
// that size is allocated.
TEST(FactorFormatTest, PatchedNumbersAreErrors) {
  const std::vector<Kind> all = kinds();
  // Offsets behind the header: kind, precision, edges known, edges, the ordering's length (none
  // of these two kinds has an ordering), then the first section.
  constexpr u64 kOrderingLength = kFormatHeaderBytes + 32;
  constexpr u64 kSection = kOrderingLength + 8;
  struct Case {
    const char* name;
    u64 kind;
    u64 at;
    u64 value;
    Broken expected;
  };
  const std::vector<Case> cases = {
      {"kind", 0, kFormatHeaderBytes, 2, Broken::Kind},
      {"precision", 0, kFormatHeaderBytes + 8, 2, Broken::ValuePrecision},
      {"edges flagged known twice over", 0, kFormatHeaderBytes + 16, 2, Broken::MatrixEdges},
      {"edges flagged absent but counted", 0, kFormatHeaderBytes + 24, 12345, Broken::MatrixEdges},
      {"ordering length", 0, kOrderingLength, u64{1} << 61, Broken::Counts},
      {"ordinary dimension", 0, kSection, u64{1} << 40, Broken::Counts},
      {"block count", 0, kSection + 24, u64{1} << 62, Broken::Counts},
      {"partitioned dimension", 4, kSection, u64{1} << 40, Broken::Counts},
      {"partitioned dimension within u32", 4, kSection, UINT32_MAX, Broken::RowsUnwritten},
      {"part count", 4, kSection + 8, u64{1} << 60, Broken::Counts},
      {"first part's steps", 4, kSection + 16, u64{1} << 60, Broken::PartSteps},
      {"first part's rows", 4, kSection + 24, u64{1} << 61, Broken::Counts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> bytes = all[c.kind].factor.serialize();
    ASSERT_EQ(get_u64(bytes, kOrderingLength), 0u);
    put_u64(bytes, c.at, c.value);
    forge_checksum(bytes);
    const auto read = Factorization::deserialize(bytes);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), FormatError(Inconsistent{c.expected})) << to_message(read.error());
  }
  // Bytes left after the factor.
  Pieces trailing = pieces_of(all[4].factor);
  std::vector<unsigned char> bytes = trailing.image();
  bytes.insert(bytes.end(), 8, 0);
  put_u64(bytes, kFormatLengthAt, bytes.size());
  forge_checksum(bytes);
  const auto read = Factorization::deserialize(bytes);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), FormatError(Inconsistent{Broken::Counts}));
}

// Levels of one row each, every one the interface of the one before, down to a grounded
// 1 x 1 factor.
Pieces nested(u64 levels) {
  Pieces p;
  p.kind = ImageKind::Partitioned;
  for (u64 l = 0; l < levels; ++l)
    p.levels.push_back({1, {}, {0}, {}, {}, l + 1 < levels ? ImageKind::Partitioned : ImageKind::Streamed});
  auto one = factorize(fixtures::laplacian(1, {}, {2.0}).view(), approximate());
  EXPECT_TRUE(one.has_value());
  p.whole = StreamedFactor(std::move(*one));
  return p;
}

TEST(FactorFormatTest, NestingIsBounded) {
  // The deepest nesting an image holds reads and applies; one level more is refused, however
  // many follow.
  const auto deepest = Factorization::deserialize(nested(kMaxImageLevels).image());
  ASSERT_TRUE(deepest.has_value()) << to_message(deepest.error());
  EXPECT_EQ(deepest->levels(), kMaxImageLevels);
  EXPECT_EQ(applications(*deepest).front(), std::vector<f64>{0.5 * random_vector(1, 41)[0]});
  for (const u64 levels : {kMaxImageLevels + 1, u64{1000}}) {
    SCOPED_TRACE(levels);
    const auto read = Factorization::deserialize(nested(levels).image());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), FormatError(Inconsistent{Broken::Nesting}));
  }
  // A factor nested deeper than any image can hold is not written.
  auto inner = std::make_shared<const PartitionedFactor>(
      1, std::vector<PartitionedFactor::Part>{}, std::vector<u32>{0}, InterfaceFactor{nested(1).whole, nullptr},
      std::vector<u32>{}, std::vector<u64>{});
  for (u64 l = 1; l <= kMaxImageLevels; ++l) {
    inner = std::make_shared<const PartitionedFactor>(1, std::vector<PartitionedFactor::Part>{},
                                                      std::vector<u32>{0}, InterfaceFactor{{}, inner},
                                                      std::vector<u32>{}, std::vector<u64>{});
  }
  const Factorization too_deep(PartitionedFactor(*inner), std::nullopt);
  EXPECT_EQ(fixtures::internal_error_text([&] { (void)too_deep.serialize(); }),
            "partitioned interfaces nested too deep for an image");
}

// Every single-bit change of every kind, its checksum made to match: refused, or a factor
// that serializes to those very bytes and applies without reading anything unwritten, the
// same bits every time and on any number of threads (a row written by two parts would race).
TEST(FactorFormatTest, ForgedBytesNeverBreakTheApplication) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    const std::vector<unsigned char> good = kind.factor.serialize();
    u64 rejected = 0;
    u64 tried = 0;
    for (u64 at = 0; at < good.size(); at += at < 96 ? 1 : 11) {
      if (at >= kFormatChecksumAt && at < kFormatHeaderBytes) continue;
      for (const unsigned char delta : {0x01, 0x80}) {
        std::vector<unsigned char> bytes = good;
        bytes[at] ^= delta;
        forge_checksum(bytes);
        ++tried;
        const auto read = Factorization::deserialize(bytes);
        if (!read) {
          ++rejected;
          continue;
        }
        SCOPED_TRACE("byte " + std::to_string(at));
        EXPECT_EQ(read->serialize(), bytes);
        const auto first = applications(*read);
        const auto again = applications(*read);
        // Forged values may be NaN, whose bits are still the same every time.
        EXPECT_TRUE(same_bits(first, again));
      }
    }
    EXPECT_GT(rejected, 0u);
    EXPECT_LT(rejected, tried);
  }
}

TEST(FactorFormatTest, MessagesNameTheProblem) {
  using namespace format_error;
  struct Case {
    FormatError error;
    const char* text;
  };
  const Case cases[] = {
      {NotAFactor{}, "not a morvane factor"},
      {OtherByteOrder{}, std::endian::native == std::endian::little
                             ? "factor data was written with the other byte order (big-endian; this machine is "
                               "little-endian)"
                             : "factor data was written with the other byte order (little-endian; this machine is "
                               "big-endian)"},
      {UnsupportedVersion{7}, "factor format version 7 is not supported (this build reads versions 2 to 3)"},
      {WrongLength{100, 90}, "factor data has 90 bytes, its header announces 100 (truncated or extended)"},
      {ChecksumMismatch{}, "factor data is corrupted (checksum mismatch)"},
      {Inconsistent{Part::Counts}, "factor data is inconsistent: array lengths"},
      {Inconsistent{Part::Targets}, "factor data is inconsistent: targets"},
      {Inconsistent{Part::Kind}, "factor data is inconsistent: factor kind"},
      {Inconsistent{Part::MatrixEdges}, "factor data is inconsistent: matrix edge count"},
      {Inconsistent{Part::Ordering}, "factor data is inconsistent: ordering is not a permutation of the rows"},
      {Inconsistent{Part::Nesting},
       "factor data is inconsistent: partitioned interfaces nested more than 64 levels deep"},
      {Inconsistent{Part::PartSteps}, "factor data is inconsistent: part steps"},
      {Inconsistent{Part::PartTargets}, "factor data is inconsistent: part step targets"},
      {Inconsistent{Part::PartRows}, "factor data is inconsistent: part rows outside the matrix"},
      {Inconsistent{Part::PartSlots}, "factor data is inconsistent: part interface slots"},
      {Inconsistent{Part::InterfaceRows}, "factor data is inconsistent: interface rows"},
      {Inconsistent{Part::InterfaceDimension},
       "factor data is inconsistent: interface factor dimension differs from the interface"},
      {Inconsistent{Part::RowsUnwritten}, "factor data is inconsistent: rows that no part writes"},
      {Inconsistent{Part::RowsWrittenTwice}, "factor data is inconsistent: rows written twice"},
      {Inconsistent{Part::SingularComponents}, "factor data is inconsistent: singular components"},
      {Inconsistent{Part::ValuePrecision}, "factor data is inconsistent: precision"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(to_message(c.error), c.text);
}

}  // namespace
}  // namespace morvane::detail
