// The whole core path from raw bytes: a configuration, CSR arrays (well-formed or not) and a
// right-hand side go through CsrRef::create, factorize (ingestion and every block) and
// Factor::solve_into. A sanitizer report, an InternalError or a broken property aborts.
//
// Input: [mode] [seed: 8] [split] [backend] [max_dim] [matrix ...] [rhs ...]
//   mode even: raw CSR arrays, every length and index free to be wrong (decode_raw);
//   mode odd:  a weighted graph stored as a symmetric matrix with its diagonal, mostly SDDM,
//              with targeted corruptions and storage variations (decode_graph).
// Sizes stay small (n <= 64, split <= 8) so that one execution takes at most milliseconds.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "byte_reader.hpp"
#include "morvane/morvane.hpp"
#include "support/check.hpp"

namespace morvane::detail::fuzz {
namespace {

constexpr u32 kMaxDim = 64;
constexpr u32 kMaxSplit = 8;
constexpr u64 kMaxEntries = 1024;

struct Problem {
  FactorConfig config;
  u32 n = 0;
  std::vector<u32> row_ptrs;
  std::vector<u32> col_indices;
  std::vector<f64> values;
  std::vector<f64> rhs;
};

// split: 0 .. 8, or absent. max_dim: 0 .. 30, or the largest u64 (every block of two or
// more vertices qualifies).
FactorConfig decode_config(ByteReader& in) {
  FactorConfig config;
  config.seed = in.u64le();
  const u32 split = in.byte() % 10;
  if (split <= kMaxSplit) config.split = split;
  const std::uint8_t backend = in.byte();
  const std::uint8_t limit = in.byte();
  const u64 max_dim = limit == 255 ? UINT64_MAX : limit % 31;
  switch (backend % 3) {
    case 0:
      config.backend = BackendChoice::approximate();
      break;
    case 1:
      config.backend = BackendChoice::exact_below(max_dim, ExactFailure::FallBackToApproximate);
      break;
    default:
      config.backend = BackendChoice::exact_below(max_dim, ExactFailure::Error);
      break;
  }
  return config;
}

// Raw arrays: lengths mostly consistent, row pointers mostly non-decreasing, columns mostly
// in range, so that each check of CsrRef::create is reached and passed.
void decode_raw(ByteReader& in, Problem& p) {
  p.n = in.byte() % (kMaxDim + 1);
  const u64 rows = u64{p.n} + 1;
  u64 length = rows;
  switch (in.byte() % 16) {
    case 0:
      length = 0;
      break;
    case 1:
      length = rows - 1;
      break;
    case 2:
      length = rows + 1;
      break;
    default:
      break;
  }
  for (u64 k = 0; k < length; ++k) {
    const std::uint8_t b = in.byte();
    const u32 previous = k == 0 ? 0 : p.row_ptrs.back();
    u32 entry = 0;
    if (k == 0) {
      entry = b < 240 ? 0 : b - 239u;
    } else if (b < 232) {
      entry = previous + b % 9u;
    } else if (b < 248) {
      entry = previous - (b - 231u);  // decreasing, wrapping below zero
    } else {
      entry = in.u32le();
    }
    p.row_ptrs.push_back(entry);
  }
  u64 nnz = p.row_ptrs.empty() ? 0 : std::min<u64>(p.row_ptrs.back(), kMaxEntries);
  const std::uint8_t mismatch = in.byte();
  if (mismatch == 0) ++nnz;
  if (mismatch == 1 && nnz > 0) --nnz;
  u64 value_count = nnz;
  const std::uint8_t value_mismatch = in.byte();
  if (value_mismatch == 0) ++value_count;
  if (value_mismatch == 1 && value_count > 0) --value_count;
  for (u64 k = 0; k < nnz; ++k) {
    const std::uint8_t b = in.byte();
    if (b < 240) {
      p.col_indices.push_back(b % std::max<u32>(p.n, 1));
    } else if (b < 248) {
      p.col_indices.push_back(p.n + (b - 240u));
    } else {
      p.col_indices.push_back(in.u32le());
    }
  }
  for (u64 k = 0; k < value_count; ++k)
    p.values.push_back(in.value());
}

// A weighted graph on n vertices as a symmetric matrix: each edge record (i, j, w, kind)
// adds -|w| to (i, j) and (j, i), or one of the corruptions below, and each clique record
// (first, size, w) joins `size` consecutive vertices pairwise; the diagonal makes every
// row sum to exactly zero (summed in ascending column order from 0.0, the order ingestion
// uses), and extra diagonal records then ground some rows or break their dominance. The
// storage may shuffle rows, split entries into duplicates and append explicit zeros.
void decode_graph(ByteReader& in, Problem& p) {
  const u32 n = in.byte() % (kMaxDim + 1);
  p.n = n;
  if (n == 0) {
    p.row_ptrs = {0};
    return;
  }
  std::vector<f64> a(u64{n} * n, 0.0);
  std::vector<bool> stored(u64{n} * n, false);
  const auto put = [&](u32 r, u32 c, f64 v) {
    a[u64{r} * n + c] += v;
    stored[u64{r} * n + c] = true;
  };
  const u32 edges = in.byte();
  for (u32 e = 0; e < edges; ++e) {
    const u32 i = in.byte() % n;
    const u32 j = in.byte() % n;
    const f64 w = std::fabs(in.value());
    const std::uint8_t kind = in.byte();
    if (i == j) continue;
    f64 upper = -w;
    f64 lower = -w;
    bool store_lower = true;
    switch (kind) {
      case 250:  // the mirror is missing
        store_lower = false;
        break;
      case 251:  // asymmetric within the tolerance of 2^-49
        lower = -w * (1.0 + 0x1p-50);
        break;
      case 252:  // asymmetric beyond it
        lower = -w * (1.0 + 0x1p-40);
        break;
      case 253:  // a positive off-diagonal pair
        upper = w;
        lower = w;
        break;
      case 254:  // an explicit zero mirror
        lower = 0.0;
        break;
      case 255:  // an explicit zero upper entry under a nonzero mirror
        upper = 0.0;
        break;
      default:
        break;
    }
    put(std::min(i, j), std::max(i, j), upper);
    if (store_lower) put(std::max(i, j), std::min(i, j), lower);
  }
  // Dense neighbourhoods: only a vertex with at least 33 live entries is merged by the dense
  // accumulators, and only a star of more than 33 entries is searched by bisection.
  const u32 cliques = in.byte() % 4;
  for (u32 k = 0; k < cliques; ++k) {
    const u32 first = in.byte() % n;
    const u32 size = in.byte() % (n + 1);
    const f64 w = std::fabs(in.value());
    for (u32 x = 0; x < size; ++x) {
      for (u32 y = x + 1; y < size; ++y) {
        const u32 i = (first + x) % n;
        const u32 j = (first + y) % n;
        put(std::min(i, j), std::max(i, j), -w);
        put(std::max(i, j), std::min(i, j), -w);
      }
    }
  }
  for (u32 i = 0; i < n; ++i) {
    f64 s = 0.0;
    for (u32 j = 0; j < n; ++j) {
      if (j != i && stored[u64{i} * n + j]) s += a[u64{i} * n + j];
    }
    a[u64{i} * n + i] = -s;
  }
  const u32 extras = in.byte() % 16;
  for (u32 k = 0; k < extras; ++k) {
    const u32 v = in.byte() % n;
    a[u64{v} * n + v] += in.value();
  }

  const std::uint8_t layout = in.byte();
  const bool keep_zero_diagonal = layout & 1;
  const bool shuffle = layout & 2;
  const bool duplicates = layout & 4;
  const u32 zeros = (layout & 8) ? in.byte() % 8 : 0;
  p.row_ptrs.push_back(0);
  std::vector<std::pair<u32, f64>> row;
  for (u32 i = 0; i < n; ++i) {
    row.clear();
    for (u32 j = 0; j < n; ++j) {
      const f64 v = a[u64{i} * n + j];
      const bool present = j == i ? (v != 0.0 || keep_zero_diagonal) : stored[u64{i} * n + j];
      if (!present) continue;
      if (duplicates && (in.byte() & 1)) {
        // Two pieces that merge back to v exactly (Sterbenz: v - h is exact).
        const f64 h = v * 0.5;
        row.emplace_back(j, v - h);
        row.emplace_back(j, h);
      } else {
        row.emplace_back(j, v);
      }
    }
    if (i < zeros) row.emplace_back(in.byte() % n, (in.byte() & 1) ? -0.0 : 0.0);
    if (shuffle) {
      for (u64 k = row.size(); k > 1; --k)
        std::swap(row[k - 1], row[in.byte() % k]);
    }
    for (const auto& [c, v] : row) {
      p.col_indices.push_back(c);
      p.values.push_back(v);
    }
    p.row_ptrs.push_back(static_cast<u32>(p.col_indices.size()));
  }
}

Problem decode(ByteReader& in) {
  Problem p;
  const std::uint8_t mode = in.byte();
  p.config = decode_config(in);
  if (mode % 2 == 0) {
    decode_raw(in, p);
  } else {
    decode_graph(in, p);
  }
  const u32 rhs_length = in.byte() % (p.n + 3);
  for (u32 k = 0; k < rhs_length; ++k)
    p.rhs.push_back(in.unit());
  return p;
}

// Every stored value zero or at least 2^-128 in magnitude: every excess is then above
// 2^-180 and every weight above 2^-128, so the true solution of a right-hand side in [-1, 1]
// lies far inside the double range (large values only make it smaller), and the solve must
// stay finite. Tinier values may legitimately overflow it: [[2^-1074]] has 2^1074.
bool moderate(std::span<const f64> values) {
  return std::all_of(values.begin(), values.end(), [](f64 v) {
    const f64 m = std::fabs(v);
    return m == 0.0 || (m >= 0x1p-128 && is_finite(m));
  });
}

bool same_bits(f64 a, f64 b) {
  return std::bit_cast<u64>(a) == std::bit_cast<u64>(b);
}

bool same_bits(std::span<const f64> a, std::span<const f64> b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](f64 x, f64 y) { return same_bits(x, y); });
}

