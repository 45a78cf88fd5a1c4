// A keyed cache of closable values (client connections): bounded per key and in total, values
// closed after staying idle for Expiration, and never a value handed out that is busy
// (Unblocked false) or has ended (Stale true).
//
// Every entry sits in its key's list (oldest first) and in the order list (newest first), or in
// neither. One mutex (mu_) guards the map, the order list, the closed flag and each entry's
// bookkeeping (its timer, list position and expiry state); an entry's value belongs to whoever
// took the entry out of the cache. Value closes
// made by eviction, Put into a closed cache, Take's stale drops and Close run with mu_ held; a
// Put refusal (caching off or stale value) and an expiry's close run without it.
//
// Expiry timers come from a Clock: the real one runs one timer thread per cache, owned and
// joined by the cache; tests pass a FakeClock and advance it by hand. A clock may outlive the
// cache: the destructor stops every timer it can and waits for the expiries that already fired,
// so no expiry ever runs on a destroyed cache. Destroying a cache closes what it holds, as
// Close does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/mutex/mutex.h"

namespace rpccache {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A one-shot timer. Stop is true when it kept the callback from running, false when the
// callback has run or is running.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Runs fn once, d from now, on a thread of the clock.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The steady clock with one lazily started timer thread, joined on destruction (pending
// callbacks are dropped then).
std::shared_ptr<Clock> NewRealClock();

// A clock that moves only by Advance, which runs the callbacks that fall due on the calling
// thread, in deadline order. Thread-safe.
class FakeClock final : public Clock {
 public:
  TimePoint Now() override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  void Advance(Duration d);
  size_t Pending();

 private:
  // A pending callback; its fields are guarded by the clock's mu_, which the slot names.
  struct Slot {
    mutex::Mutex& mu;
    TimePoint at GUARDED_BY(mu);
    std::function<void()> fn GUARDED_BY(mu);
    bool done GUARDED_BY(mu) = false;
  };
  class FakeTimer;
  mutex::Mutex mu_;
  TimePoint now_ GUARDED_BY(mu_){};
  std::list<std::shared_ptr<Slot>> slots_ GUARDED_BY(mu_);
};

template <class V>
struct Options {
  Duration Expiration{0};  // 0 or less: no expiry
  int Capacity = 0;        // 0: no limit; below 0: caching off
  int KeyCapacity = 0;     // 0: no limit; below 0: caching off
  std::function<bool(const V&)> Stale;      // absent: never stale
  std::function<errs::Error(V&)> Close;     // absent: nothing
  std::function<bool(const V&)> Unblocked;  // absent: always
};

template <class K, class V>
class Cache {
 public:
  explicit Cache(Options<V> opts, std::shared_ptr<Clock> clock = nullptr)
      : opts_(std::move(opts)), clock_(clock ? std::move(clock) : NewRealClock()) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache() {
    (void)Close();
    // Expiries that fired before their timers could be stopped close their own values; they
    // use this object, so wait for them.
    mutex::Lock lock(mu_);
    lock.Wait(expiries_done_, [this]() REQUIRES(mu_) { return owed_expiries_ == 0; });
  }

  void Put(K key, V val) EXCLUDES(mu_) {
    // Values the cache drops (refused, evicted, stale, expired) are closed best effort: they are
    // unused and the cache has no caller to report a failed close to.
    if (opts_.Capacity < 0 || opts_.KeyCapacity < 0 || (opts_.Stale && opts_.Stale(val))) {
      (void)CloseValue(val);
      return;
    }
    mutex::Lock lock(mu_);
    if (closed_) {
      (void)CloseValue(val);
      return;
    }
    if (opts_.KeyCapacity != 0) {
      auto it = entries_.find(key);
      while (it != entries_.end() && static_cast<int>(it->second.size()) >= opts_.KeyCapacity) {
        auto oldest = it->second.front();
        (void)CloseEntry(*oldest);  // dropped unused, as above
        RemoveEntry(oldest);
        it = entries_.find(key);
      }
    }
    while (opts_.Capacity != 0 && static_cast<int>(order_.size()) >= opts_.Capacity) {
      auto oldest = order_.back();
      (void)CloseEntry(*oldest);  // dropped unused, as above
      RemoveEntry(oldest);
    }
    auto e = std::make_shared<Entry>(Entry{.mu = mu_, .key = key, .val = std::move(val)});
    EntryLocked(*e);
    entries_[key].push_back(e);
    order_.push_front(e);
    e->ele = order_.begin();
    e->in_order = true;
    if (opts_.Expiration.count() > 0) {
      // The callback holds the entry until it runs or its timer is stopped: an entry that left
      // the cache while its timer fired must still be closed by the expiry.
      e->exp = clock_->AfterFunc(opts_.Expiration, [this, e] { Expire(e); });
    }
  }

