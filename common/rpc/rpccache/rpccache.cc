#include "common/rpc/rpccache/rpccache.h"

#include <algorithm>

namespace rpccache {

namespace {

struct Slot {
  TimePoint at;
  std::function<void()> fn;
  bool done = false;  // ran, is running, or was stopped
};

// One timer thread, started with the first timer. Callbacks run without the clock's lock.
class RealClock final : public Clock {
 public:
  ~RealClock() override {
    {
      mutex::Lock lock(mu_);
      stop_ = true;
      for (auto& s : slots_) {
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
    auto slot = std::make_shared<Slot>(Slot{Now() + d, std::move(fn), false});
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
      auto next = std::min_element(slots_.begin(), slots_.end(),
                                   [](const auto& a, const auto& b) { return a->at < b->at; });
      if (const TimePoint at = (*next)->at; at > Now()) {
        // A copy: the slot may be stopped and freed while this waits.
        lock.WaitUntil(cv_, at);
        continue;
      }
      std::shared_ptr<Slot> s = *next;
      slots_.erase(next);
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
  auto slot = std::make_shared<Slot>(Slot{now_ + d, std::move(fn), false});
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
      auto next = std::min_element(slots_.begin(), slots_.end(),
                                   [](const auto& a, const auto& b) { return a->at < b->at; });
      if (next == slots_.end() || (*next)->at > until) {
        now_ = until;
        return;
      }
      now_ = std::max(now_, (*next)->at);
      auto s = *next;
      slots_.erase(next);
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
