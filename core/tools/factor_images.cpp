// Writes the byte images of small factors of every kind into a directory, one file each, for
// core/fuzz/make_corpus.py to seed the format harness with: ordinary factors (grounded,
// singular blocks in need of a permutation, dense blocks with a fallback record, an ordering
// and an edge count, the empty one) and partitioned ones (an interface factored whole, with
// singular components and empty parts, an interface partitioned again, and a chain of
// one-row levels nested deep), and single-precision ones of both kinds.
//
//   factor_images DIR
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/problems.hpp"
#include "morvane/morvane.hpp"

using namespace morvane;
using namespace morvane::detail;

namespace {

FactorConfig approximate() {
  FactorConfig c;
  c.backend = BackendChoice::approximate();
  return c;
}

std::vector<u32> stripes(u32 n, u32 parts) {
  std::vector<u32> labels(n);
  for (u32 v = 0; v < n; ++v)
    labels[v] = static_cast<u32>(u64{v} * parts / n);
  return labels;
}

// Two singular 3 x 3 grids with their rows interleaved: two blocks and a permutation.
fixtures::OwnedCsr interleaved_grids() {
  std::vector<std::tuple<u32, u32, f64>> edges;
  for (u32 g = 0; g < 2; ++g) {
    for (u32 y = 0; y < 3; ++y) {
      for (u32 x = 0; x < 3; ++x) {
        const u32 v = 2 * (x + 3 * y) + g;
        if (x + 1 < 3) edges.emplace_back(v, v + 2, 1.0);
        if (y + 1 < 3) edges.emplace_back(v, v + 6, 1.0);
      }
    }
  }
  return fixtures::laplacian(18, edges);
}

// A path whose dense pivot cancels to zero (weights 1e20 then 1) beside a grounded triangle.
fixtures::OwnedCsr dense_and_fallback() {
  return fixtures::laplacian(6, {{0, 2, 1e20}, {2, 4, 1.0}, {1, 3, 1.0}, {3, 5, 2.0}, {1, 5, 1.0}},
                             {0.0, 1.0});
}

Factorization planned(const fixtures::OwnedCsr& m, const FactorConfig& config, const FactorPlan& plan) {
  auto f = factorize_planned(m.view(), config, plan);
  if (!f) {
    std::fprintf(stderr, "factor_images: %s\n", to_message(f.error()).c_str());
    std::exit(1);
  }
  return std::move(*f);
}

FactorPlan in_parts(u32 n, u32 used, u32 parts, u64 repartition_rows = kRepartitionRows) {
  FactorPlan plan;
  plan.part_of = stripes(n, used);
  plan.parts = parts;
  plan.repartition_rows = repartition_rows;
  return plan;
}

// `levels` levels of one row each, each the interface of the one before, over a 1 x 1 factor.
Factorization one_row_levels(u64 levels) {
  auto one = factorize(fixtures::laplacian(1, {}, {2.0}).view(), approximate());
  std::shared_ptr<const PartitionedFactor> inner;
  for (u64 l = 0; l < levels; ++l) {
    InterfaceFactor interface = inner ? InterfaceFactor{{}, inner} : InterfaceFactor{StreamedFactor(Factor(*one)), nullptr};
    inner = std::make_shared<const PartitionedFactor>(1, std::vector<PartitionedFactor::Part>{},
                                                      std::vector<u32>{0}, std::move(interface),
                                                      std::vector<u32>{}, std::vector<u64>{});
  }
  return Factorization(PartitionedFactor(*inner), std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: factor_images DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);

  std::vector<std::pair<std::string, Factorization>> images;
  const fixtures::OwnedCsr grid = fixtures::grid2d(4, 4, true);
  images.emplace_back("grounded_grid", planned(grid, approximate(), {}));
  images.emplace_back("interleaved_blocks", planned(interleaved_grids(), approximate(), {}));
  images.emplace_back("dense_blocks_fallback", planned(dense_and_fallback(), FactorConfig{}, {}));
  {
    auto f = factorize(grid.view(), approximate());
    FactorPlan reversed;
    for (u32 k = grid.n; k-- > 0;)
      reversed.ordering.push_back(k);
    images.emplace_back("ordering_without_edges",
                        Factorization(StreamedFactor(std::move(*f)), std::nullopt, reversed.ordering));
    images.emplace_back("ordering", planned(grid, approximate(), reversed));
  }
  images.emplace_back("empty", planned(fixtures::laplacian(0, {}), approximate(), {}));
  const fixtures::OwnedCsr mixed = fixtures::grid_and_ring(6);
  images.emplace_back("partitioned", planned(mixed, approximate(), in_parts(mixed.n, 3, 3)));
  const fixtures::OwnedCsr singular = fixtures::grid2d(5, 4, false);
  images.emplace_back("partitioned_empty_parts", planned(singular, approximate(), in_parts(singular.n, 2, 4)));
  const fixtures::OwnedCsr larger = fixtures::grid2d(8, 8, true);
  images.emplace_back("partitioned_again", planned(larger, approximate(), in_parts(larger.n, 6, 6, 1)));
  images.emplace_back("one_row_levels", one_row_levels(6));
  // Single precision: the ordinary factor's scales and fractions as f32, and a partitioned one
  // whose parts store their targets narrow.
  {
    FactorPlan single;
    single.precision = Precision::Single;
    images.emplace_back("grounded_grid_single", planned(grid, approximate(), single));
    FactorPlan parts = in_parts(larger.n, 6, 6, 1);
    parts.precision = Precision::Single;
    images.emplace_back("partitioned_again_single", planned(larger, approximate(), parts));
  }

  for (const auto& [name, factor] : images) {
    const std::vector<unsigned char> bytes = factor.serialize();
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::printf("%s: %zu bytes, %llu levels, %zu fallback records\n", name.c_str(), bytes.size(),
                static_cast<unsigned long long>(factor.levels()), factor.fallbacks().size());
  }
  return 0;
}
