#include "common/time2/time2.h"

#include <condition_variable>
#include <mutex>

namespace time2 {
namespace {

using Steady = std::chrono::steady_clock;

// The lock, the wake-up on the context's end and the waiting loop a timer and a ticker share.
class Waiter {
 protected:
  // Waits, while running, until `due`; then calls fire(now) under the lock and returns true.
  // Returns false once ctx has ended. `due` is re-read after every wake-up, since Reset moves it.
  template <class Fire>
  bool WaitDue(const context::Context& ctx, const Steady::time_point& due, Fire fire) {
    // Registered before the lock is taken: OnDone runs at once, on this thread, for a context
    // that has already ended. The lock is released before the registration is destroyed.
    context::Registration reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const auto now = Steady::now();
      if (running_ && now >= due) {
        fire(now);
        return true;
      }
      if (ctx.Done()) return false;
      if (running_) {
        cv_.wait_until(lock, due);
      } else {
        cv_.wait(lock);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = true;  // guarded by mu_
};

class RealTimer final : public Timer, Waiter {
 public:
  explicit RealTimer(Duration d) : deadline_(Steady::now() + d) {}

  bool Wait(const context::Context& ctx) override {
    return WaitDue(ctx, deadline_, [this](Steady::time_point) { running_ = false; });  // a timer fires once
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
  // running_ here: false once fired or stopped.
  bool Running() const { return running_ && Steady::now() < deadline_; }

  Steady::time_point deadline_;  // guarded by mu_
};

// A ticker needs a period; a non-positive one ticks as fast as it can instead of failing.
Duration Positive(Duration d) { return d > Duration::zero() ? d : Duration(1); }

class RealTicker final : public Ticker, Waiter {
 public:
  explicit RealTicker(Duration d) : period_(Positive(d)), next_(Steady::now() + period_) {}

  bool Wait(const context::Context& ctx) override {
    return WaitDue(ctx, next_, [this](Steady::time_point now) {
      // Ticks missed while nobody waited collapse into this one.
      next_ += period_ * ((now - next_) / period_ + 1);
    });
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
  Duration period_;          // guarded by mu_; positive
  Steady::time_point next_;  // guarded by mu_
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
