// The working graph of one block: a weighted undirected multigraph over the block's local
// vertices 0 .. c-1, every edge stored once in the list of each endpoint. Each entry knows
// the position of its twin, so removing a vertex costs constant time per entry. Parallel
// edges are allowed: elimination appends sampled edges without looking for existing ones.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/check.hpp"
#include "ingest/block_layout.hpp"
#include "ingest/ingestion.hpp"
#include "support/huge_pages.hpp"
#include "support/scalars.hpp"

namespace morvane::detail {

// Multiplicity flavours, used as the `copies` member of edges, gathered records and star
// entries. Single: an entry is one edge of its weight. Multi: an entry stands for
// `multiplicity` equal parallel copies, each carrying weight / multiplicity.
struct Single {
  static constexpr u32 multiplicity = 1;
};
struct Multi {
  u32 multiplicity = 1;
};

template <class M>
inline constexpr bool kSplitEdges = std::is_same_v<M, Multi>;

// The copies record of `count` copies (ignored by Single, which is always one).
template <class M>
constexpr M copies_of(u32 count) {
  if constexpr (kSplitEdges<M>) {
    return M{count};
  } else {
    static_cast<void>(count);
    return M{};
  }
}

// Twin invariant: the entry e at position i of lists[a] has its twin at position e.mirror of
// lists[e.neighbor], with neighbor = a, mirror = i and the same weight and copies.
template <class M>
struct Edge {
  f64 weight;
  u32 neighbor;
  u32 mirror;
  [[no_unique_address]] M copies;
};
static_assert(sizeof(Edge<Single>) == 16);

// One live entry of a list as star formation reads it.
template <class M>
struct Neighbor {
  f64 weight;
  u32 neighbor;
  [[no_unique_address]] M copies;
};

// Bit v is bit v % 64 of word v / 64, counted from the least significant bit.
class BitVec {
 public:
  BitVec() = default;
  // n bits, all clear.
  explicit BitVec(u64 n) : m_words((n + 63) / 64, 0), m_bits(n) {}

  bool get(u64 v) const {
    check_index(v, m_bits, "vertex outside the bit vector");
    return (m_words[v >> 6] >> (v & 63)) & 1u;
  }
  void set(u64 v) {
    check_index(v, m_bits, "vertex outside the bit vector");
    m_words[v >> 6] |= u64{1} << (v & 63);
  }
  std::span<const u64> words() const { return m_words; }

