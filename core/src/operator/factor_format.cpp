// The byte image of a StreamedFactor: a fixed header, then the arrays, each stored as its
// element count and its raw elements, little-endian as the machine holds them.
//
//   magic "morvane\x01" | u32 version | u32 byte-order mark 0x01020304 | u64 total length |
//   u64 checksum of everything after it | u64 n | u64 matrix_dim | u64 permuted |
//   arrays: blocks (dim, singular, dense as three u64), working_of, stream_of, scales, ends,
//   targets, fractions, lowers, fallbacks (kind, value, failure as three u64)
//
// Reading trusts nothing: lengths are checked before any array is read, the checksum before
// any value is believed, and the invariants the application relies on before the factor is
// returned, so damaged bytes give a FormatError and never an access outside the arrays.
#include <cstring>
#include <type_traits>

#include "operator/factor_format.hpp"

#include "support/check.hpp"

namespace morvane::detail {
namespace {

constexpr unsigned char kMagic[8] = {'m', 'o', 'r', 'v', 'a', 'n', 'e', 0x01};
constexpr u32 kVersion = 1;
constexpr u32 kByteOrder = 0x01020304;
// magic, version, byte order, total length, checksum.
constexpr u64 kHeaderBytes = 8 + 4 + 4 + 8 + 8;
constexpr u64 kChecksumAt = 8 + 4 + 4 + 8;
static_assert(kHeaderBytes == kFormatHeaderBytes && kChecksumAt == kFormatChecksumAt);

}  // namespace

// Four FNV-1a lanes over 64-bit words (a fifth for the trailing bytes), folded in order: fast
// enough to check a few hundred MB in a fraction of a second, and any changed word changes it.
u64 format_checksum(const unsigned char* data, u64 size) {
  u64 lanes[4] = {0xCBF29CE484222325ull, 0x84222325CBF29CE4ull, 0x9CE484222325CBF2ull,
                  0x2325CBF29CE48422ull};
  constexpr u64 kPrime = 0x100000001B3ull;
  u64 i = 0;
  for (; i + 32 <= size; i += 32) {
    for (u64 lane = 0; lane < 4; ++lane) {
      u64 word = 0;
      std::memcpy(&word, data + i + 8 * lane, 8);
      lanes[lane] = (lanes[lane] ^ word) * kPrime;
    }
  }
  u64 h = 0xCBF29CE484222325ull;
  for (; i < size; ++i)
    h = (h ^ data[i]) * kPrime;
  for (const u64 lane : lanes)
    h = (h ^ lane) * kPrime;
  return h ^ size;
}

}  // namespace morvane::detail

namespace morvane {

using namespace detail;

namespace {

class Writer {
 public:
  template <class T>
  void value(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    m_bytes.insert(m_bytes.end(), p, p + sizeof(T));
  }
  template <class T>
  void array(const std::vector<T>& v) {
    value<u64>(v.size());
    if (v.empty()) return;
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    m_bytes.insert(m_bytes.end(), p, p + v.size() * sizeof(T));
  }
  std::vector<unsigned char>& bytes() { return m_bytes; }

 private:
  std::vector<unsigned char> m_bytes;
};

// Reads values and arrays in order; every read is bounds-checked, and a failed one leaves the
// reader failed, so the caller checks once at the end of a group of reads.
class Reader {
 public:
  explicit Reader(std::span<const unsigned char> bytes) : m_bytes(bytes) {}

  template <class T>
  T value() {
    T v{};
    if (!take(sizeof(T))) return v;
    std::memcpy(&v, m_bytes.data() + m_at - sizeof(T), sizeof(T));
    return v;
  }
  template <class T>
  void array(std::vector<T>& v) {
    const u64 count = value<u64>();
    if (m_failed || count > (m_bytes.size() - m_at) / sizeof(T)) {
      m_failed = true;
      return;
    }
    v.resize(count);
    if (count != 0) std::memcpy(v.data(), m_bytes.data() + m_at, count * sizeof(T));
    m_at += count * sizeof(T);
  }
  bool failed() const { return m_failed; }
  bool at_end() const { return m_at == m_bytes.size(); }

