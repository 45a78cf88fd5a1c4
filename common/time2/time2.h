// A replaceable clock carried in a context, timers and tickers on it, and a sleep that ends
// early when its context ends. The zero Clock is the system clock; tests install their own
// Backend with WithClock so that code which sleeps through time2 runs on test time.
#pragma once

#include <memory>

#include "platform/context/context.h"
#include "platform/timeutil/timeutil.h"

namespace time2 {

using timeutil::Duration;

// A one-shot timer. Thread-safe.
class Timer {
 public:
  virtual ~Timer() = default;
  // Blocks until the timer fires (true) or ctx ends first (false). A stopped timer never
  // fires, so only ctx can end the wait.
  virtual bool Wait(const context::Context& ctx) = 0;
  // Rearms the timer for d from now; true when it was still running.
  virtual bool Reset(Duration d) = 0;
  // Stops the timer; true when it was still running (had not fired or been stopped).
  virtual bool Stop() = 0;
};

// A periodic ticker. Thread-safe.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick (true) or ctx ends first (false); ticks missed while nobody
  // waited collapse into one, as with a one-slot channel.
  virtual bool Wait(const context::Context& ctx) = 0;
  virtual void Reset(Duration d) = 0;
  virtual void Stop() = 0;
};

// A time source.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::unique_ptr<Ticker> NewTicker(Duration d) = 0;
  virtual std::unique_ptr<Timer> NewTimer(Duration d) = 0;
  virtual timeutil::Time Now() = 0;
  virtual Duration Since(timeutil::Time t) = 0;
};

class Clock {
 public:
  // The system clock.
  Clock() = default;
  explicit Clock(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

  std::unique_ptr<Ticker> NewTicker(Duration d) const;
  std::unique_ptr<Timer> NewTimer(Duration d) const;
  timeutil::Time Now() const;
  Duration Since(timeutil::Time t) const;
  // True when d passed, false when ctx ended first; the timer is stopped either way.
  bool Sleep(const context::Context& ctx, Duration d) const;

 private:
  std::shared_ptr<Backend> backend_;  // nullptr: system clock
};

// ctx with clock stored in it.
context::Context WithClock(const context::Context& ctx, Clock clock);
// The clock stored in ctx, or the system clock.
Clock ClockFromContext(const context::Context& ctx);
// Sleep on the clock of ctx.
bool Sleep(const context::Context& ctx, Duration d);

}  // namespace time2
