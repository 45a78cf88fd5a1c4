/*
 * Draws randomly spread intervals and passes ticks through a one-slot channel. Run waits for its
 * timer, puts a tick and re-arms only after Put succeeds, so ticks never pile up behind an untaken
 * one.
 */
#include "occurlog/utils/utils.h"

namespace utils {

timeutil::Duration Jitter(std::mt19937_64& rng, timeutil::Duration t) {
  std::normal_distribution<double> normal(0.0, 1.0);
  double g = normal(rng);
  // The division is done on integers: 10 ns gives a quarter of 2, and below 4 ns it is 0, which
  // leaves t unchanged.
  double quarter = static_cast<double>(t.count() / 4);
  double v = static_cast<double>(t.count()) + g * quarter;
  // Truncate toward zero; far outside the int64 range only with absurd intervals.
  if (v >= 9.2e18) return timeutil::Duration(INT64_MAX);
  auto ns = static_cast<int64_t>(v);
  if (ns <= 0) ns = 1;
  return timeutil::Duration(ns);
}

std::mt19937_64 NewRand() {
  auto seed = std::chrono::system_clock::now().time_since_epoch().count();
  std::seed_seq seq{static_cast<uint64_t>(seed), static_cast<uint64_t>(std::random_device{}())};
  return std::mt19937_64(seq);
}

bool JitteredTicker::Channel::WaitFor(const context::Context& ctx, bool want_full) {
  // Registered before locking: the callback runs at once when ctx has already ended.
  auto reg = ctx.OnDone([this] {
    // Taking mu_ keeps the notification from falling between a waiter's check of ctx and its going
    // to sleep, where it would be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return full_ == want_full || ctx.Done(); });
  // The slot decides, not ctx: if it is in the wanted state, the call succeeds even when ctx has
  // ended.
  if (full_ != want_full) return false;
  full_ = !want_full;
  cv_.notify_all();
  return true;
}

bool JitteredTicker::Channel::Put(const context::Context& ctx) {
  if (!WaitFor(ctx, false)) return false;
  // WaitFor has released mu_ by now, so the callback may itself call TryTake without deadlock.
  if (notify_) notify_();
  return true;
}
bool JitteredTicker::Channel::Take(const context::Context& ctx) { return WaitFor(ctx, true); }

bool JitteredTicker::Channel::TryTake() {
  std::lock_guard lock(mu_);
  if (!full_) return false;
  full_ = false;
  cv_.notify_all();
  return true;
}

void JitteredTicker::Run(const context::Context& ctx) {
  auto rng = NewRand();
  auto timer = time2::ClockFromContext(ctx).NewTimer(Jitter(rng, interval_));
  for (;;) {
    if (!timer->Wait(ctx)) break;
    if (!c_->Put(ctx)) break;
    timer->Reset(Jitter(rng, interval_));
  }
  timer->Stop();
}

}  // namespace utils
