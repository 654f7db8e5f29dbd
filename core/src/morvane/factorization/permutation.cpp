/*
 * Copies values between a vector in working numbering and one in canonical numbering, where
 * permutation[c] is the working index of canonical position c. gather reads working through the
 * permutation and scatter writes back the same way; both check each entry against working's length
 * before using it.
 */
#include "morvane/factorization/permutation.hpp"

#include "error.hpp"

namespace morvane {

void gather(std::span<const u32> permutation, std::span<const f64> working,
            std::span<f64> canonical) {
  if (permutation.size() != canonical.size()) {
    internal_error("permutation length differs from the canonical vector");
  }
  for (u64 c = 0; c < permutation.size(); ++c) {
    check_index(permutation[c], working.size(), "permutation entry outside the working range");
    canonical[c] = working[permutation[c]];
  }
}

void scatter(std::span<const u32> permutation, std::span<const f64> canonical,
             std::span<f64> working) {
  if (permutation.size() != canonical.size()) {
    internal_error("permutation length differs from the canonical vector");
  }
  for (u64 c = 0; c < permutation.size(); ++c) {
    check_index(permutation[c], working.size(), "permutation entry outside the working range");
    // Only entries named by the permutation are written; the rest of working keeps its values, and
    // if an entry repeats, the larger c's value is the one left.
    working[permutation[c]] = canonical[c];
  }
}

}  // namespace morvane
