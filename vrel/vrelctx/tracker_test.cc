/*
 * Checks that threads started through Run see cancellation of the tracker's own context or of its
 * parent, and that Wait returns only after their functions have run.
 */
#include "vrel/vrelctx/tracker.h"

#include <atomic>

#include <gtest/gtest.h>

namespace vrelctx {
namespace {

TEST(Tracker, CancelEndsThreadsAndWaitJoinsThem) {
  Tracker t(context::Background());
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(t.Run([&](const context::Context& ctx) {
      ctx.Wait();
      ++ended;
    }));
  }
  ASSERT_FALSE(t.Run([&](const context::Context&) { ++ended; }));  // returns at once
  t.Cancel();
  t.Wait();
  // Four threads blocked in ctx.Wait plus the one that returned at once make 5.
  EXPECT_EQ(ended, 5);
  EXPECT_TRUE(t.Context().Done());
}

TEST(Tracker, ParentCancelReachesThreads) {
  auto [parent, cancel] = context::WithCancel(context::Background());
  Tracker t(parent);
  std::atomic<bool> saw{false};
  ASSERT_FALSE(t.Run([&](const context::Context& ctx) {
    ctx.Wait();
    saw = true;
  }));
  cancel();
  t.Wait();
  EXPECT_TRUE(saw);
}

}  // namespace
}  // namespace vrelctx
