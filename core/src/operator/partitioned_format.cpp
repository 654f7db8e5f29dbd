// The partitioned factor's section of the byte image: its levels, outermost first, each
//
//   u64 matrix_dim | u64 parts | per part: u64 steps, arrays rows, slots, scales, ends,
//   targets (u32), fractions (f64, or f32 in a single-precision image) | arrays
//   interface_rows, singular_rows, singular_ends |
//   u64 the interface's kind (1: the next level follows, 0: its ordinary factor does)
//
// and the innermost interface's ordinary factor. Reading checks every level before any
// factor is made of it: besides the indices that the PartitionedFactor constructor checks
// (and would throw InternalError for), what the application needs to be a function of its
// input: every row of the output written exactly once (by a part's backward pass or as an
// interface row; a row written by none keeps whatever the caller's buffer held, one written
// by two parts is a race between threads), slots that are distinct, singular components that
// do not overlap (their means are removed in parallel chunks), and every step sending to
// positions after its own. The levels are read in a loop, never by recursion, and at most
// kMaxImageLevels of them.
#include <optional>

#include "operator/factor_format.hpp"
#include "support/check.hpp"

namespace morvane::detail {
namespace {

using Part = PartitionedFactor::Part;
using format_error::Inconsistent;

// The fewest bytes a part takes in an image: its step count and six array lengths.
constexpr u64 kPartBytes = 7 * sizeof(u64);

struct Level {
  u64 matrix_dim = 0;
  std::vector<Part> parts;
  std::vector<u32> interface_rows;
  std::vector<u32> singular_rows;
  std::vector<u64> singular_ends;
};

// One part's counts, entry ranges, targets and slots; m interface rows.
std::optional<format_error::Part> check_part(const Part& part, u64 m, Precision precision) {
  using enum format_error::Part;
  const bool single = precision == Precision::Single;
  const u64 scales = single ? part.single_scales.size() : part.scales.size();
  const u64 fractions = single ? part.single_fractions.size() : part.fractions.size();
  if (part.steps > part.rows.size() || scales != part.steps || part.ends.size() != part.steps ||
      part.targets.size() != fractions) {
    return PartSteps;
  }
  const u64 positions = part.positions();
  u64 start = 0;
  for (u64 s = 0; s < part.steps; ++s) {
    const u64 end = part.ends[s];
    if (end < start || end > part.targets.size()) return PartSteps;
    // Step s eliminates position s and sends to positions not yet eliminated.
    for (u64 i = start; i < end; ++i) {
      if (part.targets[i] <= s || part.targets[i] >= positions) return PartTargets;
    }
    start = end;
  }
  if (start != part.targets.size()) return PartSteps;
  for (u64 q = 0; q < part.slots.size(); ++q) {
    if (part.slots[q] >= m || (q > 0 && part.slots[q] <= part.slots[q - 1])) return PartSlots;
  }
  return std::nullopt;
}

// Everything of one level the application relies on, but the interface factor's dimension.
std::optional<format_error::Part> check_level(const Level& level, Precision precision) {
  using enum format_error::Part;
  const u64 n = level.matrix_dim;
  const u64 m = level.interface_rows.size();
  if (n > UINT32_MAX) return Counts;
  // The parts' rows and the interface rows number the matrix's rows exactly when each is
  // written once; counted first, this also bounds n, and the marks below, by the image.
  u64 written = m;
  for (const Part& part : level.parts)
    written += part.rows.size();
  if (written < n) return RowsUnwritten;
  if (written > n) return RowsWrittenTwice;

  for (u64 i = 0; i < m; ++i) {
    const u32 row = level.interface_rows[i];
    if (row >= n || (i > 0 && row <= level.interface_rows[i - 1])) return InterfaceRows;
  }
  for (const Part& part : level.parts) {
    if (const auto broken = check_part(part, m, precision)) return broken;
    for (const u32 row : part.rows) {
      if (row >= n) return PartRows;
    }
  }

  constexpr unsigned char kWritten = 1;
  constexpr unsigned char kSingular = 2;
  std::vector<unsigned char> marks(n, 0);
  for (const u32 row : level.interface_rows)
    marks[row] = kWritten;
  for (const Part& part : level.parts) {
    for (const u32 row : part.rows) {
      if (marks[row] != 0) return RowsWrittenTwice;
      marks[row] = kWritten;
    }
  }

  const std::span<const u32> rows = level.singular_rows;
  u64 start = 0;
  for (const u64 end : level.singular_ends) {
    if (end <= start || end > rows.size()) return SingularComponents;
    for (u64 i = start; i < end; ++i) {
      const u32 row = rows[i];
      if (row >= n || (i > start && row <= rows[i - 1]) || (marks[row] & kSingular) != 0) {
        return SingularComponents;
      }
      marks[row] |= kSingular;
    }
    start = end;
  }
  if (start != rows.size()) return SingularComponents;
  return std::nullopt;
}

// Reads one level's arrays; false when the bytes ran out.
bool read_level(ImageReader& in, Level& level, Precision precision) {
  const bool single = precision == Precision::Single;
  level.matrix_dim = in.value<u64>();
  const u64 parts = in.value<u64>();
  if (in.failed() || parts > in.remaining() / kPartBytes) return false;
  level.parts.resize(parts);
  for (Part& part : level.parts) {
    part.steps = in.value<u64>();
    in.array(part.rows);
    in.array(part.slots);
    if (single) {
      in.array(part.single_scales);
    } else {
      in.array(part.scales);
    }
    in.array(part.ends);
    in.array(part.targets);
    if (single) {
      in.array(part.single_fractions);
    } else {
      in.array(part.fractions);
    }
    if (in.failed()) return false;
  }
  in.array(level.interface_rows);
  in.array(level.singular_rows);
  in.array(level.singular_ends);
  return !in.failed();
}

}  // namespace

LevelView level_of(const PartitionedFactor& factor) {
  return LevelView{factor.matrix_dim(),
                   factor.precision(),
                   factor.parts(),
                   factor.interface_rows(),
                   factor.singular_rows(),
                   factor.singular_ends(),
                   factor.interface_parts() != nullptr ? ImageKind::Partitioned : ImageKind::Streamed};
}

void write_level(ImageWriter& out, const LevelView& level) {
  out.value<u64>(level.matrix_dim);
  out.value<u64>(level.parts.size());
  const bool single = level.precision == Precision::Single;
  std::vector<u32> wide;
  for (const Part& part : level.parts) {
    out.value<u64>(part.steps);
    out.array(part.rows);
    out.array(part.slots);
    if (single) {
      out.array(part.single_scales);
    } else {
      out.array(part.scales);
    }
    out.array(part.ends);
    if (part.narrow_targets.empty()) {
      out.array(part.targets);
    } else {
      wide.assign(part.narrow_targets.begin(), part.narrow_targets.end());
      out.array(wide);
    }
    if (single) {
      out.array(part.single_fractions);
    } else {
      out.array(part.fractions);
    }
  }
  out.array(level.interface_rows);
  out.array(level.singular_rows);
  out.array(level.singular_ends);
  out.value(static_cast<u64>(level.interface));
}

std::expected<PartitionedFactor, FormatError> read_partitioned(ImageReader& in, Precision precision) {
  using enum format_error::Part;
  std::vector<Level> levels;
  for (;;) {
    Level& level = levels.emplace_back();
    if (!read_level(in, level, precision)) return std::unexpected(Inconsistent{Counts});
    const u64 interface = in.value<u64>();
    if (in.failed()) return std::unexpected(Inconsistent{Counts});
    if (const auto broken = check_level(level, precision)) return std::unexpected(Inconsistent{*broken});
    if (interface == static_cast<u64>(ImageKind::Streamed)) break;
    if (interface != static_cast<u64>(ImageKind::Partitioned)) return std::unexpected(Inconsistent{Kind});
    if (levels.size() == kMaxImageLevels) return std::unexpected(Inconsistent{Nesting});
  }
  auto whole = read_streamed(in, precision);
  if (!whole) return std::unexpected(whole.error());

  // From the innermost level out, each the interface of the one before it.
  InterfaceFactor interface{std::move(*whole), nullptr};
  for (u64 l = levels.size(); l-- > 1;) {
    Level& level = levels[l];
    if (interface.matrix_dim() != level.interface_rows.size()) {
      return std::unexpected(Inconsistent{InterfaceDimension});
    }
    interface = InterfaceFactor{{},
                                std::make_shared<const PartitionedFactor>(
                                    level.matrix_dim, std::move(level.parts), std::move(level.interface_rows),
                                    std::move(interface), std::move(level.singular_rows),
                                    std::move(level.singular_ends), precision)};
  }
  Level& outer = levels.front();
  if (interface.matrix_dim() != outer.interface_rows.size()) {
    return std::unexpected(Inconsistent{InterfaceDimension});
  }
  return PartitionedFactor(outer.matrix_dim, std::move(outer.parts), std::move(outer.interface_rows),
                           std::move(interface), std::move(outer.singular_rows),
                           std::move(outer.singular_ends), precision);
}

}  // namespace morvane::detail
