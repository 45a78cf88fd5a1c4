/*
 * Checks the page size and the fixed answers of the mapping calls.
 */
#include "hashstore/platform/platform.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Platform, PageSizeAndNoMapping) {
  EXPECT_GT(PageSize(), 0);
  // For a positive n, n & (n - 1) is 0 only for a power of two.
  EXPECT_EQ(PageSize() & (PageSize() - 1), 0);
  auto m = Mmap(0, 4096);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "platform: not implemented");
  EXPECT_EQ(Munmap({}).Text(), "platform: not implemented");
  EXPECT_FALSE(AdviseRandom({}));
}

}  // namespace
}  // namespace platform