  std::optional<V> Take(const K& key) EXCLUDES(mu_) {
    mutex::Lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::vector<std::shared_ptr<Entry>> list(it->second.rbegin(), it->second.rend());
    for (auto& e : list) {
      if (opts_.Unblocked && !opts_.Unblocked(e->val)) continue;
      RemoveEntry(e);
      if (!StopTimer(*e)) continue;  // the expiry closes it
      if (opts_.Stale && opts_.Stale(e->val)) {
        (void)CloseValue(e->val);  // ended already: closing only releases it
        continue;
      }
      return std::move(e->val);
    }
    return std::nullopt;
  }

  size_t Cached() EXCLUDES(mu_) {
    mutex::Lock lock(mu_);
    return order_.size();
  }

  errs::Error Close() EXCLUDES(mu_) {
    mutex::Lock lock(mu_);
    std::vector<errs::Error> errs_;
    for (auto& [k, list] : entries_) {
      for (auto& e : list) errs_.push_back(CloseEntry(*e));
    }
    for (auto& e : order_) {
      EntryLocked(*e);
      e->in_order = false;
    }
    entries_.clear();
    order_.clear();
    closed_ = true;
    return errs::Combine(errs_);
  }

 private:
  struct Entry {
    mutex::Mutex& mu;  // the cache's mu_
    K key;
    V val;
    std::unique_ptr<Timer> exp GUARDED_BY(mu) = nullptr;
    typename std::list<std::shared_ptr<Entry>>::iterator ele GUARDED_BY(mu){};
    bool in_order GUARDED_BY(mu) = false;
    bool expired GUARDED_BY(mu) = false;  // its expiry has run to its end
    bool owed GUARDED_BY(mu) = false;     // counted in owed_expiries_
  };

  // The analysis cannot see that an entry's lock is mu_; code holding mu_ says so here before
  // it touches an entry.
  void EntryLocked(const Entry& e) const REQUIRES(mu_) ASSERT_CAPABILITY(e.mu) { (void)e; }

  errs::Error CloseValue(V& v) { return opts_.Close ? opts_.Close(v) : errs::Error(); }

  // True when the timer was stopped (or there is none) and the caller now owns the
  // value; false when the expiry fired and closes the value itself: it is then owed.
  bool StopTimer(Entry& e) REQUIRES(mu_) {
    EntryLocked(e);
    if (!e.exp || e.exp->Stop()) return true;
    if (!e.expired && !e.owed) {
      e.owed = true;
      owed_expiries_++;
    }
    return false;
  }

  errs::Error CloseEntry(Entry& e) REQUIRES(mu_) {
    if (!StopTimer(e)) return {};
    return CloseValue(e.val);
  }

  void RemoveEntry(const std::shared_ptr<Entry>& e) REQUIRES(mu_) {
    EntryLocked(*e);
    auto it = entries_.find(e->key);
    if (it != entries_.end()) {
      auto& list = it->second;
      for (auto li = list.begin(); li != list.end(); ++li) {
        if (*li == e) {
          list.erase(li);
          break;
        }
      }
      if (list.empty()) entries_.erase(it);
    }
    if (e->in_order) {
      order_.erase(e->ele);
      e->in_order = false;
    }
  }

  void Expire(const std::shared_ptr<Entry>& e) EXCLUDES(mu_) {
    (void)CloseValue(e->val);  // idle too long; a timer thread has no one to report to
    mutex::Lock lock(mu_);
    EntryLocked(*e);
    if (e->in_order) RemoveEntry(e);
    e->expired = true;
    if (e->owed) {
      e->owed = false;
      if (--owed_expiries_ == 0) expiries_done_.notify_all();
    }
  }

  const Options<V> opts_;
  mutex::Mutex mu_;
  std::map<K, std::list<std::shared_ptr<Entry>>> entries_ GUARDED_BY(mu_);
  std::list<std::shared_ptr<Entry>> order_ GUARDED_BY(mu_);  // newest first
  bool closed_ GUARDED_BY(mu_) = false;
  // Expiries that fired while their entry was being taken, evicted or closed and have not
  // finished yet; the destructor waits for them on expiries_done_.
  int owed_expiries_ GUARDED_BY(mu_) = 0;
  std::condition_variable expiries_done_;
  std::shared_ptr<Clock> clock_;  // last: destroyed (and its thread joined) first
};

}  // namespace rpccache
