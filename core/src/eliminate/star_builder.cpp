/*
 * Builds the star of the vertex about to be eliminated from its adjacency list. gather keeps
 * positive-weight edges to live neighbours, one of two merges sums the records per neighbour, emit
 * caps the copies, and sort_star puts the entries in sampling order. Copies beyond the cap are
 * applied to the ordering as degree decreases before form_star returns. All buffers are members,
 * reused from step to step.
 */
#include "eliminate/star_builder.hpp"

#include <algorithm>

#include "support/check.hpp"
#include "support/scalars.hpp"

namespace morvane::detail {
namespace {

// Ascending, ties by neighbour. A key is never NaN: gather takes only weights above 0, so a
// merged weight is positive or +inf, and so is its quotient by a copy count. The order
// therefore equals the one that puts NaN after every number and counts two NaNs equal,
// without testing for NaN in every comparison.
bool key_before(f64 a, u32 na, f64 b, u32 nb) {
  return a < b || (a == b && na < nb);
}

// Stable insertion sort: the lists it sees hold at most kSortMergeMax records, and unlike
// std::stable_sort it never allocates.
template <class T, class Less>
void insertion_sort(std::vector<T>& items, Less less) {
  for (u64 i = 1; i < items.size(); ++i) {
    const T item = items[i];
    u64 k = i;
    while (k > 0 && less(item, items[k - 1])) {
      items[k] = items[k - 1];
      --k;
    }
    items[k] = item;
  }
}

}  // namespace

void DedupScratch::begin_pass() {
  // Only grows; slots already present are zero from the previous pass's resets.
  if (weights.size() < size) weights.resize(size, 0.0);
  if (counts.size() < size) counts.resize(size, 0);
  touched.clear();
}

template <class M>
StarBuilder<M>::StarBuilder(u64 size, u32 split) : m_cap(kSplitEdges<M> ? split : 1) {
  m_dedup.size = size;
}

template <class M>
void StarBuilder<M>::form_star(const AdjListGraph<M>& graph, u32 u, DynamicOrdering& ordering) {
  m_entries.clear();
  m_dropped.clear();
  gather(graph, u);
  const u64 m = m_gathered.size();
  // More than kSortMergeMax records use the dense accumulators and two up to that many are sorted.
  // A single record is emitted directly, and none gives an empty star.
  if (m > kSortMergeMax) {
    merge_dense();
  } else if (m >= 2) {
    merge_by_sort();
  } else if (m == 1) {
    const Neighbor<M>& r = m_gathered.front();
    emit(r.weight, r.neighbor, r.copies.multiplicity);
  }
  if (m_entries.size() >= 2) sort_star();
  for (const DroppedCopies& d : m_dropped)
    ordering.apply_delta(d.vertex, -static_cast<i64>(d.copies));
}

template <class M>
void StarBuilder<M>::gather(const AdjListGraph<M>& graph, u32 u) {
  check_index(u, graph.lists.size(), "vertex outside the block");
  m_gathered.clear();
  for (const Edge<M>& e : graph.lists[u]) {
    // A NaN or non-positive weight fails the test and is left out, as are edges to eliminated
    // vertices.
    if (e.weight > 0.0 && !graph.eliminated.get(e.neighbor)) {
      m_gathered.push_back(Neighbor<M>{e.weight, e.neighbor, e.copies});
    }
  }
}

template <class M>
void StarBuilder<M>::merge_dense() {
  DedupScratch& d = m_dedup;
  d.begin_pass();
  for (const Neighbor<M>& r : m_gathered) {
    const u32 t = r.neighbor;
    check_index(t, d.size, "star neighbour outside the block");
    // A zero count marks a vertex not yet met in this pass.
    if (d.counts[t] == 0) d.touched.push_back(t);
    d.weights[t] = r.weight + d.weights[t];
    d.counts[t] = saturating_add(d.counts[t], r.copies.multiplicity);
  }
  for (const u32 t : d.touched) {
    emit(d.weights[t], t, d.counts[t]);
    // Resetting each touched slot restores the all-zero state for the next pass.
    d.weights[t] = 0.0;
    d.counts[t] = 0;
  }
}

template <class M>
void StarBuilder<M>::merge_by_sort() {
  // The sort is stable, so records of the same neighbour stay in list order and are summed in that
  // order.
  insertion_sort(m_gathered, [](const Neighbor<M>& a, const Neighbor<M>& b) {
    return a.neighbor < b.neighbor;
  });
  const u64 m = m_gathered.size();
  u64 i = 0;
  while (i < m) {
    const u32 t = m_gathered[i].neighbor;
    f64 weight = m_gathered[i].weight;
    u32 total = m_gathered[i].copies.multiplicity;
    for (++i; i < m && m_gathered[i].neighbor == t; ++i) {
      weight += m_gathered[i].weight;
      total = saturating_add(total, m_gathered[i].copies.multiplicity);
    }
    emit(weight, t, total);
  }
}

template <class M>
void StarBuilder<M>::emit(f64 weight, u32 neighbor, u32 total) {
  // For example, cap 4 and 7 copies keep 4 and report 3 as dropped.
  const u32 kept = std::min(m_cap, total);
  m_entries.push_back(StarEntry<M>{weight, neighbor, copies_of<M>(kept)});
  if (total > m_cap) m_dropped.push_back(DroppedCopies{neighbor, total - kept});
}

template <class M>
void StarBuilder<M>::sort_star() {
  if constexpr (kSplitEdges<M>) {
    m_keyed.clear();
    for (const StarEntry<M>& e : m_entries) {
      // Multi ranks by weight per copy, so an entry of many light copies sorts by the weight each
      // copy carries.
      m_keyed.push_back(Keyed{e.weight / static_cast<f64>(e.copies.multiplicity), e});
    }
    std::sort(m_keyed.begin(), m_keyed.end(), [](const Keyed& a, const Keyed& b) {
      return key_before(a.key, a.entry.neighbor, b.key, b.entry.neighbor);
    });
    for (u64 i = 0; i < m_keyed.size(); ++i)
      m_entries[i] = m_keyed[i].entry;
  } else {
    std::sort(m_entries.begin(), m_entries.end(), [](const StarEntry<M>& a, const StarEntry<M>& b) {
      return key_before(a.weight, a.neighbor, b.weight, b.neighbor);
    });
  }
}

template class StarBuilder<Single>;
template class StarBuilder<Multi>;

}  // namespace morvane::detail
