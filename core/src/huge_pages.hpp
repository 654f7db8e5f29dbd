// Large arrays backed by 2 MiB pages. Elimination and the solve touch their big arrays
// (adjacency lists, the factor, per-vertex state) at scattered places, and with 4 KiB pages
// most of those touches also miss the TLB: a few thousand entries cover only a few MiB of
// hundreds. Where the kernel grants huge pages on request only (transparent huge pages in
// "madvise" mode, a common default), asking for them removes most of those misses. Only the
// backing changes, never a value: results are the same with or without it.
//
// The advice takes effect on pages not yet touched. Memory that malloc hands out again
// after a free has been touched already, and in a long-lived process (a Python session)
// malloc serves requests of up to 32 MiB from such reused memory, so the arrays that matter
// most get mappings of their own (HugeVector) and are always fresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "types.hpp"

namespace morvane {

// Ranges and allocations shorter than this are left to malloc and 4 KiB pages: they would
// rarely hold a whole huge page.
inline constexpr std::size_t kHugePageMin = std::size_t{4} << 20;

// Asks for huge pages on the whole 2 MiB pages inside [data, data + bytes). Call it between
// allocating and filling. Short ranges, failure and systems without the advice are ignored.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

// v.reserve(n), then the advice on the reserved storage.
template <class T>
void reserve_huge(std::vector<T>& v, u64 n) {
  v.reserve(n);
  advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

// At least kHugePageMin bytes: a private mapping of its own, 2 MiB aligned and advised;
// less: operator new. Throws std::bad_alloc. Release with huge_deallocate and the same size.
// (Builds with AddressSanitizer always use operator new, so that its checks cover these
// arrays too.)
void* huge_allocate(std::size_t bytes);
void huge_deallocate(void* p, std::size_t bytes) noexcept;

template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(huge_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { huge_deallocate(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace morvane
