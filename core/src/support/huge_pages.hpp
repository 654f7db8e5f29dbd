// Advice to back large arrays with 2 MiB pages. Elimination and the solve touch their big
// arrays (adjacency lists, the factor, per-vertex state) at scattered places, and with 4 KiB
// pages most of those touches also miss the TLB: a few thousand entries cover only a few
// MiB of hundreds. Where the kernel grants huge pages on request only (transparent huge
// pages in "madvise" mode, a common default), asking for them removes most of those misses.
// Only the backing changes, never a value: results are the same with or without it.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "support/scalars.hpp"

namespace morvane::detail {

// Asks for huge pages on the whole 2 MiB pages inside [data, data + bytes). Takes effect on
// pages not yet touched, so call it between allocating and filling. Ranges shorter than
// kHugePageAdviceMin are left alone (they would rarely hold a whole huge page); failure or
// a system without the advice is ignored.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

inline constexpr std::size_t kHugePageAdviceMin = std::size_t{4} << 20;

// v.reserve(n), then the advice on the reserved storage.
template <class T>
void reserve_huge(std::vector<T>& v, u64 n) {
  v.reserve(n);
  advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

// n copies of value, in storage advised before it was filled.
template <class T>
std::vector<T> huge_filled(u64 n, const T& value) {
  std::vector<T> v;
  reserve_huge(v, n);
  v.assign(n, value);
  return v;
}

// A copy of source, in storage advised before it was filled.
template <class T>
std::vector<T> huge_copy(std::span<const T> source) {
  std::vector<T> v;
  reserve_huge(v, source.size());
  v.assign(source.begin(), source.end());
  return v;
}

}  // namespace morvane::detail
