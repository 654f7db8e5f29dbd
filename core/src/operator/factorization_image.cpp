// Placeholder image of a Factorization until the checked image of every kind lands: the
// ordinary factor only.
#include <cstring>

#include "morvane/morvane.hpp"

namespace morvane {

// Appends a trailer after the streamed factor's own bytes, in native byte order: u64 edge count
// (UINT64_MAX when absent), the ordering's u32 entries, then their u64 count, so a reader can
// parse it from the end.
std::vector<unsigned char> Factorization::serialize() const {
  const StreamedFactor* s = streamed();
  if (s == nullptr) return {};
  std::vector<unsigned char> bytes = s->serialize();
  const u64 edges = m_matrix_edges.value_or(UINT64_MAX);
  const auto* p = reinterpret_cast<const unsigned char*>(&edges);
  bytes.insert(bytes.end(), p, p + 8);
  for (const u32 row : m_ordering) {
    const auto* q = reinterpret_cast<const unsigned char*>(&row);
    bytes.insert(bytes.end(), q, q + 4);
  }
  const u64 count = m_ordering.size();
  const auto* c = reinterpret_cast<const unsigned char*>(&count);
  bytes.insert(bytes.end(), c, c + 8);
  return bytes;
}

std::expected<Factorization, FormatError> Factorization::deserialize(std::span<const unsigned char> bytes) {
  // 16 bytes is the two u64 fields of the trailer, even with an empty ordering.
  if (bytes.size() < 16) return std::unexpected(format_error::NotAFactor{});
  u64 count = 0;
  std::memcpy(&count, bytes.data() + bytes.size() - 8, 8);
  // Bounding count by the bytes left keeps 4 * count from overflowing below.
  if (count > (bytes.size() - 16) / 4) return std::unexpected(format_error::NotAFactor{});
  // Example: 100 bytes, count 3 gives image 72, edges at 72..80, ordering at 80..92, count at
  // 92..100.
  const u64 image = bytes.size() - 16 - 4 * count;
  std::vector<u32> ordering(count);
  if (count) std::memcpy(ordering.data(), bytes.data() + image + 8, 4 * count);
  u64 edges = 0;
  std::memcpy(&edges, bytes.data() + image, 8);
  auto s = StreamedFactor::deserialize(bytes.subspan(0, image));
  if (!s) return std::unexpected(s.error());
  // An empty ordering is accepted; otherwise it needs one entry per matrix row.
  if (!ordering.empty() && ordering.size() != s->matrix_dim()) return std::unexpected(format_error::NotAFactor{});
  return Factorization(std::move(*s), edges == UINT64_MAX ? std::nullopt : std::optional<u64>(edges),
                       std::move(ordering));
}

}  // namespace morvane
