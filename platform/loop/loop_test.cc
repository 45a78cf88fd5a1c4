/*
 * Exercises loops and both pools with real threads, timers and socketpairs. Loop state is set up
 * through functions posted to the loop, because watchers and timers may be touched only on its
 * thread; results come back through promises, atomics or a join that orders the threads. Waits on
 * promises have a deadline, so a lost wake-up fails the test rather than hanging it. The pool
 * tests check how work is spread, the limit on threads and what Stop lets finish.
 */
#include "platform/loop/loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <random>

namespace loop {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;  // every wait in these tests ends by then

// Runs a loop on a thread of its own for one test.
class LoopThread {
 public:
  LoopThread() {
    auto l = Loop::New();
    EXPECT_TRUE(l);
    loop_ = std::move(*l);
    thread_ = std::thread([this] { loop_->Run(); });
  }
  ~LoopThread() {
    loop_->Stop();
    thread_.join();
  }
  Loop& loop() { return *loop_; }
  // Runs fn on the loop and waits for it.
  void Sync(std::function<void()> fn) {
    // Everything this thread posted earlier has also run when Sync succeeds, since posts keep
    // their order. On the loop thread it would wait for itself.
    std::promise<void> p;
    auto f = p.get_future();
    loop_->Post([&] {
      fn();
      p.set_value();
    });
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  }

 private:
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

TEST(LoopTest, TimersFireInTimeOrderAndCancelledOnesNever) {
  LoopThread lt;
  std::mutex mu;
  std::vector<int> fired;
  std::promise<void> done;
  auto f = done.get_future();
  auto base = Clock::now();
  lt.Sync([&] {
    Loop& l = lt.loop();
    // A table of (delay in ms, label, cancelled?), added out of order.
    struct Case {
      int ms, label;
      bool cancel;
    };
    std::vector<Case> cases = {{30, 3, false}, {10, 1, false}, {20, 2, true}, {25, 25, false}, {5, 0, true}, {40, 4, false}};
    std::vector<TimerID> ids;
    for (const Case& c : cases) {
      ids.push_back(l.At(base + std::chrono::milliseconds(c.ms), [&, label = c.label] {
        std::lock_guard lock(mu);
        fired.push_back(label);
        if (label == 4) done.set_value();
      }));
    }
    // The loop is still inside this function, so no timer can fire before its Cancel, however long
    // the setup takes.
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].cancel) l.Cancel(ids[i]);
    }
    l.Cancel(ids[1]);  // cancelled twice: ignored the second time
    l.Cancel(ids[1]);
    l.Cancel(0);
  });
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  std::lock_guard lock(mu);
  // Labels 0, 1 and 2 were cancelled; the rest follow by delay: 25 ms, 30 ms, 40 ms.
  EXPECT_EQ(fired, (std::vector<int>{25, 3, 4}));
  EXPECT_GE(Clock::now() - base, 40ms);
}

