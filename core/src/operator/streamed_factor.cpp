/*
 * Lays out a Factor's blocks as flat arrays for streaming, then answers questions about the result
 * and can narrow it to single precision. The constructor consumes the Factor and validates every
 * index as it copies. Each block gets a BlockSpan holding its offset and the start of its steps,
 * entries and packed lower values in the shared arrays. Its vertices are renumbered so that step k
 * pivots at stream position k and the root comes last. make_single releases the double scales and
 * fractions, so later readers pick the array by m_precision.
 */
#include <algorithm>
#include <utility>

#include "morvane/morvane.hpp"
#include "support/check.hpp"
#include "support/huge_pages.hpp"
#include "support/single_precision.hpp"

namespace morvane {

using namespace detail;

namespace {

// The strict lower triangle of a dim x dim factor, e.g. 6 values for dim 4; dim is never 0 here,
// since the constructor rejects empty blocks first.
u64 packed_values(u64 dim) {
  return dim * (dim - 1) / 2;
}

template <class T>
void release(std::vector<T>& v) {
  // Swapping with an empty vector frees the capacity, which clear() would keep.
  std::vector<T>().swap(v);
}

}  // namespace

StreamedFactor::StreamedFactor(Factor&& factor) : m_n(factor.n()), m_matrix_dim(factor.matrix_dim()) {
  m_fallbacks = factor.fallbacks();
  if (factor.permutation()) {
    m_permuted = true;
    m_working_of = *factor.permutation();
  }
  std::vector<Block> blocks = factor.release_blocks();

  // Each total is the final length of its array: one scale and end per step, one target and
  // fraction per entry, and the lowers of every dense block.
  u64 steps = 0;
  u64 entries = 0;
  u64 lowers = 0;
  u64 dense_blocks = 0;
  for (const Block& block : blocks) {
    if (block.dim == 0) internal_error("a block has at least one vertex");
    if (const auto* a = std::get_if<ApproximateBlock>(&block.kind)) {
      steps += a->sequence.steps.size();
      entries += a->sequence.targets.size();
    } else {
      lowers += std::get<DenseBlock>(block.kind).lower.size();
      ++dense_blocks;
    }
  }
  // A dense factor can be most of the memory there is (m (m + 1) / 2 values): the only one is
  // taken over whole, and several are copied one by one, each released once copied, so that
  // the layout never holds them twice (its peak is their sum plus the largest).
  const bool adopt_dense = dense_blocks == 1;
  m_blocks.reserve(blocks.size());
  reserve_huge(m_stream_of, m_n);
  reserve_huge(m_scales, steps);
  reserve_huge(m_ends, steps);
  reserve_huge(m_targets, entries);
  reserve_huge(m_fractions, entries);
  // An adopted dense factor replaces m_lowers by move, so reserving it would be wasted.
  if (!adopt_dense) reserve_huge(m_lowers, lowers);

  // position[l]: the stream position, relative to the block, of local vertex l.
  std::vector<u32> position;
  u64 offset = 0;
  for (Block& block : blocks) {
    const u64 dim = block.dim;
    // Written as a subtraction so it cannot wrap, because offset never exceeds m_n; offset + dim
    // could overflow.
    if (dim > m_n - offset) internal_error("block dimensions add up to more than the working dimension");
    // The current array sizes are where this block's steps, entries and lowers begin.
    BlockSpan span{offset, dim, m_scales.size(), m_targets.size(), m_lowers.size(), block.singular,
                   std::holds_alternative<DenseBlock>(block.kind)};
    if (span.dense) {
      std::vector<f64>& lower = std::get<DenseBlock>(block.kind).lower;
      if (lower.size() != packed_values(dim)) internal_error("packed factor shorter than its order");
      if (adopt_dense) {
        m_lowers = std::move(lower);
      } else {
        m_lowers.insert(m_lowers.end(), lower.begin(), lower.end());
        release(lower);
      }
      for (u64 l = 0; l < dim; ++l)
        m_stream_of.push_back(static_cast<u32>(offset + l));
    } else {
      ApproximateBlock& a = std::get<ApproximateBlock>(block.kind);
      EliminationSequence& seq = a.sequence;
      if (seq.steps.size() != dim - 1) internal_error("an approximate block has one step per vertex but its root");
      if (seq.targets.size() != seq.fractions.size()) internal_error("targets and fractions differ in length");
      constexpr u32 kUnset = UINT32_MAX;
      // Reused across blocks; kUnset marks a local vertex not yet given a position.
      position.assign(dim, kUnset);
      // Example: dim 3, pivots [2, 0], root 1 gives position [1, 2, 0]. At offset 10 the stream
      // positions are 11, 12, 10. Rejecting duplicates makes position a permutation of 0..dim-1.
      for (u64 k = 0; k < seq.steps.size(); ++k) {
        const u32 pivot = seq.steps[k].pivot;
        check_index(pivot, dim, "step pivot outside its block");
        if (position[pivot] != kUnset) internal_error("a vertex is the pivot of two steps");
        position[pivot] = static_cast<u32>(k);
      }
      check_index(a.root, dim, "root outside its block");
      if (position[a.root] != kUnset) internal_error("the root is the pivot of a step");
      position[a.root] = static_cast<u32>(dim - 1);
      for (u64 l = 0; l < dim; ++l)
        m_stream_of.push_back(static_cast<u32>(offset + position[l]));
      // Ends must not decrease and must stay within the targets, so each step's entries run from
      // the previous end to its own. Ends stay relative to the block, with span.first_entry as
      // their base.
      u64 previous = 0;
      for (const StepRecord& step : seq.steps) {
        if (step.end < previous || step.end > seq.targets.size()) {
          internal_error("step entry range runs backwards or past its arrays");
        }
        previous = step.end;
        m_scales.push_back(step.scale);
        m_ends.push_back(step.end);
      }
      release(seq.steps);
      for (const u32 t : seq.targets) {
        check_index(t, dim, "step target outside its block");
        m_targets.push_back(position[t]);
      }
      release(seq.targets);
      m_fractions.insert(m_fractions.end(), seq.fractions.begin(), seq.fractions.end());
    }
    // Frees whatever the block still holds, such as its fractions, as soon as it is laid out.
    block = Block();
    m_blocks.push_back(span);
    offset += dim;
  }
  if (offset != m_n) internal_error("block dimensions add up to less than the working dimension");
  // The permutation is only read once the blocks have been checked to cover m_n.
  if (m_permuted && m_working_of.size() != m_n) {
    internal_error("permutation length differs from the working dimension");
  }
}

u64 StreamedFactor::byte_size() const {
  return sizeof(BlockSpan) * m_blocks.size() + sizeof(u32) * (m_working_of.size() + m_stream_of.size()) +
         sizeof(u32) * (m_ends.size() + m_targets.size()) +
         sizeof(f64) * (m_scales.size() + m_fractions.size() + m_lowers.size()) +
         sizeof(f32) * (m_single_scales.size() + m_single_fractions.size());
}

u64 StreamedFactor::traffic_bytes(u64 columns) const {
  // Rounds up, so a partial final group of columns counts as a whole group.
  const u64 groups = (columns + kBlockWidth - 1) / kBlockWidth;
  const u64 factor = sizeof(u32) * (m_ends.size() + m_targets.size()) +
                     sizeof(f64) * (m_scales.size() + m_fractions.size() + m_lowers.size()) +
                     sizeof(f32) * (m_single_scales.size() + m_single_fractions.size());
  const u64 maps = sizeof(u32) * (m_stream_of.size() + m_working_of.size());
  // Per column: 2 * m_matrix_dim plus 6 * m_n double values.
  const u64 vectors = sizeof(f64) * (2 * m_matrix_dim + 6 * m_n);
  return 2 * groups * factor + 2 * groups * maps + columns * vectors;
}

std::optional<IndefiniteFactor> StreamedFactor::indefinite() const {
  const bool single = m_precision == Precision::Single;
  for (const BlockSpan& span : m_blocks) {
    if (span.dense) continue;  // its pivots were refused unless positive
    for (u64 t = 0; t + 1 < span.dim; ++t) {
      const u64 step = span.first_step + t;
      // Written as !(x < 0.0), so a NaN scale counts as not negative.
      if (!((single ? static_cast<f64>(m_single_scales[step]) : m_scales[step]) < 0.0)) continue;
      // Step t pivots at stream position offset + t; its working index is that of the block
      // position streamed there.
      for (u64 c = span.offset; c < span.offset + span.dim; ++c) {
        if (m_stream_of[c] != span.offset + t) continue;
        const u64 w = m_permuted ? m_working_of[c] : c;
        // The second field is true when the pivot is the ground vertex, numbered m_matrix_dim or
        // higher.
        return IndefiniteFactor{w, w >= m_matrix_dim};
      }
      internal_error("a step's pivot is at no position of its block");
    }
  }
  return std::nullopt;
}

void StreamedFactor::block_labels(std::span<u32> labels) const {
  if (labels.size() != m_matrix_dim) internal_error("one label per row of the matrix");
  for (u64 b = 0; b < m_blocks.size(); ++b) {
    const BlockSpan& span = m_blocks[b];
    for (u64 c = span.offset; c < span.offset + span.dim; ++c) {
      const u64 w = m_permuted ? m_working_of[c] : c;
      // The ground vertex, working index N, is no row of the matrix.
      if (w < m_matrix_dim) labels[w] = static_cast<u32>(b);
    }
  }
}

bool StreamedFactor::fits_single() const {
  // Once single, m_scales has been released, so it cannot be tested again.
  if (m_precision == Precision::Single) return true;
  return detail::fits_single(m_scales) && detail::fits_single(m_fractions);
}

void StreamedFactor::make_single() {
  if (m_precision == Precision::Single) return;
  if (!fits_single()) internal_error("a factor's values outside single precision's range");
  // Only scales and fractions are narrowed; targets, ends and dense lowers keep their types.
  m_single_scales = detail::rounded_to_single(m_scales);
  release(m_scales);
  m_single_fractions = detail::rounded_to_single(m_fractions);
  release(m_fractions);
  m_precision = Precision::Single;
}

}  // namespace morvane