 private:
  std::vector<u64> m_words;
  u64 m_bits = 0;
};

// Positions in a list must fit the u32 `mirror`.
inline constexpr u64 kMaxListLength = UINT32_MAX;
// Emptied lists up to this capacity keep their storage; larger ones release it, so that
// vertices of huge degree do not pin memory after their elimination.
inline constexpr u64 kKeptListCapacity = 64;

// The entries of one vertex: a growable array like std::vector, with a 16-byte header
// (pointer, u32 length, u32 capacity) instead of three pointers. Elimination reads the
// header of a scattered list for every entry it removes or adds, and a million headers
// then take 16 MB instead of 24, none of them split across two cache lines. Lengths stay
// below 2^32 (add_edge_pair checks before appending). Growth doubles the capacity, as
// std::vector does; reserve sets it exactly. Move-only: a block's graph is never copied.
//
// The storage is either the list's own (malloc'd) or borrowed from a block owned by the
// graph (`borrow`), which holds the initial entries of most lists in one allocation: a
// borrowed list copies its entries out when it first grows, and never frees the block.
template <class M>
class EdgeList {
 public:
  EdgeList() = default;
  EdgeList(const EdgeList&) = delete;
  EdgeList(EdgeList&& other) noexcept
      : m_storage(std::exchange(other.m_storage, 0)),
        m_size(std::exchange(other.m_size, 0)),
        m_capacity(std::exchange(other.m_capacity, 0)) {}
  EdgeList& operator=(const EdgeList&) = delete;
  EdgeList& operator=(EdgeList&& other) noexcept {
    if (this != &other) {
      release();
      m_storage = std::exchange(other.m_storage, 0);
      m_size = std::exchange(other.m_size, 0);
      m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
  }
  ~EdgeList() { release(); }

  u64 size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  u64 capacity() const { return m_capacity; }
  Edge<M>* data() { return reinterpret_cast<Edge<M>*>(m_storage & ~kBorrowed); }
  const Edge<M>* data() const { return reinterpret_cast<const Edge<M>*>(m_storage & ~kBorrowed); }
  Edge<M>* begin() { return data(); }
  Edge<M>* end() { return data() + m_size; }
  const Edge<M>* begin() const { return data(); }
  const Edge<M>* end() const { return data() + m_size; }
  Edge<M>& operator[](u64 i) { return data()[i]; }
  const Edge<M>& operator[](u64 i) const { return data()[i]; }
  Edge<M>& back() { return data()[m_size - 1]; }
  const Edge<M>& back() const { return data()[m_size - 1]; }

  // Requires size() < kMaxListLength.
  void push_back(const Edge<M>& e) {
    if (m_size == m_capacity) grow(m_capacity == 0 ? 1 : 2 * u64{m_capacity});
    data()[m_size++] = e;
  }
  void pop_back() { --m_size; }
  // Capacity at least n (exactly n when it grows), n <= kMaxListLength.
  void reserve(u64 n) {
    if (n > m_capacity) grow(n);
  }
  // Takes `capacity` slots at `slots`, which the caller owns and keeps alive as long as the
  // list uses them, as the storage of this list, which must have none yet.
  void borrow(Edge<M>* slots, u32 capacity) {
    if (m_storage != 0) internal_error("a list borrows storage while it has its own");
    m_storage = reinterpret_cast<std::uintptr_t>(slots) | kBorrowed;
    m_capacity = capacity;
  }
  // Empties the list and gives up its storage (freed when its own).
  void release() {
    if ((m_storage & kBorrowed) == 0) std::free(data());
    m_storage = 0;
    m_size = 0;
    m_capacity = 0;
  }

 private:
  // Low bit of m_storage: the storage is borrowed. Edges are 8-byte aligned, so a pointer
  // to them never has it.
  static constexpr std::uintptr_t kBorrowed = 1;

  void grow(u64 capacity) {
    capacity = std::min(capacity, kMaxListLength);
    const u64 bytes = capacity * sizeof(Edge<M>);
    void* slots = nullptr;
    if ((m_storage & kBorrowed) != 0) {
      slots = std::malloc(bytes);
      if (slots != nullptr) std::memcpy(slots, data(), m_size * sizeof(Edge<M>));
    } else {
      // Edges are trivially copyable, so realloc may move them, or extend in place.
      slots = std::realloc(data(), bytes);
    }
    if (slots == nullptr) throw std::bad_alloc();
    m_storage = reinterpret_cast<std::uintptr_t>(slots);
    m_capacity = static_cast<u32>(capacity);
  }

  std::uintptr_t m_storage = 0;
  u32 m_size = 0;
  u32 m_capacity = 0;
};
static_assert(sizeof(EdgeList<Single>) == 16);
static_assert(std::is_trivially_copyable_v<Edge<Single>> &&
              std::is_trivially_copyable_v<Edge<Multi>>);
static_assert(alignof(Edge<Single>) >= 2 && alignof(Edge<Multi>) >= 2);

template <class M>
using EdgeLists = std::vector<EdgeList<M>>;

// Appends {weight, b, |lists[b]|} to lists[a], then {weight, a, |lists[a]| before} to
// lists[b], each standing for `copies` copies. a and b must be distinct vertices of `lists`.
// A list already holding 2^32 - 1 entries stops the call before anything changes, since
// positions must fit the u32 `mirror`. Inline: elimination adds every sampled edge through
// it, and a call costs about as much as the two appends.
template <class M>
inline void add_edge_pair(EdgeLists<M>& lists, u32 a, u32 b, f64 weight, M copies = M{}) {
  check_index(a, lists.size(), "edge endpoint outside the block");
  check_index(b, lists.size(), "edge endpoint outside the block");
  if (a == b) internal_error("an edge joins a vertex to itself");
  EdgeList<M>& la = lists[a];
  EdgeList<M>& lb = lists[b];
  if (la.size() >= kMaxListLength || lb.size() >= kMaxListLength) {
    internal_error("adjacency list exceeds u32 edge capacity");
  }
  const u32 pos_a = static_cast<u32>(la.size());
  const u32 pos_b = static_cast<u32>(lb.size());
  la.push_back(Edge<M>{weight, b, pos_b, copies});
  lb.push_back(Edge<M>{weight, a, pos_a, copies});
}

template <class M>
struct AdjListGraph {
  struct FreeSlots {
    void operator()(Edge<M>* slots) const { std::free(slots); }
  };
  // The initial storage of every list built with at most kKeptListCapacity entries, one
  // slice per list in vertex order: one allocation instead of one per vertex, and the
  // first lists of neighbouring vertices near each other. Lists borrow their slices; a
  // list that grows moves out. Declared before `lists`, so it outlives them.
  std::unique_ptr<Edge<M>, FreeSlots> initial;
  // lists[v]: the entries of local vertex v, in insertion order as modified by swap-removal.
  EdgeLists<M> lists;
  // Set once a vertex is eliminated. Live lists never name an eliminated vertex.
  BitVec eliminated;

  // c vertices, no edges.
  explicit AdjListGraph(u64 c) : eliminated(c) {
    reserve_huge(lists, c);
    lists.resize(c);
  }

  // The graph of one block: for each local vertex j in order and each stored entry (col, x)
  // of its row with col above the row's working index and x != 0, one edge of weight -x;
  // then, when the block holds the ground vertex, one edge of weight excess[z] from every
  // vertex z with positive excess, in ascending z. Matrix edges get `split` copies (Multi).
  // Lists are reserved at their row lengths, so building does not regrow them. This entry
  // order is the start of every later list order and so of every summation order.
  static AdjListGraph from_block(const Ingestion& ingestion, const BlockView& block, u32 split);

  // Single: number of entries; Multi: sum of their multiplicities.
  u64 degree(u32 v) const;

  // Marks u eliminated and removes all entries that refer to it. Entries are taken from
  // the end of lists[u] backwards; each twin is swap-removed from its list (the last entry
  // moves into the hole and its own twin is told the new position). An emptied list of
  // capacity above 64 releases its storage, so that hubs do not pin memory. O(|lists[u]|).
  void eliminate_vertex(u32 u);

  // Memory hints for eliminate_vertex(u), whose removals wait on scattered loads, one level
  // of indirection per call: level 0 the neighbours' lists; level 1 the twins' slots and
  // the lists' last entries, which move into the holes; level 2 the lists of those last
  // entries' twins, which learn the new positions. Each level reads what the one before
  // asked for, so the caller spaces the calls out with other work between them. No effect
  // on the graph.
  void prefetch_elimination(u32 u, u32 level) const;
};

extern template struct AdjListGraph<Single>;
extern template struct AdjListGraph<Multi>;

}  // namespace morvane::detail
