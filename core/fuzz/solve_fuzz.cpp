// Factor::solve_into on factors built straight from raw bytes, consistent or not. A factor
// that breaks the invariants the solve indexes by (block dimensions against n, permutation
// entries, step ranges, pivots, targets, roots, packed lengths) must end in InternalError or,
// before any block is touched, in a length error; one that keeps them must solve, or report
// exactly its documented ApplyError. Nothing may
// ever be read or written outside the buffers: AddressSanitizer watches.
//
// Input: [n] [permutation ...] [blocks: count, then each block ...] [rhs length] [out length]
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "byte_reader.hpp"
#include "support/check.hpp"
#include "morvane/morvane.hpp"
#include "dense/exact_cholesky.hpp"

namespace morvane::detail::fuzz {
namespace {

constexpr u64 kMaxDim = 40;

// A small length near `fit`: usually fit itself, sometimes one off or arbitrary.
u64 near(ByteReader& in, u64 fit) {
  const std::uint8_t b = in.byte();
  if (b == 0) return fit + 1;
  if (b == 1) return fit > 0 ? fit - 1 : 0;
  if (b == 2) return in.byte() % (kMaxDim + 2);
  return fit;
}

// An index below `bound`, sometimes exactly at it or beyond.
u32 index(ByteReader& in, u64 bound) {
  const std::uint8_t b = in.byte();
  if (b >= 250) return static_cast<u32>(bound + (b - 250u));
  return static_cast<u32>(b % std::max<u64>(bound, 1));
}

Block decode_block(ByteReader& in) {
  Block block;
  block.dim = in.byte() % (kMaxDim + 1);
  block.singular = in.byte() & 1;
  const u64 dim = block.dim;
  if (in.byte() & 1) {
    DenseBlock dense;
    const u64 length = near(in, exact::packed_length(dim).value_or(0));
    for (u64 k = 0; k < length; ++k)
      dense.lower.push_back(in.value());
    block.kind = std::move(dense);
    return block;
  }
  ApproximateBlock approx;
  EliminationSequence& seq = approx.sequence;
  const u64 steps = near(in, dim > 0 ? dim - 1 : 0);
  u32 end = 0;
  for (u64 s = 0; s < steps; ++s) {
    const std::uint8_t b = in.byte();
    if (b < 240) {
      end += b % 6;
    } else if (b < 248) {
      end -= std::min<u32>(end, b - 239u);  // runs backwards
    } else {
      end = in.byte();
    }
    seq.steps.push_back(StepRecord{in.value(), index(in, dim), end});
  }
  const u64 targets = near(in, end);
  for (u64 k = 0; k < targets; ++k)
    seq.targets.push_back(index(in, dim));
  const u64 fractions = near(in, end);
  for (u64 k = 0; k < fractions; ++k)
    seq.fractions.push_back(in.value());
  approx.root = index(in, dim);
  block.kind = std::move(approx);
  return block;
}

// What the solve relies on, checked independently of it.
bool solvable(const Factor& f) {
  u64 covered = 0;
  u64 grounded = 0;
  for (const Block& b : f.blocks()) {
    if (b.dim == 0) return false;
    covered += b.dim;
    grounded += b.singular ? 0 : 1;
    if (const auto* dense = std::get_if<DenseBlock>(&b.kind)) {
      if (dense->lower.size() < exact::packed_length(b.dim).value()) return false;
      continue;
    }
    const ApproximateBlock& approx = std::get<ApproximateBlock>(b.kind);
    const EliminationSequence& seq = approx.sequence;
    if (approx.root >= b.dim) return false;
    u64 start = 0;
    for (const StepRecord& step : seq.steps) {
      if (step.end < start || step.end > seq.targets.size() || step.end > seq.fractions.size() ||
          step.pivot >= b.dim) {
        return false;
      }
      for (u64 e = start; e < step.end; ++e) {
        if (seq.targets[e] >= b.dim) return false;
      }
      start = step.end;
    }
  }
  if (covered != f.n() || grounded > 1) return false;
  if (const auto& perm = f.permutation()) {
    if (perm->size() != f.n()) return false;
    for (const u32 v : *perm) {
      if (v >= f.n()) return false;
    }
  }
  return true;
}

constexpr u64 kSentinel = 0x7FF4'DEAD'BEEF'0001ull;

void run(ByteReader& in) {
  const u64 n = in.byte() % 80;
  std::optional<std::vector<u32>> permutation;
  switch (in.byte() % 3) {
    case 1: {
      std::vector<u32> perm(n);
      for (u64 c = 0; c < n; ++c)
        perm[c] = static_cast<u32>(c);
      for (u64 k = n; k > 1; --k)
        std::swap(perm[k - 1], perm[in.byte() % k]);
      permutation = std::move(perm);
      break;
    }
    case 2: {
      std::vector<u32> perm(near(in, n));
      for (u32& v : perm)
        v = index(in, n);
      permutation = std::move(perm);
      break;
    }
    default:
      break;
  }
  std::vector<Block> blocks(in.byte() % 8);
  for (Block& b : blocks)
    b = decode_block(in);
  const Factor f(std::move(blocks), {}, std::move(permutation), n);
  std::vector<f64> rhs(in.byte() % (n + 3));
  for (f64& v : rhs)
    v = in.unit();
  std::vector<f64> out(near(in, n) + 2, std::bit_cast<f64>(kSentinel));
  const std::span<f64> target = std::span<f64>(out).first(out.size() - 2);

  const bool valid = solvable(f);
  try {
    const auto result = f.solve_into(rhs, target);
    if (!valid) {
      // Only a length error, found before any block is touched, may spare a broken factor.
      FUZZ_CHECK(!result);
      return;
    }
    const u64 N = f.matrix_dim();
    if (rhs.size() > N) {
      FUZZ_CHECK(!result && result.error() == ApplyError(apply_error::RhsTooLong{rhs.size(), N}));
    } else if (target.size() < n) {
      FUZZ_CHECK(!result &&
                 result.error() == ApplyError(apply_error::WorkTooSmall{target.size(), n}));
    } else {
      FUZZ_CHECK(result.has_value());
    }
    const u64 written = result ? n : 0;
    for (u64 k = written; k < out.size(); ++k)
      FUZZ_CHECK(std::bit_cast<u64>(out[k]) == kSentinel);
  } catch (const InternalError&) {
    FUZZ_CHECK(!valid);
  }
}

}  // namespace
}  // namespace morvane::detail::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morvane::detail::fuzz::ByteReader in(data, size);
  morvane::detail::fuzz::run(in);
  return 0;
}
