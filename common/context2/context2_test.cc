/*
 * Checks that a detached context stays live, with no deadline or error, after its parent is
 * cancelled, while the parent's values can still be read through it.
 */
#include "common/context2/context2.h"

#include <gtest/gtest.h>

namespace context2 {
namespace {

// The address serves as the key, not the value 0.
const int kKey = 0;

TEST(Context2, WithoutCancellation) {
  auto [parent, cancel] = context::WithTimeout(context::WithValue(context::Background(), &kKey, 7),
                                               std::chrono::hours(1));
  context::Context nc = WithoutCancellation(parent);
  // Cancelling after nc is derived shows that the end does not pass down.
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(nc.Done());
  EXPECT_FALSE(nc.Err());
  EXPECT_FALSE(nc.Deadline().has_value());
  ASSERT_NE(nc.ValueAs<int>(&kKey), nullptr);
  EXPECT_EQ(*nc.ValueAs<int>(&kKey), 7);
  EXPECT_FALSE(nc.WaitFor(std::chrono::milliseconds(2)));
  EXPECT_EQ(WithoutCancellation(context::Background()).String(), "no cancel (context.Background)");
  EXPECT_EQ(WithoutCancellation(context::WithValue(context::Background(), &kKey, 1)).String(),
            "no cancel (context.Background.WithValue)");
}

}  // namespace
}  // namespace context2