bool same_factor(const Factor& a, const Factor& b) {
  if (a.n() != b.n() || a.permutation() != b.permutation() || a.fallbacks() != b.fallbacks() ||
      a.blocks().size() != b.blocks().size()) {
    return false;
  }
  for (u64 k = 0; k < a.blocks().size(); ++k) {
    const Block& x = a.blocks()[k];
    const Block& y = b.blocks()[k];
    if (x.dim != y.dim || x.singular != y.singular || x.kind.index() != y.kind.index()) {
      return false;
    }
    if (const auto* dx = std::get_if<DenseBlock>(&x.kind)) {
      if (!same_bits(dx->lower, std::get<DenseBlock>(y.kind).lower)) return false;
      continue;
    }
    const ApproximateBlock& ax = std::get<ApproximateBlock>(x.kind);
    const ApproximateBlock& ay = std::get<ApproximateBlock>(y.kind);
    const EliminationSequence& sx = ax.sequence;
    const EliminationSequence& sy = ay.sequence;
    if (ax.root != ay.root || sx.targets != sy.targets || !same_bits(sx.fractions, sy.fractions) ||
        sx.steps.size() != sy.steps.size()) {
      return false;
    }
    for (u64 s = 0; s < sx.steps.size(); ++s) {
      const StepRecord& p = sx.steps[s];
      const StepRecord& q = sy.steps[s];
      if (p.pivot != q.pivot || p.end != q.end || !same_bits(p.scale, q.scale)) return false;
    }
  }
  return true;
}