 private:
  bool take(u64 size) {
    if (m_failed || size > m_bytes.size() - m_at) {
      m_failed = true;
      return false;
    }
    m_at += size;
    return true;
  }

  std::span<const unsigned char> m_bytes;
  u64 m_at = 0;
  bool m_failed = false;
};

u64 packed_values(u64 dim) {
  return dim * (dim - 1) / 2;
}

}  // namespace

std::vector<unsigned char> StreamedFactor::serialize() const {
  Writer out;
  for (const unsigned char c : kMagic)
    out.value(c);
  out.value(kVersion);
  out.value(kByteOrder);
  out.value<u64>(0);  // total length, patched below
  out.value<u64>(0);  // checksum, patched below
  out.value<u64>(m_n);
  out.value<u64>(m_matrix_dim);
  out.value<u64>(m_permuted ? 1 : 0);
  std::vector<u64> blocks;
  blocks.reserve(3 * m_blocks.size());
  for (const BlockSpan& span : m_blocks) {
    blocks.push_back(span.dim);
    blocks.push_back(span.singular ? 1 : 0);
    blocks.push_back(span.dense ? 1 : 0);
  }
  out.array(blocks);
  out.array(m_working_of);
  out.array(m_stream_of);
  out.array(m_scales);
  out.array(m_ends);
  out.array(m_targets);
  out.array(m_fractions);
  out.array(m_lowers);
  std::vector<u64> fallbacks;
  for (const FallbackRecord& record : m_fallbacks) {
    if (const auto* pivot = std::get_if<fallback::InvalidPivot>(&record)) {
      fallbacks.insert(fallbacks.end(),
                       {0, pivot->pivot.vertex, static_cast<u64>(pivot->pivot.failure)});
    } else {
      fallbacks.insert(fallbacks.end(), {1, std::get<fallback::WillNotFit>(record).dim, 0});
    }
  }
  out.array(fallbacks);

  std::vector<unsigned char>& bytes = out.bytes();
  const u64 total = bytes.size();
  std::memcpy(bytes.data() + 16, &total, 8);
  const u64 sum = format_checksum(bytes.data() + kHeaderBytes, total - kHeaderBytes);
  std::memcpy(bytes.data() + kChecksumAt, &sum, 8);
  return std::move(bytes);
}

std::expected<StreamedFactor, FormatError> StreamedFactor::deserialize(
    std::span<const unsigned char> bytes) {
  using namespace format_error;
  if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) {
    return std::unexpected(NotAFactor{});
  }
  Reader header(bytes.subspan(sizeof(kMagic)));
  const u32 version = header.value<u32>();
  const u32 order = header.value<u32>();
  const u64 total = header.value<u64>();
  const u64 sum = header.value<u64>();
  if (order != kByteOrder) return std::unexpected(NotAFactor{});
  if (version != kVersion) return std::unexpected(UnsupportedVersion{version});
  if (total != bytes.size()) return std::unexpected(WrongLength{total, bytes.size()});
  if (format_checksum(bytes.data() + kHeaderBytes, total - kHeaderBytes) != sum) {
    return std::unexpected(ChecksumMismatch{});
  }

  StreamedFactor f;
  Reader in(bytes.subspan(kHeaderBytes));
  f.m_n = in.value<u64>();
  f.m_matrix_dim = in.value<u64>();
  const u64 permuted = in.value<u64>();
  std::vector<u64> blocks;
  std::vector<u64> fallbacks;
  in.array(blocks);
  in.array(f.m_working_of);
  in.array(f.m_stream_of);
  in.array(f.m_scales);
  in.array(f.m_ends);
  in.array(f.m_targets);
  in.array(f.m_fractions);
  in.array(f.m_lowers);
  in.array(fallbacks);
  if (in.failed() || !in.at_end() || permuted > 1 || blocks.size() % 3 != 0 ||
      fallbacks.size() % 3 != 0) {
    return std::unexpected(Inconsistent{Part::Counts});
  }
  f.m_permuted = permuted == 1;

