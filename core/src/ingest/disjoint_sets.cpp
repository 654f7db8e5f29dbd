/*
 * Tracks which vertices are connected, so ingestion can split the graph into blocks. The
 * constructor makes n singletons, push appends the ground vertex, and union_resolved merges each
 * edge endpoint into a root the caller carries along. find halves paths, so repeated lookups stay
 * short. layout turns the final sets into a BlockLayout by counting, prefix sums and a scatter.
 */
#include "ingest/disjoint_sets.hpp"

#include <ranges>

#include "support/check.hpp"
#include "support/huge_pages.hpp"

namespace morvane::detail {

DisjointSets::DisjointSets(u32 n, u64 capacity) {
  // Reserving capacity up front keeps push from reallocating.
  reserve_huge(m_parent, capacity);
  reserve_huge(m_size, capacity);
  const auto vertices = std::views::iota(u32{0}, n);
  m_parent.assign(vertices.begin(), vertices.end());
  m_size.assign(n, 1);
}

u32 DisjointSets::push() {
  // New numbers must stay below kNone, which layout uses as its "no block yet" marker.
  if (m_parent.size() >= kNone) internal_error("union-find exceeds u32 vertex capacity");
  const u32 v = static_cast<u32>(m_parent.size());
  m_parent.push_back(v);
  m_size.push_back(1);
  return v;
}

u32 DisjointSets::find(u32 v) {
  check_index(v, m_parent.size(), "union-find vertex out of range");
  u32* parent = m_parent.data();
  while (parent[v] != v) {
    // Each visited vertex is pointed at its grandparent. For chain 3→2→1→0, find(3) sets
    // parent[3]=1, then parent[1]=0, and returns 0.
    parent[v] = parent[parent[v]];
    v = parent[v];
  }
  return v;
}

u32 DisjointSets::union_resolved(u32 root, u32 v) {
  const u32 r = find(v);
  if (r == root) return root;
  check_index(root, m_parent.size(), "union-find vertex out of range");
  // With sizes 2 at root and 5 at r, root goes under r, and r's size becomes 7.
  if (m_size[root] < m_size[r]) {
    m_parent[root] = r;
    m_size[r] += m_size[root];
    return r;
  }
  m_parent[r] = root;
  m_size[root] += m_size[r];
  return root;
}

std::optional<BlockLayout> DisjointSets::layout() {
  const u64 count = m_parent.size();
  if (count == 0) return std::nullopt;
  // A single set covering every vertex needs no layout.
  if (m_size[find(0)] == count) return std::nullopt;

  std::vector<u32> block_of_root(count, kNone);
  std::vector<u32> sizes;
  for (u32 v = 0; v < count; ++v) {
    const u32 r = find(v);
    // Blocks are numbered on the first visit of their smallest vertex, so block order follows
    // smallest vertex.
    if (block_of_root[r] == kNone) {
      block_of_root[r] = static_cast<u32>(sizes.size());
      sizes.push_back(1);
    } else {
      ++sizes[block_of_root[r]];
    }
  }
  // Exclusive prefix sums: sizes[b] becomes the start of block b.
  u32 running = 0;
  // Sizes {3, 2} become starts {0, 3}.
  for (u32& s : sizes) {
    const u32 size = s;
    s = running;
    running += size;
  }
  std::vector<u32> vertices(count, 0);
  for (u32 v = 0; v < count; ++v) {
    const u32 b = block_of_root[find(v)];
    // Scattering in ascending v keeps each block ascending. Afterwards the starts {0, 3} have
    // become ends {3, 5}.
    vertices[sizes[b]++] = v;
  }
  // Each start has advanced to its block's exclusive end.
  return BlockLayout{std::move(vertices), std::move(sizes)};
}

}  // namespace morvane::detail