TEST(LoopTest, TimerHeapStaysOrderedUnderRandomAddAndCancel) {
  LoopThread lt;
  std::vector<Clock::time_point> seen;
  std::promise<void> done;
  auto f = done.get_future();
  size_t expect = 0;
  lt.Sync([&] {
    Loop& l = lt.loop();
    // The fixed seed repeats the same adds and cancels. About one step in three cancels a random
    // live timer, so removals also fall in the middle of the heap.
    std::mt19937 rng(7);
    auto base = Clock::now() + 5ms;
    std::vector<TimerID> live;
    for (int i = 0; i < 2000; ++i) {
      auto when = base + std::chrono::microseconds(rng() % 20000);
      live.push_back(l.At(when, [&, when] {
        seen.push_back(when);
        if (seen.size() == expect) done.set_value();
      }));
      if (rng() % 3 == 0) {
        size_t k = rng() % live.size();
        l.Cancel(live[k]);
        live.erase(live.begin() + static_cast<ptrdiff_t>(k));
      }
    }
    // Set before any timer can fire, because the callbacks run only after this function returns.
    expect = live.size();
  });
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  lt.Sync([&] { EXPECT_EQ(lt.loop().Timers(), 0u); });
  // Timers due at the same microsecond may fire in either order, which the recorded times don't
  // show.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(LoopTest, PostedFunctionsRunInOrderFromManyThreads) {
  LoopThread lt;
  constexpr int kThreads = 8, kEach = 2000;
  // One slot for each poster, touched only on the loop thread while it runs; -1 lets the first i,
  // 0, count as in order.
  std::vector<int> last(kThreads, -1);
  std::atomic<int> out_of_order{0}, ran{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        lt.loop().Post([&, t, i] {
          EXPECT_TRUE(lt.loop().InLoopThread());
          if (last[t] != i - 1) out_of_order++;
          last[t] = i;
          ran++;
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  // This post is behind all 16,000 others, so its return means they have run.
  lt.Sync([] {});
  EXPECT_EQ(ran.load(), kThreads * kEach);
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_FALSE(lt.loop().InLoopThread());
}

// One end of a socketpair on a loop: echoes what it reads, and unwatches, closes and deletes
// itself at end of input.
class Echo : public Watcher {
 public:
  Echo(Loop& l, int fd, std::atomic<int>& closed) : loop_(l), fd_(fd), closed_(closed) {}
  void OnReady(uint32_t) override {
    char buf[4096];
    // Reads once per event; data left over makes the level-triggered descriptor ready again.
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      // Small writes to a socketpair always fit its buffer in this test.
      EXPECT_EQ(::send(fd_, buf, static_cast<size_t>(n), MSG_NOSIGNAL), n);
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // The order matters: unwatch while the descriptor is still open, since its number may be
    // reused once closed, and delete last, as no member may be used after it.
    loop_.Unwatch(fd_);
    ::close(fd_);
    closed_++;
    delete this;
  }

 private:
  Loop& loop_;
  int fd_;
  std::atomic<int>& closed_;
};

TEST(LoopTest, PoolServesManySocketpairConnections) {
  Pool pool;
  ASSERT_FALSE(pool.Start(4));
  constexpr int kConns = 400;
  std::atomic<int> closed{0};
  std::vector<int> clients;
  for (int i = 0; i < kConns; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    clients.push_back(fds[0]);
    // Round robin puts 100 of the 400 connections on each of the 4 loops.
    Loop& l = pool.Next();
    std::promise<void> p;
    auto f = p.get_future();
    // Watch must run on the loop's own thread. The wait below keeps l and p alive for the
    // references.
    l.Post([&, fd = fds[1]] {
      auto* e = new Echo(l, fd, closed);
      EXPECT_FALSE(l.Watch(fd, EPOLLIN | EPOLLRDHUP, e));
      p.set_value();
    });
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  }
  size_t watched = 0;
  for (size_t i = 0; i < pool.Size(); ++i) watched += pool.At(i).Watched();
  EXPECT_EQ(watched, static_cast<size_t>(kConns));

  // Every client talks at once, from a few threads.
  std::atomic<int> good{0};
  std::vector<std::thread> talkers;
  for (int t = 0; t < 4; ++t) {
    talkers.emplace_back([&, t] {
      timeval tv{10, 0};
      // Talker t takes clients t, t + 4, t + 8 and so on, so no two talkers share a socket.
      for (int i = t; i < kConns; i += 4) {
        setsockopt(clients[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (int round = 0; round < 3; ++round) {
          std::string msg = "conn " + std::to_string(i) + " round " + std::to_string(round);
          if (::send(clients[i], msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) return;
          std::string got;
          while (got.size() < msg.size()) {
            char buf[128];
            ssize_t n = ::recv(clients[i], buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<size_t>(n));
          }
          if (got == msg) good++;
        }
      }
    });
  }
  for (auto& t : talkers) t.join();
  EXPECT_EQ(good.load(), kConns * 3);

  for (int fd : clients) ::close(fd);
  auto deadline = Clock::now() + kBound;
  while (closed.load() < kConns && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(closed.load(), kConns);
  pool.Stop();
  pool.Stop();  // idempotent
}

// A watcher that unwatches and closes another one's descriptor in the same turn, and gets a new
// descriptor with the same number watched: the queued event of the old one must not reach the
// new watcher.
TEST(LoopTest, EventOfAnUnwatchedDescriptorIsDropped) {
  LoopThread lt;
  struct Count : Watcher {
    int n = 0;
    std::function<void()> on;
    void OnReady(uint32_t) override {
      n++;
      if (on) on();
    }
  };
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
  Count first, second, fresh;
  std::promise<void> done;
  auto f = done.get_future();
  // Whichever of the two runs first takes its byte and unwatches the other; both are readable
  // in the same turn.
  auto kill_other = [&](int own_fd, int other_fd) {
    return [&, own_fd, other_fd] {
      char c;
      EXPECT_EQ(::read(own_fd, &c, 1), 1);
      lt.loop().Unwatch(other_fd);
      // Posted functions run after the events of the turn, so the counts are final when done is
      // set.
      lt.loop().Post([&] { done.set_value(); });
    };
  };
  first.on = kill_other(a[1], b[1]);
  second.on = kill_other(b[1], a[1]);
  // Both bytes are sent before the watches, and both watches are added in one function, so the
  // next wait reports the two together.
  ASSERT_EQ(::write(a[0], "x", 1), 1);
  ASSERT_EQ(::write(b[0], "x", 1), 1);
  lt.Sync([&] {
    ASSERT_FALSE(lt.loop().Watch(a[1], EPOLLIN, &first));
    ASSERT_FALSE(lt.loop().Watch(b[1], EPOLLIN, &second));
  });
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  lt.Sync([&] {
    // A sum of 2 would mean that the queued event of the unwatched descriptor was delivered.
    EXPECT_EQ(first.n + second.n, 1);
    lt.loop().Unwatch(a[1]);
    lt.loop().Unwatch(b[1]);
    // Watching an unwatched descriptor again works; watching twice fails.
    EXPECT_FALSE(lt.loop().Watch(a[1], EPOLLIN, &fresh));
    EXPECT_TRUE(lt.loop().Watch(a[1], EPOLLIN, &fresh));
    EXPECT_TRUE(lt.loop().Rearm(b[1], EPOLLIN));
    lt.loop().Unwatch(a[1]);
  });
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

TEST(LoopTest, StopRunsWhatWasPostedBefore) {
  auto l = Loop::New();
  ASSERT_TRUE(l);
  int ran = 0;
  (*l)->Post([&] { ran++; });
  (*l)->Post([&] { (*l)->Stop(); });
  (*l)->Post([&] { ran++; });
  // All three posts are waiting when Run starts and go in one batch, so the third runs although
  // the second has called Stop.
  std::thread t([&] { (*l)->Run(); });
  t.join();
  EXPECT_EQ(ran, 2);
}

TEST(WorkerPoolTest, RunsEverythingAndRefusesAfterStop) {
  WorkerPool w;
  ASSERT_FALSE(w.Start(3));
  EXPECT_EQ(w.Threads(), 0u) << "threads start with work, not before";
  std::atomic<int> ran{0};
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(w.Submit([&] { ran++; }));
  EXPECT_LE(w.Threads(), 3u);
  EXPECT_GE(w.Threads(), 1u);
  // Returns only when the queue is drained, so the count below needs no wait.
  w.Stop();
  EXPECT_EQ(ran.load(), 1000);
  EXPECT_FALSE(w.Submit([&] { ran++; }));
  EXPECT_EQ(ran.load(), 1000);
}

// Work that waits for other work gets threads of its own, up to the pool's size.
TEST(WorkerPoolTest, StartsThreadsOnDemandUpToItsSize) {
  WorkerPool w;
  ASSERT_FALSE(w.Start(3));
  std::atomic<int> waiting{0};
  std::atomic<bool> release{false};
  auto deadline = Clock::now() + kBound;
  for (int i = 0; i < 3; ++i) {
    // The earlier workers are blocked and none is idle, so each Submit here starts another thread.
    ASSERT_TRUE(w.Submit([&] {
      waiting++;
      while (!release && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }));
  }
  while (waiting < 3 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(waiting.load(), 3) << "three blocked tasks run at once";
  EXPECT_EQ(w.Threads(), 3u);
  std::atomic<bool> fourth{false};
  // All three workers are busy, so this one stays queued until release.
  ASSERT_TRUE(w.Submit([&] { fourth = true; }));
  EXPECT_EQ(w.Threads(), 3u) << "no more than its size";
  // Must come before Stop, which joins the workers and would otherwise wait out their deadline.
  release = true;
  w.Stop();
  EXPECT_TRUE(fourth);
}

}  // namespace
}  // namespace loop