  // The spans follow from the dimensions; their sums are checked against the arrays.
  u64 offset = 0;
  u64 step = 0;
  u64 entry = 0;
  u64 lower = 0;
  for (u64 i = 0; i < blocks.size(); i += 3) {
    const u64 dim = blocks[i];
    if (dim == 0 || dim > f.m_n - offset || blocks[i + 1] > 1 || blocks[i + 2] > 1) {
      return std::unexpected(Inconsistent{Part::Blocks});
    }
    const bool dense = blocks[i + 2] == 1;
    BlockSpan span{offset, dim, step, entry, lower, blocks[i + 1] == 1, dense};
    if (dense) {
      if (dim > (1ull << 32) || packed_values(dim) > f.m_lowers.size() - lower) {
        return std::unexpected(Inconsistent{Part::Blocks});
      }
      lower += packed_values(dim);
    } else {
      if (dim - 1 > f.m_ends.size() - step) return std::unexpected(Inconsistent{Part::Steps});
      const u64 entries = dim == 1 ? 0 : f.m_ends[step + dim - 2];
      if (entries > f.m_targets.size() - entry) return std::unexpected(Inconsistent{Part::Steps});
      step += dim - 1;
      entry += entries;
    }
    f.m_blocks.push_back(span);
    offset += dim;
  }
  if (offset != f.m_n || step != f.m_scales.size() || step != f.m_ends.size() ||
      entry != f.m_targets.size() || entry != f.m_fractions.size() || lower != f.m_lowers.size()) {
    return std::unexpected(Inconsistent{Part::Counts});
  }
  for (u64 i = 0; i < fallbacks.size(); i += 3) {
    if (fallbacks[i] == 0 && fallbacks[i + 2] <= 1) {
      f.m_fallbacks.push_back(fallback::InvalidPivot{
          UnusablePivot{fallbacks[i + 1], static_cast<DenseFailure>(fallbacks[i + 2])}});
    } else if (fallbacks[i] == 1 && fallbacks[i + 2] == 0) {
      f.m_fallbacks.push_back(fallback::WillNotFit{fallbacks[i + 1]});
    } else {
      return std::unexpected(Inconsistent{Part::Fallbacks});
    }
  }
  if (const auto part = f.check()) return std::unexpected(Inconsistent{*part});
  return f;
}

std::optional<format_error::Part> StreamedFactor::check() const {
  using format_error::Part;
  if (m_n > UINT32_MAX || m_stream_of.size() != m_n || m_matrix_dim > m_n ||
      (m_permuted ? m_working_of.size() != m_n : !m_working_of.empty())) {
    return Part::Counts;
  }
  u64 grounded = 0;
  for (const BlockSpan& span : m_blocks)
    grounded += span.singular ? 0 : 1;
  if (grounded > 1 || m_matrix_dim != m_n - grounded) return Part::Blocks;

  // Both maps must be bijections: the working map of all of 0 .. n-1, the stream map of
  // every block's own range (the identity for a dense block).
  std::vector<bool> seen(m_n, false);
  if (m_permuted) {
    for (const u32 w : m_working_of) {
      if (w >= m_n || seen[w]) return Part::Permutation;
      seen[w] = true;
    }
    seen.assign(m_n, false);
  }
  for (const BlockSpan& span : m_blocks) {
    for (u64 c = span.offset; c < span.offset + span.dim; ++c) {
      const u32 p = m_stream_of[c];
      if (p < span.offset || p >= span.offset + span.dim || seen[p]) return Part::StreamOrder;
      if (span.dense && p != c) return Part::StreamOrder;
      seen[p] = true;
    }
    if (span.dense) continue;
    const u64 steps = span.dim - 1;
    u64 previous = 0;
    for (u64 k = 0; k < steps; ++k) {
      const u64 end = m_ends[span.first_step + k];
      if (end < previous) return Part::Steps;
      previous = end;
    }
    for (u64 i = 0; i < previous; ++i) {
      if (m_targets[span.first_entry + i] >= span.dim) return Part::Targets;
    }
  }
  return std::nullopt;
}

}  // namespace morvane
