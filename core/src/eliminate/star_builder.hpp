// Star formation: the live neighbours of the vertex being eliminated, with the total weight
// (and for Multi the copies) of the edges joining it to each. The list may name a neighbour
// several times, so the records are merged (sorting for short lists, dense accumulators for
// long ones), copies above the cap are dropped and reported to the ordering at once, and
// the star is sorted into the order clique-tree sampling consumes it.
#pragma once

#include <span>
#include <vector>

#include "eliminate/adj_list_graph.hpp"
#include "eliminate/dynamic_ordering.hpp"
#include "support/scalars.hpp"

namespace morvane::detail {

// A merged neighbour: the weight of all its records (summed in list order) and, for Multi,
// the copies kept (at most the cap). Same shape as a gathered record.
template <class M>
using StarEntry = Neighbor<M>;

struct DroppedCopies {
  u32 vertex;
  u32 copies;
};

// Records of at most this many entries are merged by sorting.
inline constexpr u64 kSortMergeMax = 32;

// Dense per-vertex accumulators for merging long lists. All zero between passes; a pass
// resets only the positions it touched, so it never clears arrays of length `size`.
struct DedupScratch {
  std::vector<f64> weights;
  std::vector<u32> counts;
  std::vector<u32> touched;  // vertices met in the current pass, in first-meeting order
  u64 size = 0;              // the block's vertex count

  // Grows the accumulators to `size` (once per block) and empties `touched`.
  void begin_pass();
};

// One per block; reused for every step, so that a step allocates nothing once the arrays
// have grown.
template <class M>
class StarBuilder {
 public:
  // size: the block's vertex count c. split: the copy cap for Multi (1 for Single).
  StarBuilder(u64 size, u32 split);

  // Fills entries() (sorted) and dropped() for u, which has left the queue and is not yet
  // eliminated, then calls ordering.apply_delta(t, -copies) for every dropped pair in order.
  // Reads the graph without changing it. O(m log m) for m <= 32 gathered records, O(m) above.
  void form_star(const AdjListGraph<M>& graph, u32 u, DynamicOrdering& ordering);

  // Star order: Single by weight, Multi by weight / multiplicity; ascending, every NaN after
  // every number, ties by neighbour. Neighbours are unique, so the order is total.
  std::span<const StarEntry<M>> entries() const { return m_entries; }
  // Short lists report in ascending neighbour order, long lists in first-meeting order.
  std::span<const DroppedCopies> dropped() const { return m_dropped; }

 private:
  struct Keyed {
    f64 key;
    StarEntry<M> entry;
  };

  void gather(const AdjListGraph<M>& graph, u32 u);
  void merge_dense();
  void merge_by_sort();
  void emit(f64 weight, u32 neighbor, u32 total);
  void sort_star();

  std::vector<StarEntry<M>> m_entries;
  std::vector<DroppedCopies> m_dropped;
  std::vector<Keyed> m_keyed;
  std::vector<Neighbor<M>> m_gathered;
  DedupScratch m_dedup;
  u32 m_cap;
};

extern template class StarBuilder<Single>;
extern template class StarBuilder<Multi>;

}  // namespace morvane::detail
