/*
 * Exercises contexts through their public interface: cancellation, deadlines, values, the text
 * form, callbacks and waits. Cancelling runs the callbacks of derived contexts on the calling
 * thread before it returns, so those tests check results straight after the call. Deadlines in the
 * future end a context from the shared timer thread, so those tests wait with a generous limit.
 * The last two tests bring in threads of their own, joined before the locals they use go away.
 */
#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace context {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  // Ends grandchild too before returning: deriving it registered a callback in child that passes
  // on child's error.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(errs::Is(grandchild.Err(), Canceled()));
  EXPECT_EQ(grandchild.Err().Text(), "context canceled");
  cancel_parent();
  cancel_parent();  // a second call changes nothing
  EXPECT_TRUE(parent.Done());
}

TEST(Context, ChildOfEndedParentIsEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  // The parent is already done, so OnDone runs the linking callback inline and child is ended
  // before WithCancel returns.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(errs::Is(child.Err(), Canceled()));
}

TEST(Context, CancelWithCause) {
  auto [ctx, cancel] = WithCancel(Background());
  errs::Error cause = errs::New("server closed");
  cancel.Cancel(cause);
  // Is compares identity, so another error with the text "server closed" would not match.
  EXPECT_TRUE(errs::Is(ctx.Err(), cause));
}

TEST(Context, DeadlineExpires) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The 5s is only an upper limit; the wait returns true as soon as the timer ends the context,
  // after about 20ms.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(errs::Is(ctx.Err(), DeadlineExceeded()));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");

  // A deadline already passed skips the timer: WithDeadline cancels the node itself, so no wait is
  // needed.
  auto [past, cancel_past] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
}

// The timer thread waits for the earliest deadline; cancelling that context meanwhile removes
// the entry it waits on (a fault only AddressSanitizer shows), and later deadlines still fire.
TEST(Context, CancelWhileTimerWaitsOnIt) {
  for (int i = 0; i < 50; i++) {
    auto [early, cancel_early] = WithTimeout(Background(), 1h);
    std::this_thread::sleep_for(100us);  // the timer thread now waits until the hour is up
    cancel_early();
  }
  // Add must wake the timer thread, which may still be sleeping towards a removed one-hour
  // deadline; otherwise the 10ms would pass unnoticed.
  auto [late, cancel_late] = WithTimeout(Background(), 10ms);
  EXPECT_TRUE(late.WaitFor(5s));
  EXPECT_TRUE(errs::Is(late.Err(), DeadlineExceeded()));
}

TEST(Context, ChildInheritsEarlierDeadline) {
  auto [parent, cancel] = WithTimeout(Background(), 1h);
  auto [child, cancel_child] = WithTimeout(parent, 2h);
  // Two hours is later than the parent's one, so the child copies the parent's time point exactly
  // and gets no timer entry.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [plain, cancel_plain] = WithCancel(parent);
  EXPECT_EQ(plain.Deadline(), parent.Deadline());
}

TEST(Context, Values) {
  // Keys are compared by address, so two keys holding the same 0 stay distinct.
  static const int kKeyA = 0, kKeyB = 0;
  Context a = WithValue(Background(), &kKeyA, std::string("alpha"));
  Context b = WithValue(a, &kKeyB, 42);
  auto [c, cancel] = WithCancel(b);
  ASSERT_NE(c.ValueAs<std::string>(&kKeyA), nullptr);
  EXPECT_EQ(*c.ValueAs<std::string>(&kKeyA), "alpha");
  EXPECT_EQ(*c.ValueAs<int>(&kKeyB), 42);
  EXPECT_EQ(a.Value(&kKeyB), nullptr);
  Context shadow = WithValue(c, &kKeyA, std::string("beta"));
  EXPECT_EQ(*shadow.ValueAs<std::string>(&kKeyA), "beta");
  cancel();
  Context detached = WithoutCancel(c);
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.ValueAs<int>(&kKeyB), 42);
}

TEST(Context, String) {
  static const int kKey = 0;
  Context bg = Background();
  auto [c, cancel] = WithCancel(bg);
  Context v = WithValue(c, &kKey, std::string("secret"));
  struct Case {
    Context ctx;
    std::string want;
  } cases[] = {
      {bg, "context.Background"},
      {c, "context.Background.WithCancel"},
      {v, "context.Background.WithCancel.WithValue"},
      {WithoutCancel(bg), "no cancel (context.Background)"},
      {WithoutCancel(v), "no cancel (context.Background.WithCancel.WithValue)"},
      {WithCancel(WithoutCancel(v)).first, "no cancel (context.Background.WithCancel.WithValue).WithCancel"},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.ctx.String(), tc.want);
  // Cancelling changes nothing in the text.
  cancel();
  EXPECT_EQ(WithoutCancel(v).String(), "no cancel (context.Background.WithCancel.WithValue)");

  auto [d, dcancel] = WithTimeout(bg, std::chrono::hours(1));
  std::string text = d.String();
  EXPECT_EQ(text.rfind("context.Background.WithDeadline([", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 3), "s])") << text;
  double left = std::stod(text.substr(std::string("context.Background.WithDeadline([").size()));
  EXPECT_GT(left, 3500);
  // The bound is inclusive because six significant digits can round 3599.999 up to 3600.
  EXPECT_LE(left, 3600);
  dcancel();
}

TEST(Context, OnDoneRunsOnceAndStops) {
  auto [ctx, cancel] = WithCancel(Background());
  int ran = 0, stopped = 0;
  // The registration must be kept in a variable: destroying it removes the callback.
  Registration keep = ctx.OnDone([&] { ran++; });
  {
    Registration gone = ctx.OnDone([&] { stopped++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped, 0);
  int late = 0;
  Registration after = ctx.OnDone([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

// Cancelling, deriving and unregistering concurrently must be race-free (run under TSan).
TEST(Context, ConcurrentStress) {
  auto [root, cancel_root] = WithCancel(Background());
  std::atomic<int> fired{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, root = root] {
      for (int j = 0; j < 200; j++) {
        auto [child, cancel] = WithTimeout(root, std::chrono::microseconds(j % 7));
        // The callback may run on this worker, the timer thread or the thread cancelling root,
        // hence the atomic counter.
        Registration r = child.OnDone([&] { fired++; });
        if (j % 3 == 0) cancel();
        if (j % 2 == 0) r.Stop();
      }
    });
  }
  // Races with the workers on purpose, so how many callbacks fire depends on timing and fired is
  // not checked.
  cancel_root();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(root.Done());
}

}  // namespace
}  // namespace context
