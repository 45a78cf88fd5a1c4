#include "satellite/workq/workqueue/multi.h"

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "satellite/workq/workqueue/queue_test_helpers.h"

namespace workqueue {
namespace {

using testing::Consistent;
using testing::FakeClock;
using testing::Job;
using timeutil::kHour;

std::shared_ptr<Queue> NewShared(FakeClock* clock) {
  auto q = Queue::NewQueue(logger::Nop(), testing::Meters(), kHour, 64, 0, 100);
  EXPECT_TRUE(q);
  if (clock) (*q)->SetNow(clock->Fn());
  return std::shared_ptr<Queue>(std::move(*q));
}

workq::RepairJob PJob(uint64_t s, double h, uint16_t placement) {
  workq::RepairJob j = Job(s, 0, h);
  j.Placement = placement;
  return j;
}

std::vector<double> Healths(const std::vector<workq::RepairJob>& js) {
  std::vector<double> out;
  for (auto& j : js) out.push_back(j.Health);
  return out;
}

TEST(Multi, EmptyAndNonPositiveLimits) {
  FakeClock clock;
  QueueSet none;
  EXPECT_TRUE(PopNMultipleQueues(5, none).empty());
  EXPECT_TRUE(PeekNMultipleQueues(5, none).empty());
  QueueSet qs{{1, NewShared(&clock)}};
  ASSERT_TRUE(*qs[1]->Insert(PJob(1, 0.5, 1)));
  EXPECT_TRUE(PopNMultipleQueues(0, qs).empty());
  EXPECT_TRUE(PopNMultipleQueues(-3, qs).empty());
  EXPECT_TRUE(PeekNMultipleQueues(-3, qs).empty());
  // A huge limit reserves by what the queues hold.
  EXPECT_EQ(PeekNMultipleQueues(INT32_MAX, qs).size(), 1u);
  EXPECT_EQ(PopNMultipleQueues(INT64_MAX, qs).size(), 1u);
}

TEST(Multi, TiesGoToLowerPlacementAndOrderAcrossQueues) {
  FakeClock clock;
  QueueSet qs{{7, NewShared(&clock)}, {3, NewShared(&clock)}};
  ASSERT_TRUE(*qs[7]->Insert(PJob(1, 0.2, 7)));
  ASSERT_TRUE(*qs[3]->Insert(PJob(2, 0.2, 3)));
  auto got = PeekNMultipleQueues(1, qs);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Placement, 3);

