// Moving a vector between the working numbering and the canonical (block-after-block)
// numbering of a factor. permutation[c] is the working index of canonical position c.
#pragma once

#include <span>

#include "types.hpp"

namespace morvane {

// canonical[c] = working[permutation[c]] for every c.
//   permutation[k], canonical[k]: same length k; working: any length, every entry of
//   permutation below it. A mismatch or an entry out of range is an internal error.
// Cost O(k), random reads of `working`.
void gather(std::span<const u32> permutation, std::span<const f64> working,
            std::span<f64> canonical);

// working[permutation[c]] = canonical[c] for every c; the inverse of gather when the
// permutation is a bijection. Same sizes and checks as gather; random writes of `working`.
void scatter(std::span<const u32> permutation, std::span<const f64> canonical,
             std::span<f64> working);

}  // namespace morvane
