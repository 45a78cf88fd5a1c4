/*
 * Runs sleeps, timers and tickers on the system clock, and sleeps on a hand-driven backend that
 * reaches the code through a context. Waits that must end by cancellation use a one-hour sleep, so
 * a missed wake-up cannot pass for a timer that fired.
 */
#include "common/time2/time2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace time2 {
namespace {

using namespace std::chrono_literals;

// A backend whose timers fire only when the test says so.
class ManualBackend : public Backend {
 public:
  class ManualTimer : public Timer {
   public:
    explicit ManualTimer(ManualBackend* b) : b_(b) {}
    // Polls every millisecond. The flag is checked before the context, so a timer set to fire
    // returns true even when the context has already ended.
    bool Wait(const context::Context& ctx) override {
      while (!b_->fire_.load()) {
        if (ctx.WaitFor(1ms)) return false;
      }
      return true;
    }
    bool Reset(Duration) override { return true; }
    bool Stop() override {
      // Counted in the backend because Sleep destroys its timer before the test can look at it.
      b_->stops_++;
      return true;
    }

   private:
    // Not owned; the backend must outlive the timers it hands out.
    ManualBackend* b_;
  };

  std::unique_ptr<Ticker> NewTicker(Duration) override { return nullptr; }
  std::unique_ptr<Timer> NewTimer(Duration d) override {
    last_ = d;
    return std::make_unique<ManualTimer>(this);
  }
  timeutil::Time Now() override { return timeutil::Time::Unix(1000, 0); }
  Duration Since(timeutil::Time t) override { return Now().Sub(t); }

  std::atomic<bool> fire_{false};
  std::atomic<int> stops_{0};
  Duration last_{0};
};

TEST(Time2, SleepOnSystemClock) {
  EXPECT_TRUE(Sleep(context::Background(), 5ms));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Sleep(ctx, std::chrono::hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Time2, SleepEndsWhenContextEnds) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // The delay usually lets Sleep start waiting first, so this exercises the wake-up of a blocked
  // wait rather than the check on entry.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  EXPECT_FALSE(Sleep(ctx, std::chrono::hours(1)));
  t.join();
}

TEST(Time2, ClockInContextIsUsed) {
  auto backend = std::make_shared<ManualBackend>();
  context::Context ctx = WithClock(context::Background(), Clock(backend));
  EXPECT_EQ(ClockFromContext(ctx).Now().Unix(), 1000);
  EXPECT_EQ(ClockFromContext(context::Background()).Now().Unix() > 1600000000, true);

  backend->fire_ = true;
  EXPECT_TRUE(Sleep(ctx, std::chrono::hours(5)));  // the manual timer fires, not the hours
  EXPECT_EQ(backend->last_, std::chrono::hours(5));
  EXPECT_EQ(backend->stops_.load(), 1);  // stopped on the way out

  backend->fire_ = false;
  auto [cctx, cancel] = context::WithCancel(ctx);
  cancel();
  // The derived context still carries the manual clock, and the rising stop count shows that the
  // timer is also stopped when the sleep is cut short.
  EXPECT_FALSE(Sleep(cctx, 1ms));
  EXPECT_EQ(backend->stops_.load(), 2);
}

TEST(Time2, TimerStopAndReset) {
  Clock clock;
  auto timer = clock.NewTimer(std::chrono::hours(1));
  EXPECT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Stop());
  // A stopped timer never fires; only the context ends the wait.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 10ms);
  EXPECT_FALSE(timer->Wait(ctx));
  // False reports that the timer was not running, yet the call rearms it, so the next wait
  // succeeds.
  EXPECT_FALSE(timer->Reset(1ms));
  EXPECT_TRUE(timer->Wait(context::Background()));
  // Fired once; Stop after firing reports it was not running.
  EXPECT_FALSE(timer->Stop());
}

TEST(Time2, Ticker) {
  Clock clock;
  auto ticker = clock.NewTicker(1ms);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(ticker->Wait(context::Background()));
  ticker->Stop();
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 10ms);
  EXPECT_FALSE(ticker->Wait(ctx));
  // Reset also restarts a stopped ticker.
  ticker->Reset(1ms);
  EXPECT_TRUE(ticker->Wait(context::Background()));
  auto zero = clock.NewTicker(Duration(0));  // no crash on a non-positive period
  EXPECT_TRUE(zero->Wait(context::Background()));
}

}  // namespace
}  // namespace time2
