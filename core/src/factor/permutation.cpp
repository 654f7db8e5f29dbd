/*
 * Moves a vector between working and block order: gather reads working entries through the
 * permutation, and scatter writes them back.
 */
#include "factor/permutation.hpp"

#include "support/check.hpp"

namespace morvane::detail {

void gather(std::span<const u32> permutation, std::span<const f64> working,
            std::span<f64> in_block_order) {
  // The permutation and the block-order vector must match in length, but working may be longer.
  if (permutation.size() != in_block_order.size()) {
    internal_error("permutation length differs from the block-order vector");
  }
  for (u64 c = 0; c < permutation.size(); ++c) {
    check_index(permutation[c], working.size(), "permutation entry outside the working range");
    in_block_order[c] = working[permutation[c]];
  }
}

void scatter(std::span<const u32> permutation, std::span<const f64> in_block_order,
             std::span<f64> working) {
  if (permutation.size() != in_block_order.size()) {
    internal_error("permutation length differs from the block-order vector");
  }
  for (u64 c = 0; c < permutation.size(); ++c) {
    check_index(permutation[c], working.size(), "permutation entry outside the working range");
    // With a repeated entry, the later write wins, so scatter inverts gather only for a bijection.
    working[permutation[c]] = in_block_order[c];
  }
}

}  // namespace morvane::detail
