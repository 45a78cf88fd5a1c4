// Tracker: a cancellable context that also owns the threads started under it.
//
// Run starts a thread with the tracker's context; Wait joins every one of them. Threads that
// have returned are joined by the next Run or Wait, so a long-lived tracker does not collect
// finished threads. The tracker must outlive its threads: call Wait before destroying it (the
// destructor cancels and waits too).
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "vrel/vrel.h"

namespace vrelctx {

// Context key under which a stream's context carries its connection's Transport
// (a vrel::Transport*).
extern const int kTransportKey;
// The connection's transport carried by ctx, or null.
vrel::Transport* TransportFromContext(const context::Context& ctx);

class Tracker {
 public:
  explicit Tracker(const context::Context& parent);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  ~Tracker();

  const context::Context& Context() const { return ctx_; }
  // Starts fn on a thread of its own; fails with threads::kError (fn is then not run) when the
  // thread cannot be had.
  [[nodiscard]] errs::Error Run(std::function<void(const context::Context&)> fn);
  void Cancel() { cancel_(); }
  void Wait();

 private:
  void JoinFinished(std::unique_lock<std::mutex>& lock);

  context::Context ctx_;
  context::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> running_;   // guarded by mu_
  std::list<std::thread> finished_;  // returned, not yet joined; guarded by mu_
};

}  // namespace vrelctx
