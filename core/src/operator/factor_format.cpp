// Factorization's byte image (the layout is in factor_format.hpp): the header and its
// checksum, the prefix every kind shares, the ordinary factor's section, and the image as a
// whole; the partitioned factor's levels are in partitioned_format.cpp.
//
// Reading trusts nothing: the length is checked before anything else is read, the checksum
// before any value is believed, every array's length against the bytes left before it is
// allocated, and the invariants the application relies on before the factor is returned, so
// damaged bytes give a FormatError and never an access outside the arrays.
#include "operator/factor_format.hpp"

#include <bit>
#include <cstring>
#include <variant>

#include "support/check.hpp"

namespace morvane::detail {

// Four FNV-1a lanes over the 64-bit words after the header (a fifth for the trailing bytes),
// folded in order, then the header's words before the checksum and the length: fast enough
// to check a few hundred MB in a fraction of a second, and any changed word changes it.
u64 format_checksum(std::span<const unsigned char> image) {
  if (image.size() < kFormatHeaderBytes) internal_error("an image holds at least its header");
  const unsigned char* const data = image.data() + kFormatHeaderBytes;
  const u64 size = image.size() - kFormatHeaderBytes;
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
  for (u64 at = 0; at < kFormatChecksumAt; at += 8) {
    u64 word = 0;
    std::memcpy(&word, image.data() + at, 8);
    h = (h ^ word) * kPrime;
  }
  return h ^ image.size();
}

void write_header(ImageWriter& out) {
  for (const unsigned char c : kFormatMagic)
    out.value(c);
  out.value(kFormatVersion);
  out.value(kFormatByteOrder);
  out.value<u64>(0);  // total length
  out.value<u64>(0);  // checksum
}

void write_prefix(ImageWriter& out, ImageKind kind, Precision precision, std::optional<u64> matrix_edges,
                  std::span<const u32> ordering) {
  out.value(static_cast<u64>(kind));
  out.value(static_cast<u64>(precision));
  out.value<u64>(matrix_edges ? 1 : 0);
  out.value<u64>(matrix_edges.value_or(0));
  out.array(ordering);
}

std::vector<unsigned char> seal_image(ImageWriter&& out) {
  std::vector<unsigned char>& bytes = out.bytes();
  if (bytes.size() < kFormatHeaderBytes) internal_error("an image holds at least its header");
  const u64 total = bytes.size();
  std::memcpy(bytes.data() + kFormatLengthAt, &total, 8);
  const u64 sum = format_checksum(bytes);
  std::memcpy(bytes.data() + kFormatChecksumAt, &sum, 8);
  return std::move(bytes);
}

}  // namespace morvane::detail

