#include "morvane/morvane.hpp"

#include "factor/permutation.hpp"
#include "support/check.hpp"

namespace morvane {

using namespace detail;

namespace {

// Applies every block to its stretch of x, a vector in block order; the stretches tile x
// exactly (checked by the caller), block after block.
void apply_blocks(const std::vector<Block>& blocks, std::span<f64> x) {
  u64 offset = 0;
  for (const Block& block : blocks) {
    block.solve_canonical(x.subspan(offset, block.dim));
    offset += block.dim;
  }
}

}  // namespace

std::expected<void, SolveError> Factor::solve_into(std::span<const f64> rhs,
                                                   std::span<f64> out) const {
  // A factor is built consistent; these checks keep a broken one from reading or writing
  // outside the buffers.
  u64 covered = 0;
  u64 grounded = 0;
  for (const Block& block : m_blocks) {
    if (block.dim == 0) internal_error("a block has at least one vertex");
    if (block.dim > m_n - covered) {
      internal_error("block dimensions add up to more than the working dimension");
    }
    covered += block.dim;
    grounded += block.singular ? 0 : 1;
  }
  if (covered != m_n) internal_error("block dimensions add up to less than the working dimension");
  if (grounded > 1) internal_error("more than one block holds the ground vertex");
  if (m_permutation && m_permutation->size() != m_n) {
    internal_error("permutation length differs from the working dimension");
  }

  const u64 original = m_n - grounded;
  if (rhs.size() > original) {
    return std::unexpected(solve_error::RhsTooLong{rhs.size(), original});
  }
  if (out.size() < m_n) return std::unexpected(solve_error::WorkTooSmall{out.size(), m_n});

  // The caller's out beyond n is not ours; the padding also gives the ground vertex 0.
  const std::span<f64> work = out.first(m_n);
  for (u64 i = 0; i < rhs.size(); ++i) {
    work[i] = rhs[i];
  }
  for (u64 i = rhs.size(); i < m_n; ++i) {
    work[i] = 0.0;
  }

  if (!m_permutation) {
    apply_blocks(m_blocks, work);
    return {};
  }
  std::vector<f64> in_block_order(m_n);
  gather(*m_permutation, work, in_block_order);
  apply_blocks(m_blocks, in_block_order);
  scatter(*m_permutation, in_block_order, work);
  return {};
}

}  // namespace morvane
