#include "huge_pages.hpp"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define MORVANE_OWN_MAPPINGS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVANE_OWN_MAPPINGS 0
#endif
#endif
#if !defined(MORVANE_OWN_MAPPINGS) && defined(__linux__) && defined(MADV_HUGEPAGE)
#define MORVANE_OWN_MAPPINGS 1
#endif
#if !defined(MORVANE_OWN_MAPPINGS)
#define MORVANE_OWN_MAPPINGS 0
#endif

namespace morvane {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr std::uintptr_t kPage = 4096;

std::uintptr_t round_up(std::uintptr_t x, std::uintptr_t to) {
  return (x + to - 1) & ~(to - 1);
}

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (data == nullptr || bytes < kHugePageMin) return;
  const std::uintptr_t begin = round_up(reinterpret_cast<std::uintptr_t>(data), kHugePage);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end <= begin) return;
  // Advice only: an error (an old kernel, huge pages switched off) leaves 4 KiB pages.
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void* huge_allocate(std::size_t bytes) {
#if MORVANE_OWN_MAPPINGS
  if (bytes >= kHugePageMin) {
    if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
    const std::size_t length = round_up(bytes, kPage);
    // Map a huge page more than needed and trim both ends, so that the array starts on a
    // huge-page boundary and every one of its 2 MiB pages can be a huge page.
    const std::size_t padded = length + kHugePage;
    void* const raw =
        mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = round_up(start, kHugePage);
    if (aligned != start) (void)munmap(raw, aligned - start);
    const std::uintptr_t tail = start + padded - (aligned + length);
    if (tail != 0) (void)munmap(reinterpret_cast<void*>(aligned + length), tail);
    (void)madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
  }
#endif
  return ::operator new(bytes);
}

void huge_deallocate(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
#if MORVANE_OWN_MAPPINGS
  if (bytes >= kHugePageMin) {
    (void)munmap(p, round_up(bytes, kPage));
    return;
  }
#endif
  ::operator delete(p);
}

}  // namespace morvane