  QueueSet two{{1, NewShared(&clock)}, {2, NewShared(&clock)}};
  ASSERT_TRUE(*two[1]->Insert(PJob(1, 0.5, 1)));
  ASSERT_TRUE(*two[1]->Insert(PJob(2, 0.6, 1)));
  ASSERT_TRUE(*two[2]->Insert(PJob(3, 0.4, 2)));
  ASSERT_TRUE(*two[2]->Insert(PJob(4, 0.7, 2)));
  auto peek = PeekNMultipleQueues(3, two);
  EXPECT_EQ(Healths(peek), (std::vector<double>{0.4, 0.5, 0.6}));
  EXPECT_EQ(two[1]->Len().first, 2);
  EXPECT_EQ(two[2]->Len().first, 2);
  EXPECT_EQ(Healths(PeekNMultipleQueues(3, two)), Healths(peek));
  auto pop = PopNMultipleQueues(3, two);
  EXPECT_EQ(Healths(pop), Healths(peek));
  EXPECT_EQ(PeekNMultipleQueues(10, two).size(), 1u);
}

TEST(Multi, RetryReadyOnlyThroughPeek) {
  FakeClock clock;
  QueueSet qs{{1, NewShared(&clock)}};
  workq::RepairJob r = PJob(1, 0.5, 1);
  r.LastAttemptedAt = static_cast<uint64_t>(clock.now.Unix()) - 10;
  ASSERT_TRUE(*qs[1]->Insert(r));
  clock.Advance(2 * kHour);
  EXPECT_TRUE(PopNMultipleQueues(5, qs).empty());
  auto peek = PeekNMultipleQueues(5, qs);
  ASSERT_EQ(peek.size(), 1u);
  EXPECT_EQ(peek[0].ID, r.ID);
  auto pop = PopNMultipleQueues(5, qs);
  ASSERT_EQ(pop.size(), 1u);
  EXPECT_EQ(pop[0].ID, r.ID);
}

// Peek over many queues with many jobs lists every job in exactly the order the pop takes them,
// leaving the queues untouched (this walks the overlay view deep into each heap).
TEST(Multi, PeekMatchesPopOverManyQueues) {
  FakeClock clock;
  std::mt19937_64 rng(11);
  // One deep heap too, so the view's overlay goes past its dense top levels.
  for (int nq : {1, 4, 9, -1}) {
    QueueSet qs;
    int64_t total = 0;
    for (int p = 0; p < std::abs(nq); ++p) {
      qs[static_cast<uint16_t>(p * 3)] = NewShared(&clock);
      const int n = nq < 0 ? 30'000 : 50 + static_cast<int>(rng() % 300);
      for (int i = 0; i < n; ++i) {
        // Few distinct healths: ties everywhere, inside and across queues.
        ASSERT_TRUE(*qs[static_cast<uint16_t>(p * 3)]->Insert(
            PJob(rng(), static_cast<double>(rng() % 8) / 8, static_cast<uint16_t>(p * 3))));
      }
      total += n;
    }
    auto peek = PeekNMultipleQueues(total + 5, qs);
    ASSERT_EQ(static_cast<int64_t>(peek.size()), total);
    for (auto& [p, q] : qs) ASSERT_TRUE(Consistent(*q));
    auto pop = PopNMultipleQueues(total + 5, qs);
    ASSERT_EQ(pop.size(), peek.size());
    for (size_t i = 0; i < pop.size(); ++i) {
      ASSERT_EQ(pop[i].ID, peek[i].ID) << nq << " " << i;
      if (i > 0) {
        ASSERT_LE(pop[i - 1].Health, pop[i].Health);
      }
    }
  }
}

TEST(Multi, OverlayHeapPopsInOrder) {
  std::vector<workq::RepairJob> arr;
  // A valid min-max heap from a queue.
  FakeClock clock;
  auto q = NewShared(&clock);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(*q->Insert(Job(i, 0, static_cast<double>((i * 37) % 50))));
  mutex::Lock g(q->lock());
  const auto& pq = q->priorityHeapLocked();
  std::vector<workq::RepairJob> before(pq.data(), pq.data() + pq.Len());
  overlayHeap v;
  v.Reset(pq.data(), pq.Len());
  double prev = -1;
  for (int i = 0; i < 200; ++i) {
    ASSERT_GE(v.Peek().Health, prev);
    prev = twinheap::Pop(v).Health;
  }
  EXPECT_EQ(v.Len(), 0);
  EXPECT_EQ(std::memcmp(before.data(), pq.data(), before.size() * sizeof(workq::RepairJob)), 0);
}

// A view costs nothing until something is taken from it, and then room for the part of the
// heap it can reach: a peek over thousands of locked queues takes from few of them.
TEST(Multi, OverlayHeapSizedByNeed) {
  FakeClock clock;
  auto small = NewShared(&clock);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(*small->Insert(Job(i, 0, i * 0.1)));
  auto big = NewShared(&clock);
  for (int i = 0; i < 20'000; ++i) ASSERT_TRUE(*big->Insert(Job(i, 0, static_cast<double>((i * 7919) % 20'000))));
  mutex::Lock g1(small->lock());
  mutex::Lock g2(big->lock());
  overlayHeap v;
  v.Reset(small->priorityHeapLocked().data(), 10);
  EXPECT_EQ(v.AllocatedBytes(), 0u);
  EXPECT_EQ(v.Peek().Health, 0);
  EXPECT_EQ(v.AllocatedBytes(), 0u) << "a peek moves nothing";
  for (int i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(twinheap::Pop(v).Health, i * 0.1);
  EXPECT_LE(v.AllocatedBytes(), 10 * sizeof(int64_t) + sizeof(uint64_t)) << "bounded by the heap's length";
  // A large heap: its first pops reach only the top levels, kept in the dense part; going deeper
  // adds the hash table, which grows with the moves.
  overlayHeap w;
  w.Reset(big->priorityHeapLocked().data(), big->priorityHeapLocked().Len());
  EXPECT_EQ(w.AllocatedBytes(), 0u);
  double prev = -1;
  for (int i = 0; i < 3000; ++i) {
    const double h = twinheap::Pop(w).Health;
    ASSERT_GE(h, prev);
    prev = h;
  }
  EXPECT_GT(w.AllocatedBytes(), 2048 * sizeof(int64_t));
  EXPECT_LT(w.AllocatedBytes(), 256u << 10);
}

// Overlapping multi-placement pops and peeks beside single-queue operations on the same queues:
// no deadlock, no lost or duplicated job, every heap and index consistent at the end.
TEST(Multi, ConcurrentStress) {
  constexpr int kQueues = 6;
  QueueSet all;
  for (int p = 0; p < kQueues; ++p) all[static_cast<uint16_t>(p)] = NewShared(nullptr);
  std::atomic<int64_t> pushed{0}, popped{0};
  std::atomic<uint64_t> next{1};
  auto worker = [&](int seed) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 3000; ++i) {
      const int op = static_cast<int>(rng() % 10);
      const uint16_t p = static_cast<uint16_t>(rng() % kQueues);
      if (op < 4) {
        auto r = all[p]->Insert(PJob(next.fetch_add(1), static_cast<double>(rng() % 100) / 100, p));
        if (r && *r) pushed.fetch_add(1);
      } else if (op < 6) {
        QueueSet some;
        for (int k = 0; k < kQueues; ++k) {
          if (rng() % 2) some[static_cast<uint16_t>(k)] = all[static_cast<uint16_t>(k)];
        }
        popped.fetch_add(static_cast<int64_t>(PopNMultipleQueues(static_cast<int64_t>(rng() % 5), some).size()));
      } else if (op < 8) {
        QueueSet some;
        for (int k = kQueues - 1; k >= 0; --k) {
          if (rng() % 2) some[static_cast<uint16_t>(k)] = all[static_cast<uint16_t>(k)];
        }
        (void)PeekNMultipleQueues(static_cast<int64_t>(rng() % 5), some);
      } else if (op < 9) {
        if (all[p]->Pop()) popped.fetch_add(1);
      } else {
        (void)all[p]->Len();
        (void)all[p]->Stat(context::Context());
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(worker, t + 1);
  for (auto& t : threads) t.join();
  int64_t left = 0;
  for (auto& [p, q] : all) {
    ASSERT_TRUE(Consistent(*q));
    left += q->Len().first + q->Len().second;
  }
  EXPECT_EQ(pushed.load(), popped.load() + left);
}

}  // namespace
}  // namespace workqueue
