// The working graph of one block: a weighted undirected multigraph over the block's local
// vertices 0 .. c-1, every edge stored once in the list of each endpoint. Each entry knows
// the position of its twin, so removing a vertex costs constant time per entry. Parallel
// edges are allowed: elimination appends sampled edges without looking for existing ones.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "graph/blocks.hpp"
#include "graph/ingest.hpp"
#include "types.hpp"

namespace morvane {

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

// The entries of one vertex: a growable array like std::vector, with a 16-byte header
// (pointer, u32 length, u32 capacity) instead of three pointers. Elimination reads the
// header of a scattered list for every entry it removes or adds, and a million headers
// then take 16 MB instead of 24, none of them split across two cache lines. Lengths stay
// below 2^32 (add_edge_pair checks before appending). Growth doubles the capacity, as
// std::vector does; reserve sets it exactly. Move-only: a block's graph is never copied.
template <class M>
class EdgeList {
 public:
  EdgeList() = default;
  EdgeList(const EdgeList&) = delete;
  EdgeList(EdgeList&& other) noexcept
      : m_data(std::exchange(other.m_data, nullptr)),
        m_size(std::exchange(other.m_size, 0)),
        m_capacity(std::exchange(other.m_capacity, 0)) {}
  EdgeList& operator=(const EdgeList&) = delete;
  EdgeList& operator=(EdgeList&& other) noexcept {
    if (this != &other) {
      std::free(m_data);
      m_data = std::exchange(other.m_data, nullptr);
      m_size = std::exchange(other.m_size, 0);
      m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
  }
  ~EdgeList() { std::free(m_data); }

  u64 size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  u64 capacity() const { return m_capacity; }
  Edge<M>* data() { return m_data; }
  const Edge<M>* data() const { return m_data; }
  Edge<M>* begin() { return m_data; }
  Edge<M>* end() { return m_data + m_size; }
  const Edge<M>* begin() const { return m_data; }
  const Edge<M>* end() const { return m_data + m_size; }
  Edge<M>& operator[](u64 i) { return m_data[i]; }
  const Edge<M>& operator[](u64 i) const { return m_data[i]; }
  Edge<M>& back() { return m_data[m_size - 1]; }
  const Edge<M>& back() const { return m_data[m_size - 1]; }

  // Requires size() < kMaxListLength.
  void push_back(const Edge<M>& e) {
    if (m_size == m_capacity) grow(m_capacity == 0 ? 1 : 2 * u64{m_capacity});
    m_data[m_size++] = e;
  }
  void pop_back() { --m_size; }
  // Capacity at least n (exactly n when it grows), n <= kMaxListLength.
  void reserve(u64 n) {
    if (n > m_capacity) grow(n);
  }
  // Empties the list and frees its storage.
  void release() {
    std::free(std::exchange(m_data, nullptr));
    m_size = 0;
    m_capacity = 0;
  }

 private:
  void grow(u64 capacity) {
    capacity = std::min(capacity, kMaxListLength);
    // Edges are trivially copyable, so realloc may move them, or extend in place.
    void* data = std::realloc(m_data, capacity * sizeof(Edge<M>));
    if (data == nullptr) throw std::bad_alloc();
    m_data = static_cast<Edge<M>*>(data);
    m_capacity = static_cast<u32>(capacity);
  }

  Edge<M>* m_data = nullptr;
  u32 m_size = 0;
  u32 m_capacity = 0;
};
static_assert(sizeof(EdgeList<Single>) == 16);
static_assert(std::is_trivially_copyable_v<Edge<Single>> &&
              std::is_trivially_copyable_v<Edge<Multi>>);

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
  // lists[v]: the entries of local vertex v, in insertion order as modified by swap-removal.
  EdgeLists<M> lists;
  // Set once a vertex is eliminated. Live lists never name an eliminated vertex.
  BitVec eliminated;

  // c vertices, no edges.
  explicit AdjListGraph(u64 c) : lists(c), eliminated(c) {}

  // The graph of one block: for each local vertex j in order and each stored entry (col, x)
  // of its row with col above the row's global index and x != 0, one edge of weight -x;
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
};

extern template struct AdjListGraph<Single>;
extern template struct AdjListGraph<Multi>;

}  // namespace morvane
