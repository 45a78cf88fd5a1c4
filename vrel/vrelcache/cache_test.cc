/*
 * Checks one cache through store, load, create and clear, then its round trip through a context.
 */
#include "vrel/vrelcache/cache.h"

#include <gtest/gtest.h>

namespace vrelcache {
namespace {

TEST(Cache, StoreLoadCreateClear) {
  auto cache = std::make_shared<Cache>();
  // Keys are compared by address, so two ints both holding 0 stay distinct.
  int key1 = 0, key2 = 0;
  EXPECT_FALSE(cache->Load(&key1).has_value());
  cache->Store(&key1, 5);
  EXPECT_EQ(std::any_cast<int>(*cache->Load(&key1)), 5);
  int made = 0;
  auto make = [&] { return std::any(++made); };
  EXPECT_EQ(std::any_cast<int>(cache->LoadOrCreate(&key2, make)), 1);
  // A second run of make would give 2.
  EXPECT_EQ(std::any_cast<int>(cache->LoadOrCreate(&key2, make)), 1);
  EXPECT_EQ(made, 1);
  cache->Clear();
  EXPECT_FALSE(cache->Load(&key1).has_value());

  context::Context ctx = WithContext(context::Background(), cache);
  EXPECT_EQ(FromContext(ctx), cache.get());
  EXPECT_EQ(FromContext(context::Background()), nullptr);
}

}  // namespace
}  // namespace vrelcache
