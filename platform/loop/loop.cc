/*
 * Drives epoll loops and the thread pools around them. In each turn a loop fires its due timers,
 * waits until an event or the next timer, calls the watchers that are ready, and then runs the
 * functions posted to it. Other threads reach a loop through the stop flag and the locked list of
 * posted functions, and both use the eventfd to end the wait. The slots, the timer slab and the
 * heap have no lock, so they belong to the loop thread once it runs.
 */
#include "platform/loop/loop.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace loop {

namespace {

// The wake-up descriptor's place in the epoll data: no real descriptor has it.
constexpr uint64_t kWakeKey = ~uint64_t{0};
constexpr int kMaxEvents = 256;

// Generation in the high half, descriptor in the low half: descriptor 5 of generation 2 gives
// 0x200000005.
uint64_t Key(int fd, uint32_t gen) { return (uint64_t{gen} << 32) | static_cast<uint32_t>(fd); }

}  // namespace

errs::Result<std::unique_ptr<Loop>> Loop::New() {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return errs::Unexpected(errs::Newf("epoll_create1: {}", std::strerror(errno)));
  // Nonblocking, because the RunPosted at the end of Run reads it even when no wake-up is pending.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(ep);
    return errs::Unexpected(errs::Newf("eventfd: {}", std::strerror(e)));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    int e = errno;
    ::close(ep);
    ::close(wake);
    return errs::Unexpected(errs::Newf("epoll_ctl: {}", std::strerror(e)));
  }
  return std::unique_ptr<Loop>(new Loop(ep, wake));
}

Loop::~Loop() {
  ::close(epfd_);
  ::close(wakefd_);
}

void Loop::Stop() {
  // The flag is set before the wake-up, so the turn that the write starts sees it. It is not
  // cleared, so a later Run returns after one pass over the posted functions.
  stop_.store(true);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakefd_, &one, sizeof one);
}

void Loop::Post(std::function<void()> fn) {
  {
    mutex::Lock lock(post_mu_);
    posted_.push_back(std::move(fn));
    // One wake-up serves a whole batch: later posts see woken_ and skip the system call until
    // RunPosted takes the batch.
    if (woken_) return;
    woken_ = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakefd_, &one, sizeof one);
}

void Loop::RunPosted() {
  // Drain first: a Post after the swap below then leaves a wake-up of its own.
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(wakefd_, &v, sizeof v);
  std::vector<std::function<void()>> batch;
  {
    mutex::Lock lock(post_mu_);
    batch.swap(posted_);
    woken_ = false;
  }
  // Run without the lock, so a function may call Post; what it adds goes into the next batch.
  for (auto& fn : batch) fn();
}

