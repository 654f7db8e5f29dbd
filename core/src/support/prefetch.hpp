// A memory hint that the compiler keeps.
#pragma once

namespace morvane::detail {

// Asks for the cache line holding p ahead of a load. GCC counts __builtin_prefetch as free of
// side effects, so a function whose only effect is prefetching is deemed pure and every call
// to it whose result is unused is deleted: the hints written in such helpers vanished from
// the binary. The empty volatile asm is a side effect the optimizer must keep; it reads and
// clobbers nothing, so it orders no memory access. Never faults, whatever p is.
inline void prefetch(const void* p) {
  __builtin_prefetch(p);
  asm volatile("");
}

// The same for a line about to be written.
inline void prefetch_for_write(const void* p) {
  __builtin_prefetch(p, 1);
  asm volatile("");
}

}  // namespace morvane::detail
