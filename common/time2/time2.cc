#include "common/time2/time2.h"

#include <condition_variable>
#include <mutex>

namespace time2 {
namespace {

using Steady = std::chrono::steady_clock;

class RealTimer final : public Timer {
 public:
  explicit RealTimer(Duration d) : deadline_(Steady::now() + d) {}

  bool Wait(const context::Context& ctx) override {
    // Registered before the lock is taken: OnDone runs at once, on this thread, for a context
    // that has already ended. The lock is released before the registration is destroyed.
    context::Registration reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (running_ && Steady::now() >= deadline_) {
        running_ = false;  // a timer fires once
        return true;
      }
      if (ctx.Done()) return false;
      if (running_) {
        cv_.wait_until(lock, deadline_);
      } else {
        cv_.wait(lock);
      }
    }
  }

  bool Reset(Duration d) override {
    std::lock_guard<std::mutex> lock(mu_);
    const bool was = Running();
    running_ = true;
    deadline_ = Steady::now() + d;
    cv_.notify_all();
    return was;
  }

  bool Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    const bool was = Running();
    running_ = false;
    cv_.notify_all();
    return was;
  }

 private:
  bool Running() const { return running_ && Steady::now() < deadline_; }

  std::mutex mu_;
  std::condition_variable cv_;
  Steady::time_point deadline_;  // guarded by mu_
  bool running_ = true;          // guarded by mu_; false once fired or stopped
};

// A ticker needs a period; a non-positive one ticks as fast as it can instead of failing.
Duration Positive(Duration d) { return d > Duration::zero() ? d : Duration(1); }

class RealTicker final : public Ticker {
 public:
  explicit RealTicker(Duration d) : period_(Positive(d)), next_(Steady::now() + period_) {}

  bool Wait(const context::Context& ctx) override {
    context::Registration reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const auto now = Steady::now();
      if (running_ && now >= next_) {
        // Ticks missed while nobody waited collapse into this one.
        next_ += period_ * ((now - next_) / period_ + 1);
        return true;
      }
      if (ctx.Done()) return false;
      if (running_) {
        cv_.wait_until(lock, next_);
      } else {
        cv_.wait(lock);
      }
    }
  }

  void Reset(Duration d) override {
    std::lock_guard<std::mutex> lock(mu_);
    period_ = Positive(d);
    next_ = Steady::now() + period_;
    running_ = true;
    cv_.notify_all();
  }

  void Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Duration period_;          // guarded by mu_; positive
  Steady::time_point next_;  // guarded by mu_
  bool running_ = true;      // guarded by mu_
};

const int kClockKey = 0;

}  // namespace

std::unique_ptr<Ticker> Clock::NewTicker(Duration d) const {
  if (backend_) return backend_->NewTicker(d);
  return std::make_unique<RealTicker>(d);
}

std::unique_ptr<Timer> Clock::NewTimer(Duration d) const {
  if (backend_) return backend_->NewTimer(d);
  return std::make_unique<RealTimer>(d);
}

timeutil::Time Clock::Now() const { return backend_ ? backend_->Now() : timeutil::Time::Now(); }

Duration Clock::Since(timeutil::Time t) const {
  return backend_ ? backend_->Since(t) : timeutil::Time::Now().Sub(t);
}

bool Clock::Sleep(const context::Context& ctx, Duration d) const {
  std::unique_ptr<Timer> timer = NewTimer(d);
  const bool fired = timer->Wait(ctx);
  timer->Stop();
  return fired;
}

context::Context WithClock(const context::Context& ctx, Clock clock) {
  return context::WithValue(ctx, &kClockKey, std::move(clock));
}

Clock ClockFromContext(const context::Context& ctx) {
  const Clock* c = ctx.ValueAs<Clock>(&kClockKey);
  return c ? *c : Clock();
}

bool Sleep(const context::Context& ctx, Duration d) { return ClockFromContext(ctx).Sleep(ctx, d); }

}  // namespace time2
