// Union-find over the vertices of the matrix graph (ground vertex included), turned into
// the block layout once all edges are known.
#pragma once

#include <optional>
#include <vector>

#include "ingest/block_layout.hpp"
#include "support/prefetch.hpp"
#include "support/scalars.hpp"

namespace morvane::detail {

// One parent array with path halving and union by size (ties keep the first argument's
// root). parent[v] = v at roots; size[r] is meaningful at roots only.
class DisjointSets {
 public:
  // n singletons, with room for `capacity` vertices so that the ground vertex does not
  // reallocate.
  DisjointSets(u32 n, u64 capacity);

  // Appends a singleton and returns its number (the previous vertex count).
  u32 push();
  // Root of v, halving the path on the way.
  u32 find(u32 v);
  // `root` must be a root. Merges the set of v into it and returns the merged root.
  u32 union_resolved(u32 root, u32 v);
  // The blocks in order of their smallest vertex, or nothing when there is at most one.
  std::optional<BlockLayout> layout();

  u64 count() const { return m_parent.size(); }
  // Memory hint for a later find(v); no effect on the sets.
  void prefetch(u32 v) const {
    if (v < m_parent.size()) detail::prefetch(&m_parent[v]);
  }

 private:
  std::vector<u32> m_parent;
  std::vector<u32> m_size;
};

}  // namespace morvane::detail
