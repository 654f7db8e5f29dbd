// The widest vector instructions the machine runs, for the applications' kernels of several
// columns at once (operator/step_kernels.hpp). The library is built for the baseline x86-64
// target, whose 16-byte registers split a row of 8 values into four halves and spill them;
// kernels compiled for AVX2 or AVX-512 as well are chosen when the processor and the system
// support those. They perform the same lane-by-lane additions and multiplications (none is
// fused: the build contracts nothing), so every instruction set gives the same bits.
#pragma once

#include <cstdint>

namespace morvane::detail {

enum class VectorIsa : std::uint8_t { Baseline, Avx2, Avx512 };

// What the kernels use: the machine's widest, or less after limit_vector_isa.
VectorIsa vector_isa() noexcept;

// What the processor and the system support, detected once.
VectorIsa machine_vector_isa() noexcept;

// Uses at most `limit` from now on (never more than the machine has): lets a test run every
// set of kernels the machine can, and compare their bits.
void limit_vector_isa(VectorIsa limit) noexcept;

// Runs f() compiled for the widest vectors the machine runs when W (the columns of a group) is
// 4 or more: f and everything it calls are inlined into a copy made for that instruction set,
// so no row of W values crosses a call in registers of another width. Otherwise f() as built.
#if defined(__x86_64__)
template <class F>
[[gnu::target("avx2"), gnu::flatten]] void run_avx2(const F& f) {
  f();
}
template <class F>
[[gnu::target("avx512f"), gnu::flatten]] void run_avx512(const F& f) {
  f();
}
#endif

template <std::uint64_t W, class F>
inline void with_widest_vectors(const F& f) {
#if defined(__x86_64__)
  if constexpr (W >= 4) {
    switch (vector_isa()) {
      case VectorIsa::Avx512: return run_avx512(f);
      case VectorIsa::Avx2: return run_avx2(f);
      case VectorIsa::Baseline: break;
    }
  }
#endif
  f();
}

}  // namespace morvane::detail