// The invariants of an approximate block: dim - 1 steps whose entry ranges tile the arrays,
// every vertex but the root pivot exactly once, every target a distinct vertex of the step
// eliminated after its pivot (or the root).
void check_sequence(const ApproximateBlock& block, u64 dim) {
  const EliminationSequence& seq = block.sequence;
  FUZZ_CHECK(seq.steps.size() == dim - 1);
  FUZZ_CHECK(seq.targets.size() == seq.fractions.size());
  FUZZ_CHECK(block.root < dim);
  std::vector<u64> order(dim, kNone);
  order[block.root] = dim - 1;
  for (u64 s = 0; s < seq.steps.size(); ++s) {
    const u32 pivot = seq.steps[s].pivot;
    FUZZ_CHECK(pivot < dim);
    FUZZ_CHECK(order[pivot] == kNone);
    order[pivot] = s;
  }
  u64 start = 0;
  std::vector<u64> seen(dim, kNone);
  for (u64 s = 0; s < seq.steps.size(); ++s) {
    const u64 end = seq.steps[s].end;
    FUZZ_CHECK(start <= end && end <= seq.targets.size());
    for (u64 e = start; e < end; ++e) {
      const u32 t = seq.targets[e];
      FUZZ_CHECK(t < dim);
      FUZZ_CHECK(order[t] > s);
      FUZZ_CHECK(seen[t] != s);
      seen[t] = s;
    }
    start = end;
  }
  FUZZ_CHECK(start == seq.targets.size());
}

