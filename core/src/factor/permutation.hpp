// Moving a vector between the working numbering and the block order of a factor (the blocks'
// local numberings laid end to end). permutation[c] is the working index of position c in
// block order.
#pragma once

#include <span>

#include "support/scalars.hpp"

namespace morvane::detail {

// in_block_order[c] = working[permutation[c]] for every c.
//   permutation[k], in_block_order[k]: same length k; working: any length, every entry of
//   permutation below it. A mismatch or an entry out of range is an internal error.
// Cost O(k), random reads of `working`.
void gather(std::span<const u32> permutation, std::span<const f64> working,
            std::span<f64> in_block_order);

// working[permutation[c]] = in_block_order[c] for every c; the inverse of gather when the
// permutation is a bijection. Same sizes and checks as gather; random writes of `working`.
void scatter(std::span<const u32> permutation, std::span<const f64> in_block_order,
             std::span<f64> working);

}  // namespace morvane::detail
