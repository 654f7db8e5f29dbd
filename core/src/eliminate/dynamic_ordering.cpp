/*
 * Keeps a block's vertices in a bucket queue ordered by degree, with each bucket a doubly linked
 * list threaded through m_elems and headed in m_buckets. pop_min scans upward from m_min_bucket, a
 * lower bound that apply_delta lowers whenever it moves a vertex down. DegreeDeltas collects one
 * step's changes so that flush hands each vertex's net change to apply_delta once.
 */
#include "eliminate/dynamic_ordering.hpp"

#include <algorithm>

#include "support/check.hpp"
#include "support/huge_pages.hpp"
#include "support/scalars.hpp"

namespace morvane::detail {
DynamicOrdering::DynamicOrdering(std::span<const u64> degrees, u64 c, u64 s,
                                 std::span<const unsigned char> eligible) {
  if (degrees.size() != c) internal_error("one degree per vertex of the block");
  if (!eligible.empty() && eligible.size() != c) internal_error("one eligibility per vertex of the block");
  // With c = 10 and s = 2, M = 20 and there are 41 buckets. Degree 25 falls in bucket 20 + 25/20 =
  // 21, and every degree from 400 up shares bucket 40.
  m_key_cap = std::max<u64>(saturating_mul(c, s), 1);
  const u64 bucket_count = saturating_add(saturating_add(m_key_cap, m_key_cap), 1);
  if (bucket_count > m_buckets.max_size()) internal_error("capacity overflow");
  reserve_huge(m_buckets, bucket_count);
  m_buckets.assign(bucket_count, kNone);
  reserve_huge(m_elems, c);
  m_elems.resize(c);
  // Stays UINT64_MAX when nothing is queued; pop_min refuses before reading it because m_remaining
  // is then 0.
  m_min_bucket = c == 0 ? 0 : UINT64_MAX;
  u64 queued = 0;
  for (u64 v = 0; v < c; ++v) {
    if (!eligible.empty() && eligible[v] == 0) {
      m_elems[v] = PQElem{kNone, kNone, kNone};
      continue;
    }
    ++queued;
    const u32 key = static_cast<u32>(std::min<u64>(degrees[v], kMaxKey));
    const u64 b = bucket_of(key);
    m_elems[v].key = key;
    // Inserting at the head in ascending order leaves the highest vertex first within each bucket.
    link(static_cast<u32>(v), b);
    m_min_bucket = std::min(m_min_bucket, b);
  }
  m_remaining = queued;
}

u64 DynamicOrdering::bucket_of(u64 key) const {
  if (key <= m_key_cap) return key;
  return std::min(saturating_add(m_key_cap, m_key_cap), m_key_cap + key / m_key_cap);
}

void DynamicOrdering::link(u32 v, u64 bucket) {
  const u32 head = m_buckets[bucket];
  m_elems[v].prev = kNone;
  m_elems[v].next = head;
  if (head != kNone) m_elems[head].prev = v;
  m_buckets[bucket] = v;
}

u32 DynamicOrdering::pop_min() {
  if (m_remaining == 0) internal_error("the queue holds every vertex of the block");
  u64 b = m_min_bucket;
  while (b < m_buckets.size() && m_buckets[b] == kNone)
    ++b;
  if (b >= m_buckets.size()) internal_error("the queue holds every vertex of the block");
  m_min_bucket = b;
  const u32 u = m_buckets[b];
  const u32 next = m_elems[u].next;
  m_buckets[b] = next;
  if (next != kNone) m_elems[next].prev = kNone;
  m_elems[u].key = kNone;
  --m_remaining;
  return u;
}

void DynamicOrdering::apply_delta(u32 v, i64 delta) {
  check_index(v, m_elems.size(), "vertex outside the queue");
  PQElem& e = m_elems[v];
  if (e.key == kNone) return;
  i64 sum = 0;
  u32 key = 0;
  // On i64 overflow the key saturates toward the sign of delta.
  if (__builtin_add_overflow(static_cast<i64>(e.key), delta, &sum)) {
    key = delta > 0 ? kMaxKey : 0;
  } else {
    key = static_cast<u32>(std::clamp<i64>(sum, 0, kMaxKey));
  }
  if (key == e.key) return;
  const u64 old_bucket = bucket_of(e.key);
  const u64 new_bucket = bucket_of(key);
  e.key = key;
  // Within the same bucket the vertex keeps its list position; only a change of bucket relinks it
  // at the head.
  if (old_bucket == new_bucket) return;

  if (e.prev == kNone) {
    m_buckets[old_bucket] = e.next;
  } else {
    m_elems[e.prev].next = e.next;
  }
  if (e.next != kNone) m_elems[e.next].prev = e.prev;
  link(v, new_bucket);
  m_min_bucket = std::min(m_min_bucket, new_bucket);
}

u32 DynamicOrdering::key(u32 v) const {
  check_index(v, m_elems.size(), "vertex outside the queue");
  return m_elems[v].key;
}

void DegreeDeltas::flush(DynamicOrdering& queue) {
  for (const u32 v : m_touched) {
    const i64 d = m_deltas[v];
    // The counter is zeroed before the call, and a counter that wrapped back to zero moves
    // nothing.
    m_deltas[v] = 0;
    if (d != 0) queue.apply_delta(v, d);
  }
  m_touched.clear();
}

}  // namespace morvane::detail