// The invariants of a factor of an N x N matrix under `config`.
void check_factor(const Factor& f, u32 N, const FactorConfig& config) {
  const std::vector<Block>& blocks = f.blocks();
  const bool exact = config.backend.kind == BackendChoice::Kind::ExactBelow;
  u64 covered = 0;
  u64 grounded = 0;
  u64 qualified_approximate = 0;
  for (const Block& b : blocks) {
    FUZZ_CHECK(b.dim >= 1);
    covered += b.dim;
    grounded += b.singular ? 0 : 1;
    const bool qualifies = exact && b.dim - 2 < config.backend.max_dim;
    if (const auto* dense = std::get_if<DenseBlock>(&b.kind)) {
      FUZZ_CHECK(qualifies);
      const u64 m = b.dim - 1;
      FUZZ_CHECK(dense->lower.size() == b.dim * m / 2);
      for (u64 j = 0; j < m; ++j) {
        const f64 pivot = dense->lower[j * (j + 1) / 2 + j];
        FUZZ_CHECK(is_finite(pivot) && pivot > 0.0);
      }
    } else {
      check_sequence(std::get<ApproximateBlock>(b.kind), b.dim);
      if (qualifies) ++qualified_approximate;
    }
  }
  FUZZ_CHECK(covered == f.n());
  FUZZ_CHECK(grounded <= 1);
  FUZZ_CHECK(f.n() == u64{N} + grounded);
  FUZZ_CHECK(f.step_count() == f.n() - blocks.size());

  // Each qualifying block that was eliminated approximately fell back, and says why.
  FUZZ_CHECK(f.fallbacks().size() == qualified_approximate);
  if (!f.fallbacks().empty()) {
    FUZZ_CHECK(config.backend.on_failure == ExactFailure::FallBackToApproximate);
  }
  for (const FallbackRecord& record : f.fallbacks()) {
    const auto* pivot = std::get_if<fallback::InvalidPivot>(&record);
    FUZZ_CHECK(pivot != nullptr);  // a dense factor of at most 64 variables always fits
    FUZZ_CHECK(pivot->pivot.vertex < N);
  }

  // The permutation: absent for the identity, otherwise a bijection that lists each block's
  // working indices in ascending order, blocks in the order of their smallest vertex, the
  // ground vertex (index N) last in its block.
  const auto working = [&](u64 c) { return f.permutation() ? (*f.permutation())[c] : c; };
  if (f.permutation()) {
    const std::vector<u32>& perm = *f.permutation();
    FUZZ_CHECK(perm.size() == f.n());
    std::vector<bool> hit(f.n(), false);
    bool identity = true;
    for (u64 c = 0; c < perm.size(); ++c) {
      FUZZ_CHECK(perm[c] < f.n() && !hit[perm[c]]);
      hit[perm[c]] = true;
      identity = identity && perm[c] == c;
    }
    FUZZ_CHECK(!identity);
  }
  u64 offset = 0;
  u64 previous_first = 0;
  for (u64 k = 0; k < blocks.size(); ++k) {
    const Block& b = blocks[k];
    FUZZ_CHECK(k == 0 || working(offset) > previous_first);
    previous_first = working(offset);
    for (u64 l = 1; l < b.dim; ++l)
      FUZZ_CHECK(working(offset + l) > working(offset + l - 1));
    FUZZ_CHECK(b.singular == (working(offset + b.dim - 1) != N || grounded == 0));
    offset += b.dim;
  }
}