void Loop::Run() {
  thread_id_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  epoll_event events[kMaxEvents];
  while (!stop_.load(std::memory_order_relaxed)) {
    int64_t wait_ns = RunTimers();
    timespec ts{};
    timespec* tsp = nullptr;
    if (wait_ns >= 0) {
      // 1,500,000,000 ns becomes 1 s and 500,000,000 ns. With no timer set, tsp stays null and the
      // wait has no time-out.
      ts.tv_sec = static_cast<time_t>(wait_ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(wait_ns % 1'000'000'000);
      tsp = &ts;
    }
    int n = epoll_pwait2(epfd_, events, kMaxEvents, tsp, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing a loop can do about a broken epoll set but stop spinning on it.
      break;
    }
    bool posted = false;
    for (int i = 0; i < n; ++i) {
      uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        posted = true;
        continue;
      }
      auto fd = static_cast<uint32_t>(key);
      auto gen = static_cast<uint32_t>(key >> 32);
      if (fd >= slots_.size()) continue;
      Slot& s = slots_[fd];
      if (s.w == nullptr || s.gen != gen) continue;  // unwatched earlier in this turn
      // s is not touched after this call: the callback may grow slots_ by watching a new
      // descriptor, or delete the watcher.
      s.w->OnReady(events[i].events);
    }
    if (posted) RunPosted();
  }
  RunPosted();
}

errs::Error Loop::Watch(int fd, uint32_t events, Watcher* w) {
  if (fd < 0) return errs::New("watch: bad descriptor");
  // Adds half the present size on top of what fd needs, so rising descriptors don't resize each
  // time: 11 slots and descriptor 20 give 26.
  if (static_cast<size_t>(fd) >= slots_.size()) slots_.resize(static_cast<size_t>(fd) + 1 + slots_.size() / 2);
  Slot& s = slots_[static_cast<size_t>(fd)];
  if (s.w != nullptr) return errs::Newf("watch: descriptor {} already watched", fd);
  ++s.gen;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = Key(fd, s.gen);
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return errs::Newf("epoll_ctl add: {}", std::strerror(errno));
  // Set only once epoll has accepted the descriptor, so a failed Watch leaves the slot free.
  s.w = w;
  watched_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

errs::Error Loop::Rearm(int fd, uint32_t events) {
  if (fd < 0 || static_cast<size_t>(fd) >= slots_.size() || slots_[static_cast<size_t>(fd)].w == nullptr) {
    return errs::Newf("rearm: descriptor {} not watched", fd);
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = Key(fd, slots_[static_cast<size_t>(fd)].gen);
  if (epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0) return errs::Newf("epoll_ctl mod: {}", std::strerror(errno));
  return {};
}

void Loop::Unwatch(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= slots_.size()) return;
  Slot& s = slots_[static_cast<size_t>(fd)];
  if (s.w == nullptr) return;
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  s.w = nullptr;
  // Makes events already fetched for this descriptor stale, even if the number is watched again
  // before Run reaches them.
  ++s.gen;
  watched_.fetch_sub(1, std::memory_order_relaxed);
}

// ---- timers: an indexed binary heap over a slab, so Cancel is O(log n) and frees at once ----

bool Loop::Less(size_t a, size_t b) const { return timers_[heap_[a]].when < timers_[heap_[b]].when; }

void Loop::HeapSwap(size_t a, size_t b) {
  std::swap(heap_[a], heap_[b]);
  timers_[heap_[a]].pos = a;
  timers_[heap_[b]].pos = b;
}

void Loop::SiftUp(size_t pos) {
  while (pos > 0) {
    size_t parent = (pos - 1) / 2;
    if (!Less(pos, parent)) break;
    HeapSwap(pos, parent);
    pos = parent;
  }
}

void Loop::SiftDown(size_t pos) {
  for (;;) {
    size_t l = 2 * pos + 1, r = l + 1, m = pos;
    if (l < heap_.size() && Less(l, m)) m = l;
    if (r < heap_.size() && Less(r, m)) m = r;
    if (m == pos) return;
    HeapSwap(pos, m);
    pos = m;
  }
}

void Loop::HeapRemove(size_t pos) {
  uint32_t idx = heap_[pos];
  size_t last = heap_.size() - 1;
  if (pos != last) {
    HeapSwap(pos, last);
    heap_.pop_back();
    // The entry moved in from the end may belong lower or, coming from another branch, higher.
    // With times 1, 10, 2, 11, 12, 3, 4, removing the 11 puts the 4 under the 10, and SiftUp then
    // lifts it.
    SiftDown(pos);
    SiftUp(pos);
  } else {
    heap_.pop_back();
  }
  Timer& t = timers_[idx];
  t.pos = SIZE_MAX;
  ++t.gen;
  free_timers_.push_back(idx);
}

TimerID Loop::At(Clock::time_point when, std::function<void()> fn) {
  uint32_t idx;
  if (!free_timers_.empty()) {
    idx = free_timers_.back();
    free_timers_.pop_back();
  } else {
    idx = static_cast<uint32_t>(timers_.size());
    timers_.emplace_back();
  }
  Timer& t = timers_[idx];
  t.when = when;
  t.fn = std::move(fn);
  if (t.gen == 0) t.gen = 1;  // 0 is never a live generation, so no ID is 0
  t.pos = heap_.size();
  heap_.push_back(idx);
  SiftUp(t.pos);
  return (uint64_t{t.gen} << 32) | idx;
}

void Loop::Cancel(TimerID id) {
  auto idx = static_cast<uint32_t>(id);
  auto gen = static_cast<uint32_t>(id >> 32);
  if (id == 0 || idx >= timers_.size()) return;
  Timer& t = timers_[idx];
  if (t.gen != gen || t.pos == SIZE_MAX) return;
  std::function<void()> fn = std::move(t.fn);  // destroyed after the slab is consistent
  HeapRemove(t.pos);
}

int64_t Loop::RunTimers() {
  for (;;) {
    if (heap_.empty()) return -1;
    Clock::time_point now = Clock::now();
    Timer& top = timers_[heap_[0]];
    if (top.when > now) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(top.when - now).count();
    }
    // Moved out and taken off the heap before the call, since fn may add timers and so move the
    // slab, which would leave top dangling.
    std::function<void()> fn = std::move(top.fn);
    HeapRemove(0);
    fn();  // may add or cancel timers
  }
}

// ---- Pool ----------------------------------------------------------------------------------

errs::Error Pool::Start(size_t n) {
  if (!loops_.empty()) return errs::New("loop pool already started");
  if (n == 0) n = 1;
  for (size_t i = 0; i < n; ++i) {
    auto l = Loop::New();
    if (!l) {
      loops_.clear();
      return l.error();
    }
    loops_.push_back(std::move(*l));
  }
  for (auto& l : loops_) {
    try {
      threads_.emplace_back([lp = l.get()] { lp->Run(); });
    } catch (const std::system_error& e) {
      errs::Error err = errs::Newf("cannot start an event loop thread: {}", e.what());
      Stop();
      return err;
    }
  }
  return {};
}

void Pool::Stop() {
  // All loops are told to stop before the first join, so they wind down side by side. The loops
  // themselves stay, which is why Start refuses after Stop.
  for (auto& l : loops_) l->Stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

// With 4 loops the calls yield loops 0, 1, 2, 3, 0. Start must have made the loops first, or the
// modulo divides by zero.
Loop& Pool::Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

// ---- WorkerPool ------------------------------------------------------------------------------

errs::Error WorkerPool::Start(size_t n) {
  mutex::Lock lock(mu_);
  max_ = n > 0 ? n : 1;
  return {};
}

bool WorkerPool::Submit(std::function<void()> fn) {
  mutex::Lock lock(mu_);
  if (stopped_) return false;
  queue_.push_back(std::move(fn));
  if (idle_ > 0 || threads_.size() >= max_) {
    cv_.notify_one();
    return true;
  }
  try {
    threads_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    // No new thread: the ones there take it; with none at all, the caller runs it.
    if (threads_.empty()) {
      queue_.pop_back();
      return false;
    }
    cv_.notify_one();
  }
  return true;
}

void WorkerPool::Work() {
  mutex::Lock lock(mu_);
  for (;;) {
    while (!stopped_ && queue_.empty()) {
      ++idle_;
      lock.Wait(cv_);
      --idle_;
    }
    // Empty here means stopped, so work queued before Stop is still done before the thread ends.
    if (queue_.empty()) return;
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    fn();
    // Frees the captures before the lock is taken again, so their destructors may call Submit.
    fn = nullptr;
    lock.Relock();
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    mutex::Lock lock(mu_);
    stopped_ = true;
    // Taken out of the member so that the joins below run without mu_, which the workers need to
    // finish.
    threads.swap(threads_);
    cv_.notify_all();
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  // With no thread started, what was queued is dropped.
  mutex::Lock lock(mu_);
  queue_.clear();
}

size_t WorkerPool::Threads() {
  mutex::Lock lock(mu_);
  return threads_.size();
}

size_t Cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

size_t DefaultLoops() {
  size_t n = Cores();
  // 8 cores give 6 loops; 3, 2 or 1 give 1.
  return n > 2 ? n - 2 : 1;
}

}  // namespace loop
