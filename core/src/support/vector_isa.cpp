#include "support/vector_isa.hpp"

#include <algorithm>
#include <atomic>

namespace morvane::detail {

VectorIsa machine_vector_isa() noexcept {
  static const VectorIsa detected = [] {
#if defined(__x86_64__)
    // The checks include the system's support: registers the kernel does not save are not
    // reported as usable.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return VectorIsa::Avx512;
    if (__builtin_cpu_supports("avx2")) return VectorIsa::Avx2;
#endif
    return VectorIsa::Baseline;
  }();
  return detected;
}

namespace {
std::atomic<VectorIsa>& chosen() noexcept {
  static std::atomic<VectorIsa> isa{machine_vector_isa()};
  return isa;
}
}  // namespace

VectorIsa vector_isa() noexcept {
  return chosen().load(std::memory_order_relaxed);
}

void limit_vector_isa(VectorIsa limit) noexcept {
  chosen().store(std::min(limit, machine_vector_isa()), std::memory_order_relaxed);
}

}  // namespace morvane::detail
