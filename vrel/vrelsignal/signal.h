// Set-once signals.
//
// A Signal is a set-once error others can wait for: the first Set stores its error (none is
// allowed) and wakes every waiter; later Sets change nothing. The zero value is an unset signal,
// so it can be a plain member. Fast paths (IsSet, Get, Err, Set of a set signal) take no lock.
//
// Waiting: Wait blocks; OnSet registers a callback that wakes a waiter of one's own (used where a
// wait must end on a signal, a context and a grant together, as in hashstore's lock). All
// methods are thread-safe. This package holds only Signal for now; the vrel stream code may add
// the other small synchronisation records it needs here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/errs/errs.h"

namespace vrelsignal {

class Signal;

// Removes an OnSet callback when destroyed or stopped. Once Stop returns, the callback is not
// running and never will. Never stop a registration from inside its own callback.
class SetRegistration {
 public:
  SetRegistration() = default;
  SetRegistration(SetRegistration&& other) noexcept { *this = std::move(other); }
  SetRegistration& operator=(SetRegistration&& other) noexcept;
  SetRegistration(const SetRegistration&) = delete;
  SetRegistration& operator=(const SetRegistration&) = delete;
  ~SetRegistration() { Stop(); }

  void Stop();

 private:
  friend class Signal;
  SetRegistration(Signal* sig, uint64_t id) : sig_(sig), id_(id) {}
  Signal* sig_ = nullptr;
  uint64_t id_ = 0;
};

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  // Destroying a signal with live registrations is a caller bug.
  ~Signal() = default;

  // Sets the signal with err if it is not set yet; true only for the call that set it.
  bool Set(errs::Error err);
  // The stored error and true once set; no error and false before.
  std::pair<errs::Error, bool> Get() const;
  // order lets a caller pair this with other seq_cst operations (Set's store is seq_cst).
  bool IsSet(std::memory_order order = std::memory_order_acquire) const {
    return (status_.load(order) & kSet) != 0;
  }
  // The stored error once set; no error before, or when set without one.
  errs::Error Err() const;
  // Blocks until the signal is set.
  void Wait() const;

  // Runs fn once when the signal is set: at once on this thread if it already is, otherwise on
  // the thread that sets it, outside the signal's lock.
  [[nodiscard]] SetRegistration OnSet(std::function<void()> fn);

 private:
  friend class SetRegistration;
  static constexpr uint32_t kSet = 2;

  void Unregister(uint64_t id);

  std::atomic<uint32_t> status_{0};
  errs::Error err_;  // written once under mu_ before kSet is published

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // waiters of Wait and of Unregister; guarded by mu_
  std::list<std::pair<uint64_t, std::function<void()>>> callbacks_;  // guarded by mu_
  uint64_t next_id_ = 1;     // guarded by mu_
  uint64_t running_id_ = 0;  // callback being run by Set; guarded by mu_
};

// One signal, set without an error, shared by the whole process: for "already done" answers.
const std::shared_ptr<const Signal>& AlreadySet();

}  // namespace vrelsignal
