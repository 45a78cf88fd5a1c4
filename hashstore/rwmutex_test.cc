/*
 * Runs the queued lock through real threads and checks who gets it, in what order, and what the
 * counts say afterwards. Each blocking test first takes the lock, starts threads that must wait,
 * and polls the queue length until they are queued. Only then does it release, cancel or signal,
 * so the event meets real waiters and not threads still starting up. A hold or grant that got lost
 * would show as a join that never returns.
 */
#include "hashstore/rwmutex.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hashstore {
namespace {

using namespace std::chrono_literals;

// Waits until the lock's queue holds n waiters.
void WaitQueued(RWMutex& mu, int n) {
  while (mu.Snapshot().queued != n) std::this_thread::sleep_for(100us);
}

TEST(RWMutex, WriterQueuesBehindReadersAndHoldsBackLaterReaders) {
  RWMutex mu;
  auto bg = context::Background();
  ASSERT_FALSE(mu.Lock(bg, nullptr, true));
  // A second reader with nobody waiting is granted at once through the queue.
  ASSERT_FALSE(mu.Lock(bg, nullptr, true));
  EXPECT_EQ(mu.Snapshot().active_reads, 2);

  std::vector<std::string> order;
  std::mutex order_mu;
  // Threads append to the same vector, so each append is made under order_mu.
  auto note = [&](const char* s) {
    std::lock_guard l(order_mu);
    order.push_back(s);
  };
  std::thread writer([&] {
    ASSERT_FALSE(mu.Lock(bg, nullptr, false));
    note("writer");
    std::this_thread::sleep_for(2ms);
    // Noted before Unlock, so any entry between "writer" and this one would mean the lock was
    // shared with a writer.
    note("writer done");
    mu.Unlock();
  });
  // The writer has to be queued before the reader thread starts, or the reader could be granted
  // first and the expected order would not hold.
  WaitQueued(mu, 1);
  EXPECT_EQ(mu.Snapshot().pending_writes, 1);
  std::thread reader([&] {
    ASSERT_FALSE(mu.Lock(bg, nullptr, true));
    note("reader");
    mu.RUnlock();
  });
  // Only readers hold the lock here, yet the new reader queues, because a writer is waiting ahead
  // of it.
  WaitQueued(mu, 2);
  mu.RUnlock();
  std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(order.empty());  // one reader still holds it
  mu.RUnlock();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "writer done", "reader"}));
  auto s = mu.Snapshot();
  EXPECT_EQ(s.active_reads, 0);
  EXPECT_FALSE(s.write_held);
  EXPECT_EQ(s.pending_writes, 0);
}

TEST(RWMutex, EndedContextOrSetSignalFailsAtOnce) {
  RWMutex mu;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  EXPECT_TRUE(errs::Is(mu.Lock(ctx, nullptr, true), context::Canceled()));

  // A signal set with an empty error yields the default text, while one set with an error hands
  // back that same error.
  vrelsignal::Signal closed;
  closed.Set({});
  EXPECT_EQ(mu.Lock(context::Background(), &closed, false).Text(), "hashstore: signal closed");
  vrelsignal::Signal with_err;
  auto err = errs::New("table closed");
  with_err.Set(err);
  EXPECT_TRUE(mu.Lock(context::Background(), &with_err, true).SameAs(err));

  auto s = mu.Snapshot();
  EXPECT_EQ(s.active_reads, 0);
  EXPECT_FALSE(s.write_held);
  EXPECT_EQ(s.queued, 0);
}

TEST(RWMutex, GiveUpRemovesWaiter) {
  RWMutex mu;
  ASSERT_FALSE(mu.Lock(context::Background(), nullptr, false));

  auto [ctx, cancel] = context::WithCancel(context::Background());
  vrelsignal::Signal closed;
  errs::Error by_ctx, by_sig;
  std::thread a([&, c = ctx] { by_ctx = mu.Lock(c, nullptr, false); });
  std::thread b([&] { by_sig = mu.Lock(context::Background(), &closed, true); });
  // Both threads must be waiting before the cancel and the signal, so that the wait itself is
  // ended, not the check on entry.
  WaitQueued(mu, 2);
  cancel();
  closed.Set(errs::New("closed"));
  a.join();
  b.join();
  EXPECT_TRUE(errs::Is(by_ctx, context::Canceled()));
  EXPECT_EQ(by_sig.Text(), "closed");
  auto s = mu.Snapshot();
  EXPECT_EQ(s.queued, 0);
  EXPECT_EQ(s.pending_writes, 0);
  // Giving up takes back only the waiter's own request; the main thread's write hold is untouched.
  EXPECT_TRUE(s.write_held);
  mu.Unlock();
  ASSERT_FALSE(mu.Lock(context::Background(), nullptr, true));
  mu.RUnlock();
}

// A grant racing with a give-up: whichever wins, the hold is never lost.
TEST(RWMutex, RacingGrantAndCancelPassesHoldOn) {
  // The scheduler decides who wins, so many rounds are run to meet both outcomes.
  for (int round = 0; round < 200; round++) {
    RWMutex mu;
    ASSERT_FALSE(mu.Lock(context::Background(), nullptr, false));
    auto [ctx, cancel] = context::WithCancel(context::Background());
    errs::Error got;
    std::thread racer([&, c = ctx] {
      got = mu.Lock(c, nullptr, false);
      // If the grant beat the cancel, the racer owns the lock and must release it, or next would
      // wait forever.
      if (!got) mu.Unlock();
    });
    std::atomic<bool> next_done{false};
    std::thread next([&] {
      ASSERT_FALSE(mu.Lock(context::Background(), nullptr, false));
      mu.Unlock();
      next_done = true;
    });
    WaitQueued(mu, 2);
    std::thread canceller([&, c = cancel] { c(); });
    mu.Unlock();
    canceller.join();
    racer.join();
    next.join();
    EXPECT_TRUE(next_done);
    auto s = mu.Snapshot();
    EXPECT_FALSE(s.write_held);
    EXPECT_EQ(s.active_reads, 0);
    EXPECT_EQ(s.queued, 0);
  }
}

TEST(RWMutex, ReadLimitAndLifo) {
  RWMutex mu;
  mu.SetActiveReadLimit(2);
  auto bg = context::Background();
  ASSERT_FALSE(mu.Lock(bg, nullptr, true));
  ASSERT_FALSE(mu.Lock(bg, nullptr, true));
  std::atomic<bool> third{false};
  std::thread t([&] {
    ASSERT_FALSE(mu.Lock(bg, nullptr, true));
    third = true;
    mu.RUnlock();
  });
  // Two active reads fill the limit of 2, so the third queues although no writer is involved.
  WaitQueued(mu, 1);
  std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(third);
  mu.RUnlock();
  t.join();
  EXPECT_TRUE(third);
  mu.RUnlock();

  RWMutex lifo;
  lifo.SetSyncLifo(true);
  ASSERT_FALSE(lifo.Lock(bg, nullptr, false));
  std::vector<int> order;
  std::mutex order_mu;
  std::vector<std::thread> ws;
  for (int i = 0; i < 3; i++) {
    ws.emplace_back([&, i] {
      ASSERT_FALSE(lifo.Lock(bg, nullptr, false));
      {
        std::lock_guard l(order_mu);
        order.push_back(i);
      }
      lifo.Unlock();
    });
    // Waiting after each start fixes the arrival order as 0, 1, 2, which newest first turns into
    // 2, 1, 0.
    WaitQueued(lifo, i + 1);
  }
  lifo.Unlock();
  for (auto& w : ws) w.join();
  EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
}

}  // namespace
}  // namespace hashstore
