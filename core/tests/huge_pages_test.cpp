#include "huge_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace morvane {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnMappings = false;
#else
constexpr bool kOwnMappings = true;
#endif

// Both sides of the switch to mappings of their own, and sizes that are not whole pages:
// the trimming of the padded mapping must leave every requested byte usable and free the
// same length it mapped.
TEST(HugePagesTest, AllocationsHoldEveryByteOnBothSidesOfTheSwitch) {
  const std::size_t sizes[] = {
      1, 4096, kHugePageMin - 1, kHugePageMin, kHugePageMin + 1, (std::size_t{5} << 20) + 12345};
  for (const std::size_t bytes : sizes) {
    SCOPED_TRACE(bytes);
    for (int round = 0; round < 3; ++round) {
      auto* p = static_cast<unsigned char*>(huge_allocate(bytes));
      ASSERT_NE(p, nullptr);
      if (kOwnMappings && bytes >= kHugePageMin) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (std::uintptr_t{2} << 20), 0u);
      }
      std::memset(p, 0xA5, bytes);
      EXPECT_EQ(p[0], 0xA5);
      EXPECT_EQ(p[bytes - 1], 0xA5);
      huge_deallocate(p, bytes);
    }
  }
}

TEST(HugePagesTest, ImpossibleSizesThrowInsteadOfWrapping) {
  EXPECT_THROW(huge_allocate(SIZE_MAX - 1), std::bad_alloc);
  HugePageAllocator<double> doubles;
  EXPECT_THROW((void)doubles.allocate(SIZE_MAX / 4), std::bad_array_new_length);
}

TEST(HugePagesTest, VectorsGrowAndKeepTheirValues) {
  HugeVector<std::uint64_t> v;
  const std::uint64_t n = (kHugePageMin / sizeof(std::uint64_t)) * 3;
  for (std::uint64_t i = 0; i < n; ++i)
    v.push_back(i * 2654435761u);
  for (std::uint64_t i = 0; i < n; i += 4099)
    ASSERT_EQ(v[i], i * 2654435761u);
  HugeVector<std::uint64_t> moved = std::move(v);
  EXPECT_EQ(moved.back(), (n - 1) * 2654435761u);
}

}  // namespace
}  // namespace morvane
