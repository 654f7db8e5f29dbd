#include "morvane/factorization/factor.hpp"

#include <string>

#include "morvane/factorization/permutation.hpp"

namespace morvane {
namespace {

// The blocks' stretches tile x exactly (checked by the caller), block after block.
void solve_blocks(const std::vector<Block>& blocks, std::span<f64> x) {
  u64 offset = 0;
  for (const Block& block : blocks) {
    block.solve_canonical(x.subspan(offset, block.dim));
    offset += block.dim;
  }
}

}  // namespace

std::string to_message(const SolveError& error) {
  if (const auto* e = std::get_if<solve_error::RhsTooLong>(&error)) {
    return "rhs length " + std::to_string(e->len) + " exceeds original matrix dimension " +
           std::to_string(e->dim);
  }
  const auto& e = std::get<solve_error::WorkTooSmall>(error);
  return "work buffer too small: got " + std::to_string(e.got) + ", need at least " +
         std::to_string(e.need);
}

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
    solve_blocks(m_blocks, work);
    return {};
  }
  std::vector<f64> canonical(m_n);
  gather(*m_permutation, work, canonical);
  solve_blocks(m_blocks, canonical);
  scatter(*m_permutation, canonical, work);
  return {};
}

}  // namespace morvane