// The error names positions and vertices inside the matrix, and only what the input and the
// configuration can cause.
void check_error(const MorvaneError& error, const Problem& p) {
  using namespace morvane_error;
  FUZZ_CHECK(!to_message(error).empty());
  const u64 n = p.n;
  if (const auto* e = std::get_if<PositiveOffDiagonal>(&error)) {
    FUZZ_CHECK(e->row < e->col && e->col < n);
  } else if (const auto* e = std::get_if<NonFiniteValue>(&error)) {
    FUZZ_CHECK(e->position < p.values.size() && !is_finite(p.values[e->position]));
  } else if (const auto* e = std::get_if<NotSymmetric>(&error)) {
    FUZZ_CHECK(e->row < n && e->col < n && e->row != e->col);
  } else if (const auto* e = std::get_if<NotDiagonallyDominant>(&error)) {
    FUZZ_CHECK(e->row < n);
  } else if (const auto* e = std::get_if<NonFiniteRowSum>(&error)) {
    FUZZ_CHECK(e->row < n);
  } else if (const auto* e = std::get_if<ExactFactorization>(&error)) {
    FUZZ_CHECK(p.config.backend.kind == BackendChoice::Kind::ExactBelow &&
               p.config.backend.on_failure == ExactFailure::Error);
    FUZZ_CHECK(e->pivot.vertex < n);
  } else {
    // DimensionCapacity needs n = 2^32 - 1; nothing else of CsrError comes after create().
    fail("a CSR error from a validated view", __LINE__);
  }
}

// Each reported CSR error is a real violation, with the numbers it names.
void check_csr_error(const CsrError& error, const Problem& p) {
  using namespace csr_error;
  FUZZ_CHECK(!to_message(error).empty());
  const u64 nnz = p.col_indices.size();
  if (const auto* e = std::get_if<RowPtrsLength>(&error)) {
    FUZZ_CHECK(e->expected == u64{p.n} + 1 && e->actual == p.row_ptrs.size() &&
               e->actual != e->expected);
  } else if (const auto* e = std::get_if<LengthMismatch>(&error)) {
    FUZZ_CHECK(e->col_len == nnz && e->values_len == p.values.size() &&
               e->col_len != e->values_len);
  } else if (const auto* e = std::get_if<RowPtrsStart>(&error)) {
    FUZZ_CHECK(e->value == p.row_ptrs[0] && e->value != 0);
  } else if (const auto* e = std::get_if<RowPtrsEnd>(&error)) {
    FUZZ_CHECK(e->last == p.row_ptrs[p.n] && e->nnz == nnz && e->last != nnz);
  } else if (const auto* e = std::get_if<RowPtrsDecreasing>(&error)) {
    FUZZ_CHECK(e->row < p.n && e->current == p.row_ptrs[e->row] &&
               e->next == p.row_ptrs[e->row + 1] && e->current > e->next);
  } else if (const auto* e = std::get_if<ColumnOutOfBounds>(&error)) {
    FUZZ_CHECK(e->position < nnz && e->column == p.col_indices[e->position] && e->column >= p.n &&
               e->n == p.n);
  } else {
    fail("DimensionCapacity from CsrRef::create", __LINE__);
  }
}

