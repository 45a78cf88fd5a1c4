// Contexts: cancellation, deadlines and request-scoped values for operations that wait.
//
// A Context is a cheap, copyable handle. Cancelling a context ends it and every context derived
// from it; a deadline ends it when the time comes. Waits that must wake when a context ends
// either use WaitFor / WaitUntil, or register a callback with OnDone that wakes their own waiter
// (closing a socket, notifying a condition variable). All methods are thread-safe.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/errs/errs.h"

namespace context {

using Clock = std::chrono::steady_clock;

// "context canceled" and "context deadline exceeded".
const errs::Error& Canceled();
const errs::Error& DeadlineExceeded();

namespace internal {
struct Node;
struct Values;
struct Desc;
}  // namespace internal

// Removes an OnDone callback when destroyed. Once the destructor returns, the callback is not
// running and will never run. Never destroy it from inside its own callback.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  ~Registration();

  // Removes the callback now; see the class comment.
  void Stop();
  // Whether a callback is registered: false when OnDone ran it at once, or the context can
  // never end.
  bool Active() const { return node_ != nullptr && id_ != 0; }

 private:
  friend class Context;
  Registration(std::shared_ptr<internal::Node> node, uint64_t id) : node_(std::move(node)), id_(id) {}
  std::shared_ptr<internal::Node> node_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends, holds no values.
  Context() = default;

  // True once the context has ended.
  bool Done() const;
  // No error while the context lives; Canceled() or DeadlineExceeded() (or the cause given to
  // a cancel) once it has ended.
  errs::Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under `key` by WithValue here or in a parent, or nullptr.
  const std::any* Value(const void* key) const;
  template <class T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // How the context was made, for logs: "context.Background", then ".WithCancel",
  // ".WithDeadline([<time left>])" and ".WithValue" for each derivation, and "no cancel (%s)"
  // around the parent of WithoutCancel. Values are not printed.
  std::string String() const;

  // Sleeps until the context ends or the time passes; true when the context ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  // Blocks until the context ends. Never returns for the background context.
  void Wait() const;

  // Runs fn once when the context ends: at once, on this thread, if it already has. Otherwise
  // on the thread that ends it, outside every lock of this package.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  friend Context WithValue(const Context& parent, const void* key, std::any value);
  friend Context WithoutCancel(const Context& parent);

  std::shared_ptr<internal::Node> node_;      // nullptr: never ends
  std::shared_ptr<const internal::Values> values_;
  std::shared_ptr<const internal::Desc> desc_;  // the last derivation; nullptr: Background
};

// Ends its context. Copyable; calling it more than once does nothing more. Destroying it does
// not cancel.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Ends the context with a cause other than Canceled().
  void Cancel(const errs::Error& cause) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  explicit CancelFunc(std::shared_ptr<internal::Node> node) : node_(std::move(node)) {}
  std::shared_ptr<internal::Node> node_;
};

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
Context WithValue(const Context& parent, const void* key, std::any value);
// Keeps the values of parent but never ends.
Context WithoutCancel(const Context& parent);

}  // namespace context
