// Jittered periods for telemetry senders: each period is drawn anew around its configured
// length so that many processes started together do not send in lock step.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>

#include "common/time2/time2.h"
#include "platform/context/context.h"
#include "platform/timeutil/timeutil.h"

namespace utils {

// t + g*(t/4) with g standard normal, truncated to whole nanoseconds; never below 1ns.
timeutil::Duration Jitter(std::mt19937_64& rng, timeutil::Duration t);

// A generator seeded from the wall clock, for one task's use.
std::mt19937_64 NewRand();

// Hands a tick to a one-slot channel after every jittered interval; the next interval starts
// only once the tick was taken. C is owned by the ticker's owner and outlives Run.
class JitteredTicker {
 public:
  // A one-slot tick channel.
  class Channel {
   public:
    // Blocks until the slot is free (true) or ctx ends (false).
    bool Put(const context::Context& ctx);
    // Blocks until a tick is there and takes it (true), or ctx ends (false).
    bool Take(const context::Context& ctx);
    // Takes a pending tick without waiting.
    bool TryTake();
    // fn runs after every tick put on the channel, outside the channel's lock; set before use.
    void SetNotify(std::function<void()> fn) { notify_ = std::move(fn); }

   private:
    bool WaitFor(const context::Context& ctx, bool want_full);
    std::mutex mu_;
    std::condition_variable cv_;
    bool full_ = false;  // guarded by mu_
    std::function<void()> notify_;
  };

  JitteredTicker(Channel* c, timeutil::Duration interval) : c_(c), interval_(interval) {}
  void Run(const context::Context& ctx);

 private:
  Channel* c_;
  timeutil::Duration interval_;
};

}  // namespace utils