constexpr u64 kSentinel = 0x7FF4'DEAD'BEEF'0001ull;  // a NaN no computation produces

// solve_into on a fresh factor: both documented errors, nothing written beyond n, the ground
// vertex at exactly 0, a result independent of out's previous content, and finite whenever
// the matrix is moderate.
void check_solve(const Factor& f, const Problem& p) {
  const u64 n = f.n();
  const u64 N = f.matrix_dim();
  const std::vector<f64>& rhs = p.rhs;
  std::vector<f64> out(n + 2, std::bit_cast<f64>(kSentinel));
  const auto untouched = [&](u64 from) {
    for (u64 k = from; k < out.size(); ++k)
      FUZZ_CHECK(std::bit_cast<u64>(out[k]) == kSentinel);
  };

  if (rhs.size() > N) {
    const auto r = f.solve_into(rhs, out);
    FUZZ_CHECK(!r && r.error() == ApplyError(apply_error::RhsTooLong{rhs.size(), N}));
    untouched(0);
    return;
  }
  if (n > 0) {
    const auto r = f.solve_into(rhs, std::span<f64>(out).first(n - 1));
    FUZZ_CHECK(!r && r.error() == ApplyError(apply_error::WorkTooSmall{n - 1, n}));
    untouched(0);
  }
  FUZZ_CHECK(f.solve_into(rhs, out).has_value());
  untouched(n);
  std::vector<f64> again(n, 0.0);
  FUZZ_CHECK(f.solve_into(rhs, again).has_value());
  FUZZ_CHECK(same_bits(std::span<const f64>(out).first(n), again));
  const bool finite = std::all_of(again.begin(), again.end(), is_finite);
  if (moderate(p.values)) FUZZ_CHECK(finite);
  if (finite && n > N) FUZZ_CHECK(same_bits(again[N], 0.0));
}

void run(const Problem& p) {
  const auto csr = CsrRef::create(p.row_ptrs, p.col_indices, p.values, p.n);
  if (!csr) {
    check_csr_error(csr.error(), p);
    return;
  }
  const auto factor = factorize(*csr, p.config);
  const auto repeated = factorize(*csr, p.config);
  if (!factor) {
    check_error(factor.error(), p);
    FUZZ_CHECK(!repeated && repeated.error() == factor.error());
    return;
  }
  FUZZ_CHECK(repeated.has_value());
  check_factor(*factor, p.n, p.config);
  FUZZ_CHECK(same_factor(*factor, *repeated));
  if (!p.config.uses_split()) {
    // No split, 0 and 1 are one configuration.
    FactorConfig other = p.config;
    other.split = p.config.split ? std::nullopt : std::optional<u32>(1);
    const auto alternative = factorize(*csr, other);
    FUZZ_CHECK(alternative.has_value() && same_factor(*factor, *alternative));
  }
  check_solve(*factor, p);
}

}  // namespace
}  // namespace morvane::detail::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morvane::detail::fuzz::ByteReader in(data, size);
  const morvane::detail::fuzz::Problem problem = morvane::detail::fuzz::decode(in);
  // Internal errors must never happen for input that passed validation.
  try {
    morvane::detail::fuzz::run(problem);
  } catch (const morvane::InternalError& e) {
    std::fprintf(stderr, "internal error: %s\n", e.what());
    std::abort();
  }
  return 0;
}
