// Waiter: a condition variable that skips the wake-up call when nobody sleeps.
//
// The threads of one connection hand work to each other several times per call; most notices
// find the other side running, and a futex wake per notice would be a system call for nothing.
// Use with one external mutex: call Wait with that mutex held (it releases it while sleeping,
// like std::condition_variable); call Notify after changing the state under that mutex, with the
// mutex held or, better, just after releasing it, so the woken thread does not block on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vrelsignal {

class Waiter {
 public:
  // Waits until pred() holds; lock must hold the mutex that guards pred's state.
  template <class Pred>
  void Wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    if (pred()) return;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    cv_.wait(lock, pred);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  // As Wait, but gives up at the deadline; returns pred().
  template <class Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline, Pred pred) {
    if (pred()) return true;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    bool ok = cv_.wait_until(lock, deadline, pred);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return ok;
  }

  // Tells waiters that the state changed. A sleeper registers under the mutex before it waits,
  // so after a state change made under the same mutex it is either counted here or sees the new
  // state itself.
  void Notify() {
    if (sleepers_.load(std::memory_order_seq_cst) > 0) cv_.notify_all();
  }

 private:
  std::condition_variable cv_;
  std::atomic<int> sleepers_{0};  // changed under the caller's mutex
};

}  // namespace vrelsignal
