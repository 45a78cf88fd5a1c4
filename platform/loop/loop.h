// Event loops: a few threads that each wait in epoll on many descriptors and run what becomes
// ready, instead of one blocked thread per connection.
//
// Loop: one epoll set, one eventfd for wake-ups from other threads, and a timer heap of its own
// (epoll_pwait2's time-out is the nearest timer). Everything a loop runs (watcher callbacks,
// timers, posted functions) runs on its thread, one at a time, so state owned by a loop needs
// no lock. Watch, Rearm, Unwatch, At and Cancel are loop-thread calls (or calls made before Run
// starts); Post and Stop may come from any thread.
//
// A watcher is identified by its descriptor and a generation: an event still queued for a
// descriptor that was unwatched (and perhaps reused) in the same turn is dropped, so a watcher
// may delete itself from its own callback once it has unwatched.
//
// Pool: N loops on N threads it owns and joins. WorkerPool: a few threads for work that may run
// long (so no loop stalls); they post their results back to a loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/mutex/mutex.h"

namespace loop {

using Clock = std::chrono::steady_clock;

// Readiness events as epoll reports them (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP, EPOLLRDHUP).
inline constexpr uint32_t kReadable = 0x001;
inline constexpr uint32_t kWritable = 0x004;

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Called on the loop thread with the events that are ready.
  virtual void OnReady(uint32_t events) = 0;
};

// A timer handle; 0 is no timer.
using TimerID = uint64_t;

class Loop {
 public:
  static errs::Result<std::unique_ptr<Loop>> New();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs until Stop, on the calling thread. Functions posted before Run returns all run.
  void Run();
  // Any thread: makes Run return after its current turn.
  void Stop();
  // Any thread: runs fn on the loop thread, in posting order. Functions posted after Run has
  // returned are destroyed with the loop without running.
  void Post(std::function<void()> fn);
  bool InLoopThread() const { return std::this_thread::get_id() == thread_id_.load(std::memory_order_relaxed); }

  // Loop thread only. Level-triggered; `events` as epoll takes them. The watcher must stay
  // alive until it is unwatched.
  [[nodiscard]] errs::Error Watch(int fd, uint32_t events, Watcher* w);
  [[nodiscard]] errs::Error Rearm(int fd, uint32_t events);
  void Unwatch(int fd);

  // Loop thread only. Runs fn once at `when` (at the next turn when it has passed).
  TimerID At(Clock::time_point when, std::function<void()> fn);
  TimerID After(Clock::duration d, std::function<void()> fn) { return At(Clock::now() + d, std::move(fn)); }
  // Stops a timer that has not fired; a fired or unknown ID is ignored.
  void Cancel(TimerID id);

  // Descriptors watched now; any thread (an estimate while the loop runs).
  size_t Watched() const { return watched_.load(std::memory_order_relaxed); }
  size_t Timers() const { return heap_.size(); }

 private:
  Loop(int epfd, int wakefd) : epfd_(epfd), wakefd_(wakefd) {}

  struct Slot {
    Watcher* w = nullptr;
    uint32_t gen = 0;
  };
  struct Timer {
    Clock::time_point when;
    std::function<void()> fn;
    uint32_t gen = 0;
    size_t pos = SIZE_MAX;  // index in heap_, SIZE_MAX when free
  };

  void RunPosted();
  // Fires the due timers; returns the time-out for the next wait (-1 for none) in ns.
  int64_t RunTimers();
  bool Less(size_t a, size_t b) const;  // heap positions
  void HeapSwap(size_t a, size_t b);
  void SiftUp(size_t pos);
  void SiftDown(size_t pos);
  void HeapRemove(size_t pos);

  const int epfd_;
  const int wakefd_;
  std::atomic<std::thread::id> thread_id_{};
  std::atomic<bool> stop_{false};
  std::atomic<size_t> watched_{0};

  mutex::Mutex post_mu_;
  std::vector<std::function<void()>> posted_ GUARDED_BY(post_mu_);
  bool woken_ GUARDED_BY(post_mu_) = false;  // a wake-up is in the eventfd and not yet taken

  // Loop thread only.
  std::vector<Slot> slots_;  // by descriptor
  std::vector<Timer> timers_;  // slab; a TimerID is (generation << 32 | index)
  std::vector<uint32_t> free_timers_;
  std::vector<uint32_t> heap_;  // timer indexes, earliest first
};

// N loops, each on a thread of its own. The threads are started by Start and joined by Stop (or
// the destructor).
class Pool {
 public:
  Pool() = default;
  ~Pool() { Stop(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Makes n loops (at least 1) and starts their threads; a loop or thread that cannot be made
  // is an error, and what was started is stopped again.
  [[nodiscard]] errs::Error Start(size_t n);
  // Stops every loop and joins its thread. Idempotent.
  void Stop();
  size_t Size() const { return loops_.size(); }
  Loop& At(size_t i) { return *loops_[i]; }
  // The next loop, round robin; any thread.
  Loop& Next();

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

// A few threads that run submitted functions in order of submission. The threads are started
// on demand (when work waits and no thread is idle), up to the pool's size, so an idle server
// holds none. Submit is safe from any thread; Stop (or the destructor) runs what was submitted
// before it and joins the threads.
class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // At most n threads (at least 1).
  [[nodiscard]] errs::Error Start(size_t n);
  // False once stopped, or when no thread runs and none can be started: fn is then dropped
  // without running, and the caller runs it itself.
  bool Submit(std::function<void()> fn);
  void Stop();
  size_t Threads();

 private:
  void Work();

  mutex::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  size_t max_ GUARDED_BY(mu_) = 1;
  size_t idle_ GUARDED_BY(mu_) = 0;  // threads waiting for work
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

// The cores the process may run on.
size_t Cores();
// The default number of loops: one per core, but for two cores left to the process's other
// threads (workers, signals, telemetry, the debug server), at least one.
size_t DefaultLoops();

}  // namespace loop
