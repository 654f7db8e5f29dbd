/*
 * Builds and edits one block's working graph. from_block sizes every list first (small lists take
 * slices of one shared allocation, large ones reserve their own), then adds the matrix edges and,
 * for the grounded block, the excess edges. eliminate_vertex removes a vertex by swap-removing
 * each twin and repairing the one mirror that the swap moved, which keeps the twin invariant.
 * prefetch_elimination only issues hints for those removals, level by level.
 */
#include "eliminate/adj_list_graph.hpp"

#include "support/huge_pages.hpp"
#include "support/prefetch.hpp"

namespace morvane::detail {

template <class M>
AdjListGraph<M> AdjListGraph<M>::from_block(const Ingestion& ingestion, const BlockView& block,
                                            u32 split) {
  const CsrRef rows = ingestion.arrays();
  const u32 n = ingestion.matrix_dim();
  const u64 c = block.length();
  // The ground vertex exists only here: it is local c - 1, its working index is past the matrix
  // rows, and its room is grounded_count.
  const bool grounded = ingestion.excess && n != 0 && c != 0 && block.last() == n;
  AdjListGraph graph(c);

  // Room for every list at its row length (the ground vertex: its grounded rows). Lists
  // of more than kKeptListCapacity entries get storage of their own, which they release
  // when emptied; the others borrow slices of one block.
  const auto room = [&](u64 j) -> u64 {
    const u32 g = block.working(j);
    if (g < n) return rows.row_end(g) - rows.row_begin(g);
    if (!grounded || j != c - 1) internal_error("block vertex outside the working range");
    return ingestion.grounded_count;
  };
  // Example: rooms 3, 100 and 5 give shared = 8; the 100-entry list reserves storage of its own
  // instead.
  u64 shared = 0;
  for (u64 j = 0; j < c; ++j) {
    const u64 r = room(j);
    if (r <= kKeptListCapacity) shared += r;
  }
  if (shared != 0) {
    // A null result throws bad_alloc, the same failure a vector would report; FreeSlots frees this
    // block after every list is gone.
    graph.initial.reset(static_cast<Edge<M>*>(std::malloc(shared * sizeof(Edge<M>))));
    if (!graph.initial) throw std::bad_alloc();
    advise_huge_pages(graph.initial.get(), shared * sizeof(Edge<M>));
  }
  Edge<M>* next = graph.initial.get();
  for (u64 j = 0; j < c; ++j) {
    const u64 r = room(j);
    if (r > kKeptListCapacity) {
      graph.lists[j].reserve(r);
    } else if (r != 0) {
      graph.lists[j].borrow(next, static_cast<u32>(r));
      next += r;
    }
  }

  // Multi gives each matrix edge `split` copies; Single ignores the count. Excess edges also get
  // these copies.
  const M matrix_copies = copies_of<M>(split);
  for (u64 j = 0; j < c; ++j) {
    const u32 g = block.working(j);
    if (g >= n) continue;  // the ground vertex has no row
    const u32 end = rows.row_end(g);
    for (u32 p = rows.row_begin(g); p < end; ++p) {
      const u32 col = rows.col_indices[p];
      const f64 x = rows.values[p];
      // Each symmetric pair is read once, from the row of its smaller index, and the off-diagonal
      // value enters negated.
      if (col > g && x != 0.0) {
        add_edge_pair(graph.lists, static_cast<u32>(j), block.local(col), -x, matrix_copies);
      }
    }
  }

  if (grounded) {
    const std::vector<f64>& excess = *ingestion.excess;
    // This confirms excess covers indices 0 .. n-1 before the loop reads them; n is nonzero
    // whenever grounded holds.
    check_index(u64{n} - 1, excess.size(), "excess shorter than the matrix");
    const u32 ground = static_cast<u32>(c - 1);
    for (u32 z = 0; z < n; ++z) {
      if (excess[z] > 0.0)
        add_edge_pair(graph.lists, block.local(z), ground, excess[z], matrix_copies);
    }
  }
  return graph;
}

template <class M>
u64 AdjListGraph<M>::degree(u32 v) const {
  check_index(v, lists.size(), "vertex outside the block");
  if constexpr (kSplitEdges<M>) {
    u64 total = 0;
    for (const Edge<M>& e : lists[v])
      total += e.copies.multiplicity;
    return total;
  } else {
    return lists[v].size();
  }
}

template <class M>
void AdjListGraph<M>::prefetch_elimination(u32 u, u32 level) const {
  const u64 c = lists.size();
  if (u >= c) return;
  const EdgeList<M>& lu = lists[u];
  for (const Edge<M>& e : lu) {
    if (e.neighbor >= c) continue;
    const EdgeList<M>& lw = lists[e.neighbor];
    if (level == 0) {
      prefetch(&lw);
    } else if (level == 1) {
      // A mirror out of range is skipped, since these prefetches are only hints.
      if (e.mirror < lw.size()) {
        prefetch(lw.data() + e.mirror);
        prefetch(lw.data() + lw.size() - 1);
      }
    } else if (!lw.empty() && lw.back().neighbor < c) {
      prefetch(&lists[lw.back().neighbor]);
    }
  }
}

template <class M>
void AdjListGraph<M>::eliminate_vertex(u32 u) {
  eliminated.set(u);
  EdgeList<M>& lu = lists[u];
  while (!lu.empty()) {
    // Copied before pop_back, which frees the slot for later appends.
    const Edge<M> e = lu.back();
    lu.pop_back();
    const u32 w = e.neighbor;
    if (eliminated.get(w)) continue;
    EdgeList<M>& lw = lists[w];
    const u32 i = e.mirror;
    check_index(i, lw.size(), "twin position outside its list");
    // Swap-remove: the last entry fills hole i. When i was the last position, the pop alone
    // removes it and no mirror needs repair.
    lw[i] = lw.back();
    lw.pop_back();
    if (i < lw.size()) {
      // The moved entry may itself point back at u (a parallel edge); its twin is then still
      // in lists[u] and is updated there.
      const Edge<M>& moved = lw[i];
      check_index(moved.neighbor, lists.size(), "edge endpoint outside the block");
      EdgeList<M>& lt = lists[moved.neighbor];
      check_index(moved.mirror, lt.size(), "twin position outside its list");
      lt[moved.mirror].mirror = i;
    }
  }
  // Lists of capacity 64 or less keep their storage, whether it is their own or a borrowed slice.
  if (lu.capacity() > kKeptListCapacity) lu.release();
}

template struct AdjListGraph<Single>;
template struct AdjListGraph<Multi>;

}  // namespace morvane::detail
