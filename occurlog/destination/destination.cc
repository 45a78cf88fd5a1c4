/*
 * Wrapping destinations that put a queue between the emitter and a slower target. In BatchQueue,
 * Submit fills queue_, and the thread inside Run moves events one by one into events_, which Flush
 * hands to the target at the threshold or on a tick. In Parallel, Submit queues whole lists, and
 * the worker threads started by Run each pass them to their own instance. Both watch the context
 * through OnDone, so a cancelled context wakes their sleeping threads. Events that cannot be
 * delivered are added to one shared meter.
 */
#include "occurlog/destination/destination.h"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "occurlog/utils/utils.h"

namespace destination {

metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("occurlog/destination");
  return scope;
}

namespace {
metrics::Meter& Dropped() {
  static metrics::Meter& m = Mon().GetMeter("dropped_events");
  return m;
}
}  // namespace

// A queue size of zero or less becomes 0, which leaves only the hand-over slot of a waiting loop.
// A batch size of zero or less reserves nothing and makes the loop flush after each event.
BatchQueue::BatchQueue(std::shared_ptr<occurlog::Destination> target, int queue_size, int batch_size,
                       timeutil::Duration flush_interval)
    : batch_threshold_(batch_size),
      flush_interval_(flush_interval),
      queue_size_(queue_size > 0 ? static_cast<size_t>(queue_size) : 0),
      target_(std::move(target)) {
  events_.reserve(batch_threshold_ > 0 ? static_cast<size_t>(batch_threshold_) : 0);
}

void BatchQueue::Submit(const occurlog::EventList& events) {
  static metrics::Func& func = Mon().GetFunc("Submit");
  auto task = func.Start();
  size_t dropped = 0;
  {
    std::lock_guard lock(qmu_);
    for (const auto& ev : events) {
      // Each waiting loop adds one slot, because it will take an event at once. With queue_size_ 2
      // and the loop asleep, three events fit; while the loop is busy, two do. The check is made
      // per event, so a list can be accepted in part.
      if (!closed_ && queue_.size() < queue_size_ + waiting_) {
        queue_.push_back(ev);
      } else {
        dropped++;
      }
    }
  }
  // One wake-up is enough, since only the loop in Run waits on qcv_.
  qcv_.notify_one();
  if (dropped) Dropped().Mark(static_cast<int64_t>(dropped));
}

// Swaps the batch out under mu_ and submits it after the lock is released, so a slow target does
// not hold mu_. The fresh vector gets its capacity back, as the swap gave the old storage away.
void BatchQueue::Flush() {
  occurlog::EventList taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(events_);
    events_.reserve(batch_threshold_ > 0 ? static_cast<size_t>(batch_threshold_) : 0);
  }
  target_->Submit(taken);
}

void BatchQueue::Run(const context::Context& ctx) {
  utils::JitteredTicker::Channel ticks;
  ticks.SetNotify([this] {
    // Holding qmu_ here keeps the notification from falling between the loop's check of its
    // condition and its going to sleep, where it would be lost.
    std::lock_guard lock(qmu_);
    qcv_.notify_all();
  });
  utils::JitteredTicker ticker(&ticks, flush_interval_);
  std::thread target([&] { target_->Run(ctx); });
  std::thread tick([&] { ticker.Run(ctx); });

  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(qmu_);
    qcv_.notify_all();
  });
  auto add = [&](std::shared_ptr<const occurlog::Event> ev) {
    size_t n;
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(ev));
      n = events_.size();
    }
    // The size was read under mu_, but Flush takes mu_ itself, so it must be called after that
    // lock is released.
    if (batch_threshold_ <= 0 || n >= static_cast<size_t>(batch_threshold_)) Flush();
  };
  for (;;) {
    std::shared_ptr<const occurlog::Event> ev;
    bool tick_taken = false;
    {
      std::unique_lock lock(qmu_);
      waiting_++;
      // The order of the tests matters: a tick is taken only when the queue is empty, so queued
      // events join the batch before a timed flush. tick_taken carries the result out of the
      // predicate, as a taken tick cannot be asked for again.
      qcv_.wait(lock, [&] { return ctx.Done() || !queue_.empty() || (tick_taken = ticks.TryTake()); });
      waiting_--;
      // Events still queued at this point are left for the drain after the loop.
      if (ctx.Done()) break;
      if (!tick_taken && !queue_.empty()) {
        ev = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (ev) {
      add(std::move(ev));
    } else if (tick_taken) {
      bool empty;
      {
        std::lock_guard lock(mu_);
        empty = events_.empty();
      }
      if (!empty) Flush();
    }
  }
  wake.Stop();

  // Close first so that later submissions are counted as dropped, then drain what was queued.
  std::deque<std::shared_ptr<const occurlog::Event>> rest;
  {
    // Closing and emptying share one critical section, so no event can slip into queue_ after it
    // has been taken over.
    std::lock_guard lock(qmu_);
    closed_ = true;
    rest.swap(queue_);
  }
  for (auto& e : rest) add(std::move(e));
  bool empty;
  {
    std::lock_guard lock(mu_);
    empty = events_.empty();
  }
  if (!empty) Flush();
  target.join();
  tick.join();
}

Parallel::Parallel(TargetMaker target, int workers) : target_(std::move(target)), workers_(workers) {}

void Parallel::Submit(const occurlog::EventList& events) {
  std::unique_lock lock(mu_);
  // With no workers the limit is 0 and no queue size is below it, so the wait ends only at
  // teardown. std::max keeps a negative count from turning into a huge size_t.
  cv_.wait(lock, [&] { return torn_down_ || queue_.size() < static_cast<size_t>(std::max(workers_, 0)); });
  if (torn_down_ || workers_ <= 0) {
    lock.unlock();
    Dropped().Mark(static_cast<int64_t>(events.size()));
    return;
  }
  queue_.push_back(events);
  // Submitters and workers sleep on the same cv_, so waking a single thread could pick one that
  // cannot proceed.
  cv_.notify_all();
}

// Starts two threads per instance, one for its Run and one that feeds it from queue_. If no
// instance can be made there is nothing to join, and teardown follows at once without waiting for
// the context.
void Parallel::Run(const context::Context& ctx) {
  std::vector<std::thread> tasks;
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  for (int i = 0; i < workers_; i++) {
    auto made = target_();
    if (!made) {
      fmt::print(stderr, "WARNING: occurlog destination couldn't be created: {}\n", made.error());
      // A failed instance is skipped and the others still run. The queue limit stays at workers_,
      // whatever number of instances was made.
      continue;
    }
    std::shared_ptr<occurlog::Destination> dest = std::move(*made);
    tasks.emplace_back([dest, ctx] { dest->Run(ctx); });
    tasks.emplace_back([this, dest, ctx] {
      for (;;) {
        occurlog::EventList list;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return ctx.Done() || !queue_.empty(); });
          // The end of the context wins over queued lists; those are counted after the join.
          if (ctx.Done()) return;
          list = std::move(queue_.front());
          queue_.pop_front();
          cv_.notify_all();
        }
        // Called without the lock, so the instances can work at the same time.
        dest->Submit(list);
      }
    });
  }
  for (auto& t : tasks) t.join();
  wake.Stop();
  size_t left = 0;
  {
    std::lock_guard lock(mu_);
    torn_down_ = true;
    // Counts events, not lists: two lists of 2 and 3 events add 5 to the meter.
    for (const auto& l : queue_) left += l.size();
    queue_.clear();
    cv_.notify_all();
  }
  // Lists accepted but never taken by a worker are lost too: count them.
  if (left) Dropped().Mark(static_cast<int64_t>(left));
}

}  // namespace destination