namespace morvane {

using namespace detail;

namespace {

u64 packed_values(u64 dim) {
  return dim * (dim - 1) / 2;
}

}  // namespace

// The ordinary factor's section, with access to its arrays.
struct StreamedFactorImage {
  static void write(ImageWriter& out, const StreamedFactor& f);
  static std::expected<StreamedFactor, FormatError> read(ImageReader& in, Precision precision);
};

void StreamedFactorImage::write(ImageWriter& out, const StreamedFactor& f) {
  out.value<u64>(f.m_n);
  out.value<u64>(f.m_matrix_dim);
  out.value<u64>(f.m_permuted ? 1 : 0);
  std::vector<u64> blocks;
  blocks.reserve(3 * f.m_blocks.size());
  for (const StreamedFactor::BlockSpan& span : f.m_blocks) {
    blocks.push_back(span.dim);
    blocks.push_back(span.singular ? 1 : 0);
    blocks.push_back(span.dense ? 1 : 0);
  }
  out.array(blocks);
  out.array(f.m_working_of);
  out.array(f.m_stream_of);
  const bool single = f.m_precision == Precision::Single;
  if (single) {
    out.array(f.m_single_scales);
  } else {
    out.array(f.m_scales);
  }
  out.array(f.m_ends);
  out.array(f.m_targets);
  if (single) {
    out.array(f.m_single_fractions);
  } else {
    out.array(f.m_fractions);
  }
  out.array(f.m_lowers);
  std::vector<u64> fallbacks;
  for (const FallbackRecord& record : f.m_fallbacks) {
    if (const auto* pivot = std::get_if<fallback::InvalidPivot>(&record)) {
      fallbacks.insert(fallbacks.end(),
                       {0, pivot->pivot.vertex, static_cast<u64>(pivot->pivot.failure)});
    } else {
      fallbacks.insert(fallbacks.end(), {1, std::get<fallback::WillNotFit>(record).dim, 0});
    }
  }
  out.array(fallbacks);
}

std::expected<StreamedFactor, FormatError> StreamedFactorImage::read(ImageReader& in, Precision precision) {
  using namespace format_error;
  StreamedFactor f;
  const bool single = precision == Precision::Single;
  f.m_precision = precision;
  f.m_n = in.value<u64>();
  f.m_matrix_dim = in.value<u64>();
  const u64 permuted = in.value<u64>();
  std::vector<u64> blocks;
  std::vector<u64> fallbacks;
  in.array(blocks);
  in.array(f.m_working_of);
  in.array(f.m_stream_of);
  if (single) {
    in.array(f.m_single_scales);
  } else {
    in.array(f.m_scales);
  }
  in.array(f.m_ends);
  in.array(f.m_targets);
  if (single) {
    in.array(f.m_single_fractions);
  } else {
    in.array(f.m_fractions);
  }
  in.array(f.m_lowers);
  in.array(fallbacks);
  if (in.failed() || permuted > 1 || blocks.size() % 3 != 0 || fallbacks.size() % 3 != 0) {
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
    StreamedFactor::BlockSpan span{offset, dim, step, entry, lower, blocks[i + 1] == 1, dense};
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
  const u64 scales = single ? f.m_single_scales.size() : f.m_scales.size();
  const u64 fractions = single ? f.m_single_fractions.size() : f.m_fractions.size();
  if (offset != f.m_n || step != scales || step != f.m_ends.size() || entry != f.m_targets.size() ||
      entry != fractions || lower != f.m_lowers.size()) {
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

namespace detail {

void write_streamed(ImageWriter& out, const StreamedFactor& factor) {
  StreamedFactorImage::write(out, factor);
}

std::expected<StreamedFactor, FormatError> read_streamed(ImageReader& in, Precision precision) {
  return StreamedFactorImage::read(in, precision);
}

}  // namespace detail

std::vector<unsigned char> Factorization::serialize() const {
  ImageWriter out;
  // The arrays' bytes and a little for the counts: one allocation instead of a doubling per
  // array.
  out.bytes().reserve(byte_size() + 64 * (part_count() + levels()) + 1024);
  write_header(out);
  if (const StreamedFactor* s = streamed()) {
    write_prefix(out, ImageKind::Streamed, precision(), m_matrix_edges, m_ordering);
    write_streamed(out, *s);
  } else {
    const PartitionedFactor* level = partitioned();
    if (level->levels() > kMaxImageLevels) internal_error("partitioned interfaces nested too deep for an image");
    write_prefix(out, ImageKind::Partitioned, precision(), m_matrix_edges, m_ordering);
    for (;;) {
      write_level(out, level_of(*level));
      if (level->interface_parts() == nullptr) break;
      level = level->interface_parts();
    }
    write_streamed(out, level->interface_factor());
  }
  return seal_image(std::move(out));
}

std::expected<Factorization, FormatError> Factorization::deserialize(std::span<const unsigned char> bytes) {
  using namespace format_error;
  if (bytes.size() < kFormatHeaderBytes || std::memcmp(bytes.data(), kFormatMagic, sizeof(kFormatMagic)) != 0) {
    return std::unexpected(NotAFactor{});
  }
  ImageReader header(bytes.subspan(sizeof(kFormatMagic)));
  const u32 version = header.value<u32>();
  const u32 order = header.value<u32>();
  const u64 total = header.value<u64>();
  const u64 sum = header.value<u64>();
  // The mark is read before anything else that depends on the order, the version included.
  if (order == std::byteswap(kFormatByteOrder)) return std::unexpected(OtherByteOrder{});
  if (version < kOldestFormatVersion || version > kFormatVersion) {
    return std::unexpected(UnsupportedVersion{version});
  }
  if (total != bytes.size()) return std::unexpected(WrongLength{total, bytes.size()});
  if (format_checksum(bytes) != sum) return std::unexpected(ChecksumMismatch{});
  // Damage to the mark fails the checksum; only a forged image reaches this.
  if (order != kFormatByteOrder) return std::unexpected(NotAFactor{});

  ImageReader in(bytes.subspan(kFormatHeaderBytes));
  const u64 kind = in.value<u64>();
  const u64 precision = version >= 3 ? in.value<u64>() : static_cast<u64>(Precision::Double);
  const u64 edges_known = in.value<u64>();
  const u64 edges = in.value<u64>();
  std::vector<u32> ordering;
  in.array(ordering);
  if (in.failed()) return std::unexpected(Inconsistent{Part::Counts});
  if (edges_known > 1 || (edges_known == 0 && edges != 0)) {
    return std::unexpected(Inconsistent{Part::MatrixEdges});
  }
  if (precision > static_cast<u64>(Precision::Single)) return std::unexpected(Inconsistent{Part::ValuePrecision});
  const auto values = static_cast<Precision>(precision);

  std::variant<StreamedFactor, PartitionedFactor> factor;
  if (kind == static_cast<u64>(ImageKind::Streamed)) {
    auto read = read_streamed(in, values);
    if (!read) return std::unexpected(read.error());
    factor = std::move(*read);
  } else if (kind == static_cast<u64>(ImageKind::Partitioned)) {
    auto read = read_partitioned(in, values);
    if (!read) return std::unexpected(read.error());
    factor = std::move(*read);
  } else {
    return std::unexpected(Inconsistent{Part::Kind});
  }
  if (!in.at_end()) return std::unexpected(Inconsistent{Part::Counts});

  // Both sections bound N by 2^32 - 1, so the count of pairs fits.
  const u64 N = std::visit([](const auto& f) { return f.matrix_dim(); }, factor);
  if (edges_known == 1 && edges > (N < 2 ? 0 : N * (N - 1) / 2)) {
    return std::unexpected(Inconsistent{Part::MatrixEdges});
  }
  if (!ordering.empty()) {
    if (ordering.size() != N) return std::unexpected(Inconsistent{Part::Ordering});
    std::vector<bool> seen(N, false);
    for (const u32 row : ordering) {
      if (row >= N || seen[row]) return std::unexpected(Inconsistent{Part::Ordering});
      seen[row] = true;
    }
  }
  // Through the constructor, which derives what the factorization keeps beside the image (and
  // whose checks of the ordering cannot fail after those above).
  const std::optional<u64> matrix_edges = edges_known == 1 ? std::optional<u64>(edges) : std::nullopt;
  return std::visit(
      [&](auto& f) { return Factorization(std::move(f), matrix_edges, std::move(ordering)); }, factor);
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
