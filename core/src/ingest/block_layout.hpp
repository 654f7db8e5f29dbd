// The connected blocks of the matrix graph and the view of one block handed to a block
// factorizer.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "support/scalars.hpp"

namespace morvane::detail {

// Exists only when there are two or more blocks.
//   vertices[n_total]: every vertex, grouped by block; blocks in order of their smallest
//                      vertex, ascending within a block (the ground vertex, the largest
//                      index, is therefore last in its block).
//   ends[blocks]:      exclusive end of each block in `vertices`.
struct BlockLayout {
  std::vector<u32> vertices;
  std::vector<u32> ends;
};

// One block in its local numbering: local position k is working index vertices[k]. Without
// a vertex list the block is the whole graph and local = working.
class BlockView {
 public:
  // The whole graph of `length` vertices as one block.
  static BlockView whole(u64 length);
  // A block of the layout; local_index[v] must hold v's position for every listed v.
  BlockView(std::span<const u32> vertices, std::span<const u32> local_index);

  u64 length() const { return m_length; }
  std::optional<std::span<const u32>> vertices() const;
  std::span<const u32> local_index() const { return m_local_index; }

  u32 working(u64 k) const;  // working index of local position k
  u32 local(u64 v) const;    // local position of working index v
  u32 first() const;         // first (smallest) working index
  u32 last() const;          // last (largest) working index

 private:
  BlockView() = default;
  std::span<const u32> m_vertices;
  std::span<const u32> m_local_index;
  u64 m_length = 0;
  bool m_has_vertices = false;
};

// Hands out the blocks of a layout one by one, in layout order. Owns the local index array
// (n_total entries, allocated once and never cleared between blocks: a block only reads the
// positions of its own vertices, which view(b) has just written).
class BlockWalk {
 public:
  BlockWalk(const BlockLayout& layout, u64 n_total);

  u64 count() const { return m_layout.ends.size(); }
  // Fills the local positions of block b and returns its view, valid until the next call.
  BlockView view(u64 b);

 private:
  const BlockLayout& m_layout;
  std::vector<u32> m_local_index;
};

// Hands every block of the working vertex set to visit(view), in layout order: the whole set
// as one block when there is no layout. For a layout, visit returns whether to go on; the
// view is valid during the call only.
template <class Visit>
void walk_blocks(const std::optional<BlockLayout>& layout, u64 n_total, Visit&& visit) {
  if (!layout) {
    visit(BlockView::whole(n_total));
    return;
  }
  BlockWalk walk(*layout, n_total);
  for (u64 b = 0; b < walk.count(); ++b) {
    if (!visit(walk.view(b))) return;
  }
}

}  // namespace morvane::detail
