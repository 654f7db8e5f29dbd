// The configuration of one factorization, as the core sees it.
#pragma once

#include <optional>

#include "types.hpp"

namespace morvane {

// What a failed dense Cholesky does under BackendChoice::ExactBelow.
enum class ExactFailure : unsigned char { FallBackToApproximate = 0, Error = 1 };

// Approximate: every block by randomized elimination. ExactBelow: blocks of c vertices with
// c - 1 <= max_dim by dense Cholesky, with on_failure deciding what a bad pivot does.
struct BackendChoice {
  enum class Kind : unsigned char { Approximate = 0, ExactBelow = 1 };

  Kind kind = Kind::ExactBelow;
  u64 max_dim = 24;
  ExactFailure on_failure = ExactFailure::FallBackToApproximate;

  static BackendChoice approximate() {
    return {Kind::Approximate, 0, ExactFailure::FallBackToApproximate};
  }
  static BackendChoice exact_below(u64 max_dim, ExactFailure on_failure) {
    return {Kind::ExactBelow, max_dim, on_failure};
  }
  bool operator==(const BackendChoice&) const = default;
};

// Defaults are those of the Python Config(): seed 0, no split, ExactBelow(24, fall back).
struct FactorConfig {
  u64 seed = 0;
  // 2 or more selects split-edge elimination (every matrix edge held as `split` copies);
  // absent, 0 and 1 all mean single edges.
  std::optional<u32> split;
  BackendChoice backend;

  bool uses_split() const { return split && *split >= 2; }
};

}  // namespace morvane
