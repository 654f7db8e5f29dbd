// The finished factorization: blocks in canonical order, the map from canonical positions to
// working indices, and the fallback records. Read-only once built.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "morvane/factorization/block.hpp"
#include "types.hpp"

namespace morvane {

namespace solve_error {
struct RhsTooLong {
  u64 len;
  u64 dim;
  bool operator==(const RhsTooLong&) const = default;
};
struct WorkTooSmall {
  u64 got;
  u64 need;
  bool operator==(const WorkTooSmall&) const = default;
};
}  // namespace solve_error

using SolveError = std::variant<solve_error::RhsTooLong, solve_error::WorkTooSmall>;

std::string to_message(const SolveError& error);

class Factor {
 public:
  Factor() = default;
  // permutation[c] is the working index of canonical position c; absent means identity.
  Factor(std::vector<Block> blocks, std::vector<FallbackRecord> fallbacks,
         std::optional<std::vector<u32>> permutation, u64 n)
      : m_blocks(std::move(blocks)),
        m_fallbacks(std::move(fallbacks)),
        m_permutation(std::move(permutation)),
        m_n(n) {}

  u64 n() const { return m_n; }
  const std::vector<Block>& blocks() const { return m_blocks; }
  const std::vector<FallbackRecord>& fallbacks() const { return m_fallbacks; }
  const std::optional<std::vector<u32>>& permutation() const { return m_permutation; }

  // Blocks holding the ground vertex: 0 or 1.
  u64 ground_count() const {
    u64 g = 0;
    for (const Block& b : m_blocks)
      g += b.singular ? 0 : 1;
    return g;
  }
  // N, the dimension of the input matrix.
  u64 original_dim() const { return m_n - ground_count(); }
  // Sum over blocks of dim - 1: n minus the number of blocks.
  u64 step_count() const {
    u64 steps = 0;
    for (const Block& b : m_blocks)
      steps += b.dim - 1;
    return steps;
  }

  // z = Z rhs. rhs: up to N values (shorter is zero-padded); out: at least n values, not
  // overlapping rhs. Writes out[0 .. n) (entry N, the ground vertex, is 0) and nothing
  // beyond. Both errors are detected before anything is written.
  std::expected<void, SolveError> solve_into(std::span<const f64> rhs, std::span<f64> out) const;

 private:
  std::vector<Block> m_blocks;
  std::vector<FallbackRecord> m_fallbacks;
  std::optional<std::vector<u32>> m_permutation;
  u64 m_n = 0;
};

}  // namespace morvane
