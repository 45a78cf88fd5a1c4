// Helpers shared by the queue tests.
#pragma once

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "satellite/workq/workqueue/queue.h"

namespace workqueue::testing {

// The meters of the queues these helpers make; a test that reads meters makes its own scope.
inline metrics::Scope& Meters() {
  static metrics::Scope scope("workqueue");
  return scope;
}

inline uuid::UUID MakeUUID(uint64_t a, uint64_t b = 0) {
  uuid::UUID u;
  std::memcpy(reinterpret_cast<char*>(&u), &a, 8);
  std::memcpy(reinterpret_cast<char*>(&u) + 8, &b, 8);
  return u;
}

inline workq::RepairJob Job(uint64_t stream, uint64_t position, double health) {
  workq::RepairJob j;
  j.ID = {MakeUUID(stream, stream * 31 + 7), position};
  j.Health = health;
  return j;
}

// A clock that moves only when told to.
struct FakeClock {
  timeutil::Time now = timeutil::Time::Unix(1'700'000'000, 0);
  Queue::Clock Fn() {
    return [this] { return now; };
  }
  void Advance(timeutil::Duration d) { now = now.Add(d); }
};

template <class Order>
bool HeapValid(const orderedQueue<Order>& h) {
  const int64_t n = h.Len();
  for (int64_t i = 0; i < n; ++i) {
    const bool min = twinheap::internal::IsMinLevel(i);
    for (int64_t p = i; p > 0;) {
      p = (p - 1) / 2;
      const bool pmin = twinheap::internal::IsMinLevel(p);
      // Ancestor p on a min level: not greater than i; on a max level: not less than i.
      if (pmin && Order::Less(h.At(i), h.At(p))) return false;
      if (!pmin && Order::Less(h.At(p), h.At(i))) return false;
    }
    (void)min;
  }
  return true;
}

// Both heaps ordered, and the index holds exactly their jobs at their positions.
inline ::testing::AssertionResult Consistent(Queue& q) {
  mutex::Lock g(q.lock());
  const auto& pq = q.priorityHeapLocked();
  const auto& rq = q.retryHeapLocked();
  const auto& idx = q.indexLocked();
  if (!HeapValid(pq)) return ::testing::AssertionFailure() << "priority heap order";
  if (!HeapValid(rq)) return ::testing::AssertionFailure() << "retry heap order";
  if (idx.size() != pq.Len() + rq.Len()) {
    return ::testing::AssertionFailure() << "index size " << idx.size() << " != " << pq.Len() + rq.Len();
  }
  for (int w = 0; w < 2; ++w) {
    const workQueue& h = w ? static_cast<const workQueue&>(rq) : static_cast<const workQueue&>(pq);
    for (int64_t i = 0; i < h.Len(); ++i) {
      const uint64_t slot = idx.Find(h.At(i).ID);
      if (slot == JobIndex::kNoSlot) return ::testing::AssertionFailure() << "missing " << w << ":" << i;
      if (idx.LocAt(slot) != (static_cast<uint64_t>(i) | h.select())) {
        return ::testing::AssertionFailure() << "wrong location for " << w << ":" << i;
      }
      if (SlotOf(h.At(i)) != slot) return ::testing::AssertionFailure() << "stale slot for " << w << ":" << i;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace workqueue::testing
