// Dynamic minimum-degree order of one block: a bucket queue with one bucket per exact degree
// up to a threshold M and coarser buckets above it, and the batch of degree changes one
// elimination step hands to it. The order of apply_delta calls decides the order inside
// buckets and is therefore part of the result.
#pragma once

#include <span>
#include <vector>

#include "support/check.hpp"
#include "support/prefetch.hpp"
#include "support/scalars.hpp"

namespace morvane::detail {

// kNone in prev/next means no neighbour in the bucket; kNone in key means popped.
struct PQElem {
  u32 prev;
  u32 next;
  u32 key;
};

// Largest key a queued vertex can hold; degrees beyond it are clamped to it.
inline constexpr u32 kMaxKey = UINT32_MAX - 1;

class DynamicOrdering {
 public:
  // The c vertices queued with their degrees (degrees.size() == c), inserted in ascending
  // vertex order at the head of their bucket. M = c * s, at least 1, saturating; the bucket
  // array has 2M + 1 entries. Degrees above kMaxKey are clamped to it, bucket included,
  // so that key and bucket always agree. eligible, when not empty (then of c entries), keeps
  // the vertices whose entry is 0 out of the queue: they start as popped, so they are never
  // returned and their degree changes are ignored, and the queued vertices keep the order
  // they would have among themselves with every vertex queued. Cost O(c + M).
  DynamicOrdering(std::span<const u64> degrees, u64 c, u64 s,
                  std::span<const unsigned char> eligible = {});

  // Removes the head of the lowest non-empty bucket (ties: most recently inserted first).
  u32 pop_min();
  // Changes v's key by delta, clamped to 0 .. kMaxKey, and moves v to the head of its new
  // bucket when the bucket changes. Ignored for popped vertices. O(1).
  void apply_delta(u32 v, i64 delta);

  u32 key(u32 v) const;
  // Memory hint for a vertex about to be changed; no effect on the queue.
  void prefetch(u32 v) const {
    if (v < m_elems.size()) detail::prefetch(&m_elems[v]);
  }
  u64 remaining() const { return m_remaining; }
  // Keys up to M have bucket k; above, min(2M, M + k / M).
  u64 bucket_of(u64 key) const;

 private:
  // The queue's tests read its bookkeeping (the lowest bucket, M, the bucket array's length).
  friend struct DynamicOrderingAccess;

  void link(u32 v, u64 bucket);

  std::vector<PQElem> m_elems;
  std::vector<u32> m_buckets;  // head of each bucket
  u64 m_min_bucket = 0;        // no bucket below it holds an element
  u64 m_remaining = 0;
  u64 m_key_cap = 1;  // M
};

// The degree changes of one elimination step, handed to the queue in one batch so that a
// vertex moves at most once per step.
class DegreeDeltas {
 public:
  explicit DegreeDeltas(u64 c) : m_deltas(c, 0) {}

  // Counters wrap in two's complement; a vertex is listed when its counter leaves zero.
  void add(u32 v, i64 d) {
    check_index(v, m_deltas.size(), "vertex outside the degree batch");
    i64& counter = m_deltas[v];
    if (counter == 0) m_touched.push_back(v);
    counter = static_cast<i64>(static_cast<u64>(counter) + static_cast<u64>(d));
  }
  // apply_delta for every listed vertex with a non-zero counter, in listing order; leaves
  // the batch empty.
  void flush(DynamicOrdering& queue);
  // Memory hint for a vertex about to be added to; no effect on the batch.
  void prefetch(u32 v) const {
    if (v < m_deltas.size()) detail::prefetch(&m_deltas[v]);
  }

 private:
  std::vector<i64> m_deltas;
  std::vector<u32> m_touched;
};

}  // namespace morvane::detail
