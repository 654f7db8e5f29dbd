// The pieces of Factorization's byte image: the header and its checksum, the writer and the
// reader of values and arrays, and the writers of the sections, which the image's own code
// (factor_format.cpp, partitioned_format.cpp) composes and tests compose into forged images
// that pass the checksum and still break a factor.
//
//   header:  magic "morvane\x01" | u32 version | u32 byte-order mark 0x01020304 |
//            u64 total length | u64 checksum of every other byte of the image
//   prefix:  u64 kind (0 ordinary, 1 partitioned) | u64 precision (0 double, 1 single) |
//            u64 edges known (0, 1) | u64 edges (0 when not known) | u32[] ordering (empty: none)
//   ordinary factor (write_streamed):
//            u64 n | u64 matrix_dim | u64 permuted | arrays: blocks (dim, singular, dense as
//            three u64), working_of, stream_of, scales, ends, targets, fractions, lowers,
//            fallbacks (kind, value, failure as three u64)
//   scales and fractions are f64 arrays, f32 ones in a single-precision image; targets are u32
//   however the factor holds them. Version 2 had no precision field (its images are double).
//   partitioned factor: one level after another (write_level), each followed by its
//            interface's kind; the last level's interface, an ordinary factor, closes it
//
// Numbers are stored as the machine holds them (the byte-order mark tells a reader of the
// other order); an array is its element count (u64) and its raw elements.
#pragma once

#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "morvane/morvane.hpp"

namespace morvane::detail {

inline constexpr unsigned char kFormatMagic[8] = {'m', 'o', 'r', 'v', 'a', 'n', 'e', 0x01};
inline constexpr u32 kFormatVersion = 3;
// The oldest version this build reads: version 2, whose images are of double precision.
inline constexpr u32 kOldestFormatVersion = 2;
inline constexpr u32 kFormatByteOrder = 0x01020304;
// Bytes of the header, and the offset of the checksum inside it (the header's last field).
inline constexpr u64 kFormatHeaderBytes = 32;
inline constexpr u64 kFormatChecksumAt = 24;
inline constexpr u64 kFormatLengthAt = 16;

enum class ImageKind : u64 { Streamed = 0, Partitioned = 1 };

// The checksum of an image of at least kFormatHeaderBytes bytes: every byte but the checksum
// field's own, the header's included, so that no byte of an image changes unnoticed.
u64 format_checksum(std::span<const unsigned char> image);

class ImageWriter {
 public:
  template <class T>
  void value(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    m_bytes.insert(m_bytes.end(), p, p + sizeof(T));
  }
  template <class T>
  void array(std::span<const T> v) {
    static_assert(std::is_trivially_copyable_v<T>);
    value<u64>(v.size());
    if (v.empty()) return;
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    m_bytes.insert(m_bytes.end(), p, p + v.size() * sizeof(T));
  }
  template <class T>
  void array(const std::vector<T>& v) {
    array(std::span<const T>(v));
  }
  std::vector<unsigned char>& bytes() { return m_bytes; }

 private:
  std::vector<unsigned char> m_bytes;
};

// Reads values and arrays in order; every read is bounds-checked, and a failed one leaves the
// reader failed (later reads yield zeros and empty arrays), so the caller checks once at the
// end of a group of reads. An array never takes more memory than the bytes it was read from.
class ImageReader {
 public:
  explicit ImageReader(std::span<const unsigned char> bytes) : m_bytes(bytes) {}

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
    if (m_failed || count > remaining() / sizeof(T)) {
      m_failed = true;
      v.clear();
      return;
    }
    v.resize(count);
    if (count != 0) std::memcpy(v.data(), m_bytes.data() + m_at, count * sizeof(T));
    m_at += count * sizeof(T);
  }
  bool failed() const { return m_failed; }
  bool at_end() const { return m_at == m_bytes.size(); }
  u64 remaining() const { return m_bytes.size() - m_at; }

 private:
  bool take(u64 size) {
    if (m_failed || size > remaining()) {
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

// The sections, in the order an image holds them. write_header leaves the length and the
// checksum zero; seal_image fills them in once everything is written.
void write_header(ImageWriter& out);
void write_prefix(ImageWriter& out, ImageKind kind, Precision precision, std::optional<u64> matrix_edges,
                  std::span<const u32> ordering);
void write_streamed(ImageWriter& out, const StreamedFactor& factor);
// One level of a partitioned factor as its arrays, then the kind of its interface factor
// (Partitioned: the next level follows; Streamed: the interface's ordinary factor does).
struct LevelView {
  u64 matrix_dim = 0;
  Precision precision = Precision::Double;
  std::span<const PartitionedFactor::Part> parts;
  std::span<const u32> interface_rows;
  std::span<const u32> singular_rows;
  std::span<const u64> singular_ends;
  ImageKind interface = ImageKind::Streamed;
};
LevelView level_of(const PartitionedFactor& factor);
void write_level(ImageWriter& out, const LevelView& level);
std::vector<unsigned char> seal_image(ImageWriter&& out);

// The readers of the factor sections: what they read passes every check the application
// relies on, or the error says which failed. read_streamed reads one ordinary factor;
// read_partitioned the levels and the innermost interface factor.
// precision: the image's, which tells the type of the scales and fractions.
std::expected<StreamedFactor, FormatError> read_streamed(ImageReader& in, Precision precision);
std::expected<PartitionedFactor, FormatError> read_partitioned(ImageReader& in, Precision precision);

}  // namespace morvane::detail
