/*
 * Gives one block of the graph in its own local numbering. A view either borrows a vertex list
 * plus a shared local-index array, or, for the whole graph, treats local and working numbers as
 * the same. BlockWalk::view takes block b's slice of the layout between consecutive ends and
 * writes each vertex's position into the walk's local-index array before building the view. The
 * next view call overwrites those entries, so a view's local() only holds until then.
 */
#include "ingest/block_layout.hpp"

#include "support/check.hpp"

namespace morvane::detail {

BlockView BlockView::whole(u64 length) {
  BlockView view;
  view.m_length = length;
  return view;
}

BlockView::BlockView(std::span<const u32> vertices, std::span<const u32> local_index)
    : m_vertices(vertices),
      m_local_index(local_index),
      m_length(vertices.size()),
      m_has_vertices(true) {}

std::optional<std::span<const u32>> BlockView::vertices() const {
  if (!m_has_vertices) return std::nullopt;
  return m_vertices;
}

// Both modes are bounds-checked against the block length. For a block with vertices {3, 7, 9},
// working(1) is 7.
u32 BlockView::working(u64 k) const {
  check_index(k, m_length, "local vertex outside its block");
  return m_has_vertices ? m_vertices[k] : static_cast<u32>(k);
}

u32 BlockView::local(u64 v) const {
  if (!m_has_vertices) {
    check_index(v, m_length, "working index outside the local index");
    return static_cast<u32>(v);
  }
  // This check covers the whole local-index array, not the block, so v must belong to this block
  // for the result to be its position.
  check_index(v, m_local_index.size(), "working index outside the local index");
  return m_local_index[v];
}

u32 BlockView::first() const {
  if (!m_has_vertices) return 0;
  if (m_vertices.empty()) internal_error("a block has at least one vertex");
  // Relies on layout vertices ascending within a block, so the front is the smallest.
  return m_vertices.front();
}

u32 BlockView::last() const {
  if (m_length == 0) internal_error("a block has at least one vertex");
  // For a whole-graph view of length 5 this gives 4.
  return m_has_vertices ? m_vertices.back() : static_cast<u32>(m_length - 1);
}

BlockWalk::BlockWalk(const BlockLayout& layout, u64 n_total)
    : m_layout(layout), m_local_index(n_total, 0) {}

BlockView BlockWalk::view(u64 b) {
  check_index(b, m_layout.ends.size(), "block outside the layout");
  // Block b spans the previous block's end up to its own. With ends {3, 5}, block 1 is
  // vertices[3..5).
  const u64 start = b == 0 ? 0 : m_layout.ends[b - 1];
  const u64 end = m_layout.ends[b];
  if (start > end || end > m_layout.vertices.size()) internal_error("block slice out of range");
  const std::span<const u32> slice(m_layout.vertices.data() + start, end - start);
  for (u64 k = 0; k < slice.size(); ++k) {
    check_index(slice[k], m_local_index.size(), "block vertex outside the working range");
    // Entries left over from earlier blocks stay in the array; only this block's vertices are
    // rewritten.
    m_local_index[slice[k]] = static_cast<u32>(k);
  }
  return BlockView(slice, m_local_index);
}

}  // namespace morvane::detail
