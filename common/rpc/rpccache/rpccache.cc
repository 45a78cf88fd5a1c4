#include "common/rpc/rpccache/rpccache.h"

#include <algorithm>

namespace rpccache {

namespace {

// A slot names its clock's lock; the analysis cannot see that it is the one the caller holds,
// so code holding the clock's lock says so here before it touches a slot.
template <class S>
void SlotLocked(const mutex::Mutex& clock_mu, const S& s) REQUIRES(clock_mu) ASSERT_CAPABILITY(s.mu) {
  (void)clock_mu;
  (void)s;
}

// The slot that falls due first, or end().
template <class Slots>
auto EarliestSlot(const mutex::Mutex& clock_mu, Slots& slots) REQUIRES(clock_mu) {
  auto earliest = slots.end();
  for (auto it = slots.begin(); it != slots.end(); ++it) {
    SlotLocked(clock_mu, **it);
    if (earliest == slots.end()) {
      earliest = it;
      continue;
    }
    SlotLocked(clock_mu, **earliest);
    if ((*it)->at < (*earliest)->at) earliest = it;
  }
  return earliest;
}

// A pending callback; its fields are guarded by the clock's mu_, which the slot names.
struct Slot {
  mutex::Mutex& mu;
  TimePoint at GUARDED_BY(mu);
  std::function<void()> fn GUARDED_BY(mu);
  bool done GUARDED_BY(mu) = false;  // ran, is running, or was stopped
};

// One timer thread, started with the first timer. Callbacks run without the clock's lock.
class RealClock final : public Clock {
 public:
  ~RealClock() override {
    {
      mutex::Lock lock(mu_);
      stop_ = true;
      for (auto& s : slots_) {
        SlotLocked(mu_, *s);
        s->done = true;
        s->fn = nullptr;
      }
      slots_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto slot = std::make_shared<Slot>(Slot{.mu = mu_, .at = Now() + d, .fn = std::move(fn)});
    {
      mutex::Lock lock(mu_);
      slots_.push_back(slot);
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    }
    cv_.notify_all();
    return std::make_unique<Handle>(this, slot);
  }

 private:
  class Handle final : public Timer {
   public:
    Handle(RealClock* clock, std::shared_ptr<Slot> slot) : clock_(clock), slot_(std::move(slot)) {}
    bool Stop() override {
      mutex::Lock lock(clock_->mu_);
      SlotLocked(clock_->mu_, *slot_);
      if (slot_->done) return false;
      slot_->done = true;
      slot_->fn = nullptr;
      std::erase(clock_->slots_, slot_);
      return true;
    }

   private:
    RealClock* clock_;
    std::shared_ptr<Slot> slot_;
  };

  void Loop() EXCLUDES(mu_) {
    mutex::Lock lock(mu_);
    while (!stop_) {
      if (slots_.empty()) {
        lock.Wait(cv_);
        continue;
      }
      auto next = EarliestSlot(mu_, slots_);
      SlotLocked(mu_, **next);
      if (const TimePoint at = (*next)->at; at > Now()) {
        // A copy: the slot may be stopped and freed while this waits.
        lock.WaitUntil(cv_, at);
        continue;
      }
      std::shared_ptr<Slot> s = *next;
      slots_.erase(next);
      SlotLocked(mu_, *s);
      s->done = true;
      std::function<void()> fn = std::move(s->fn);
      s->fn = nullptr;
      lock.Unlock();
      if (fn) fn();
      fn = nullptr;
      lock.Relock();
    }
  }

  mutex::Mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Slot>> slots_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Clock> NewRealClock() { return std::make_shared<RealClock>(); }

class FakeClock::FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock* clock, std::shared_ptr<Slot> slot) : clock_(clock), slot_(std::move(slot)) {}
  bool Stop() override {
    mutex::Lock lock(clock_->mu_);
    SlotLocked(clock_->mu_, *slot_);
    if (slot_->done) return false;
    slot_->done = true;
    slot_->fn = nullptr;
    clock_->slots_.remove(slot_);
    return true;
  }

 private:
  FakeClock* clock_;
  std::shared_ptr<Slot> slot_;
};

TimePoint FakeClock::Now() {
  mutex::Lock lock(mu_);
  return now_;
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  mutex::Lock lock(mu_);
  auto slot = std::make_shared<Slot>(Slot{.mu = mu_, .at = now_ + d, .fn = std::move(fn)});
  slots_.push_back(slot);
  return std::make_unique<FakeTimer>(this, slot);
}

void FakeClock::Advance(Duration d) {
  TimePoint until;
  {
    mutex::Lock lock(mu_);
    until = now_ + d;
  }
  for (;;) {
    std::function<void()> fn;
    {
      mutex::Lock lock(mu_);
      auto next = EarliestSlot(mu_, slots_);
      if (next == slots_.end()) {
        now_ = until;
        return;
      }
      SlotLocked(mu_, **next);
      if ((*next)->at > until) {
        now_ = until;
        return;
      }
      now_ = std::max(now_, (*next)->at);
      auto s = *next;
      slots_.erase(next);
      SlotLocked(mu_, *s);
      s->done = true;
      fn = std::move(s->fn);
      s->fn = nullptr;
    }
    if (fn) fn();
  }
}

size_t FakeClock::Pending() {
  mutex::Lock lock(mu_);
  return slots_.size();
}

}  // namespace rpccache
