// The inner loops of every application that walks elimination steps laid out in elimination
// order (step s pivots at position s): the ordinary factor's approximate blocks in stream order
// (stream_apply.cpp) and the parts of a partitioned factor (partitioned_apply.cpp). Each
// performs exactly the operations of Block's reference application (block.cpp, step_sums.hpp),
// in the same order, on values that sit at other addresses.
//
// W columns at a time: each row of x holds the W values of one position side by side, and every
// scalar operation becomes W independent ones, one per column, which is why each column comes
// out bit for bit as its own single application. The stored values are f64, or f32 for the
// single-precision factor, whose values are widened to f64 as they are read: the arithmetic
// and the vectors stay in f64 either way. Targets are u32 positions, or u16 where every
// position of a part fits.
#pragma once

#include <cstring>

#include "morvane/morvane.hpp"
#include "support/prefetch.hpp"

namespace morvane::detail {

// The W values of one row as one value: a GCC vector for W > 1, whose operations act lane by
// lane with the rounding of the scalar ones (and a scalar times a vector multiplies every
// lane), so that the compiler emits vector instructions without having to prove that rows and
// the factor's arrays do not overlap. Loads and stores go through memcpy: rows need no
// alignment.
// (GCC ignores a vector size that depends on a template parameter, so each width is spelt out.)
template <u64 W>
struct Lanes;
template <>
struct Lanes<1> {
  using type = f64;
};
template <>
struct Lanes<2> {
  typedef f64 type __attribute__((vector_size(16)));
};
template <>
struct Lanes<4> {
  typedef f64 type __attribute__((vector_size(32)));
};
template <>
struct Lanes<8> {
  typedef f64 type __attribute__((vector_size(64)));
};
template <u64 W>
using Row = typename Lanes<W>::type;

template <u64 W>
inline Row<W> load(const f64* p) {
  Row<W> v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
template <u64 W>
inline void store(f64* p, Row<W> v) {
  std::memcpy(p, &v, sizeof(v));
}
// Every lane `value`: x - 0.0 is x exactly, -0.0 included.
template <u64 W>
inline Row<W> splat(f64 value) {
  return value - Row<W>{};
}

// The row of position r of a buffer laid out W values per row.
template <u64 W>
inline f64* row(f64* x, u64 r) {
  return x + r * W;
}
template <u64 W>
inline const f64* row(const f64* x, u64 r) {
  return x + r * W;
}

// Steps laid out for the application: step s (s < steps) pivots at position s, scales it by
// scales[s], and its entries are targets/fractions[ends[s - 1] .. ends[s]) (from 0 for s = 0),
// targets being positions after s. V: f64 or float; T: u32 or u16.
template <class T, class V>
struct StepArrays {
  const V* scales;
  const u32* ends;
  const T* targets;
  const V* fractions;
  u64 steps;
};

// Stored entries of a step handled by straight-line code: the counts that make up nearly all
// steps of grids and meshes. Longer steps take the general loop, which computes the same.
inline constexpr u64 kUnrolledMax = 8;

// x[t_i] = x[t_i] + y f_i for the entries of a step with C >= 2 of them (C = 0: `count`), in
// entry order.
template <u64 W, u64 C, class T, class V>
inline void push_entries(f64* x, const T* t, const V* f, Row<W> y, u64 count) {
  const u64 n = C == 0 ? count : C;
  for (u64 i = 0; i < n; ++i) {
    f64* r = row<W>(x, t[i]);
    store<W>(r, load<W>(r) + y * static_cast<f64>(f[i]));
  }
}

// The backward dot product of a step with C >= 2 entries (C = 0: `count` entries): four
// partial sums over groups of four from the first entry, p0 seeded with the last fraction
// times the pivot's value, combined as (((p0 + 0.0) + p1) + p2) + p3, then the one to three
// entries left over added in order. The +0.0 turns a p0 of -0.0 into +0.0.
template <u64 W, u64 C, class T, class V>
inline Row<W> pull_entries(const f64* x, Row<W> pivot, const T* t, const V* f, u64 count) {
  const u64 n = C == 0 ? count : C;
  const Row<W> zero = splat<W>(0.0);
  Row<W> p0 = static_cast<f64>(f[n - 1]) * pivot;
  Row<W> p1 = zero;
  Row<W> p2 = zero;
  Row<W> p3 = zero;
  u64 i = 0;
  for (; i + 4 <= n; i += 4) {
    p0 = p0 + static_cast<f64>(f[i]) * load<W>(row<W>(x, t[i]));
    p1 = p1 + static_cast<f64>(f[i + 1]) * load<W>(row<W>(x, t[i + 1]));
    p2 = p2 + static_cast<f64>(f[i + 2]) * load<W>(row<W>(x, t[i + 2]));
    p3 = p3 + static_cast<f64>(f[i + 3]) * load<W>(row<W>(x, t[i + 3]));
  }
  Row<W> s = (((p0 + zero) + p1) + p2) + p3;
  for (; i < n; ++i)
    s = s + static_cast<f64>(f[i]) * load<W>(row<W>(x, t[i]));
  return s;
}

// Dispatches a step's entry count to straight-line code for counts 2 .. kUnrolledMax: the
// count varies little from step to step, so the jump is mostly predicted, and the unrolled
// bodies let the scattered loads of one step issue together.
template <u64 W, class Op>
inline auto by_count(u64 count, Op op) {
  switch (count) {
    case 2: return op.template operator()<2>();
    case 3: return op.template operator()<3>();
    case 4: return op.template operator()<4>();
    case 5: return op.template operator()<5>();
    case 6: return op.template operator()<6>();
    case 7: return op.template operator()<7>();
    case 8: return op.template operator()<8>();
    default: return op.template operator()<0>();
  }
}
static_assert(kUnrolledMax == 8);

// Rows ahead whose row the gathering into and scattering out of a group of several columns
// requests: the rows of one side lie anywhere in arrays larger than the caches. One column's
// vector mostly stays cached, where the requests would cost more than they save.
template <u64 W>
inline constexpr u64 kPrefetchRows = W == 1 ? 0 : 16;

// Requests the rows of the targets of entries [first, end) ahead of their use.
template <u64 W, class T>
inline void prefetch_rows(const f64* x, const T* targets, u64 first, u64 end) {
  for (u64 i = first; i < end; ++i)
    prefetch(x + u64{targets[i]} * W);
}

// The forward pass: step s sends x[s] to its targets (x[t] + y f, or y + x[t] for a single
// entry, whose fraction is 1 and is not read), then scales x[s]. D > 0 requests the target rows
// of the step D steps ahead: with several columns a block's rows can span more than the caches,
// and a step then waits on the memory for each of its scattered rows; asking ahead overlaps
// those waits with the steps in between. Rows that stay cached gain nothing from it.
//
// Both passes read the arrays through local copies of their pointers: the rows are stored
// through memcpy, which may alias anything, so pointers read from `a` would be loaded again
// after every store.
template <u64 W, u64 D, class T, class V>
inline void forward_steps(const StepArrays<T, V>& a, f64* x) {
  const u64 steps = a.steps;
  const u32* const ends = a.ends;
  const T* const targets = a.targets;
  const V* const fractions = a.fractions;
  const V* const scales = a.scales;
  u64 start = 0;
  for (u64 k = 0; k < steps; ++k) {
    const u64 end = ends[k];
    if constexpr (D > 0) {
      if (k + D < steps) prefetch_rows<W>(x, targets, ends[k + D - 1], ends[k + D]);
    }
    f64* pivot = row<W>(x, k);
    const Row<W> y = load<W>(pivot);
    const u64 count = end - start;
    if (count == 1) {
      f64* r = row<W>(x, targets[start]);
      store<W>(r, y + load<W>(r));
    } else if (count > 1) {
      by_count<W>(count, [&]<u64 C>() {
        push_entries<W, C>(x, targets + start, fractions + start, y, count);
      });
    }
    store<W>(pivot, static_cast<f64>(scales[k]) * y);
    start = end;
  }
}

// The backward pass: steps in reverse, each pivot gathering from its targets (unchanged with
// no entry, plus its target's value with one, pull_entries with more).
template <u64 W, u64 D, class T, class V>
inline void backward_steps(const StepArrays<T, V>& a, f64* x) {
  const u32* const ends = a.ends;
  const T* const targets = a.targets;
  const V* const fractions = a.fractions;
  for (u64 k = a.steps; k-- > 0;) {
    const u64 first = k == 0 ? 0 : ends[k - 1];
    const u64 count = ends[k] - first;
    if constexpr (D > 0) {
      if (k >= D) prefetch_rows<W>(x, targets, k - D == 0 ? 0 : ends[k - D - 1], ends[k - D]);
    }
    if (count == 0) continue;
    f64* pivot = row<W>(x, k);
    if (count == 1) {
      store<W>(pivot, load<W>(pivot) + load<W>(row<W>(x, targets[first])));
      continue;
    }
    const Row<W> value = load<W>(pivot);
    store<W>(pivot, by_count<W>(count, [&]<u64 C>() {
               return pull_entries<W, C>(x, value, targets + first, fractions + first, count);
             }));
  }
}

}  // namespace morvane::detail
