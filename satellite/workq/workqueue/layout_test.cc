// Where the queues' rooms live: small ones in the shared page pool, large ones in mappings of
// their own, so that every placement number can have a queue with jobs at once.
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "satellite/workq/workqueue/arena.h"
#include "satellite/workq/workqueue/queue.h"
#include "satellite/workq/workqueue/queue_test_helpers.h"

namespace workqueue {
namespace {

using testing::Consistent;
using testing::FakeClock;
using testing::Job;

// The server's defaults: 2 GiB initial allocation, 4 GiB per placement, 100 MiB release threshold.
constexpr uint64_t kInitial = 29'826'161;
constexpr uint64_t kMaxItems = 59'652'323;
constexpr uint64_t kRelease = 1'456'355;

int64_t MapCount() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int64_t n = 0;
  while (std::getline(maps, line)) ++n;
  return n;
}

uint64_t AddressSpaceBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint64_t PriorityCapacity(Queue& q) {
  mutex::Lock g(q.lock());
  return q.priorityHeapLocked().capacity();
}

std::unique_ptr<Queue> DefaultQueue() {
  auto q = Queue::NewQueue(logger::Nop(), testing::Meters(), timeutil::kHour, kInitial, kMaxItems, kRelease);
  EXPECT_TRUE(q) << q.error().Text();
  return q ? std::move(*q) : nullptr;
}

TEST(Layout, EveryPlacementHoldsJobsAtOnce) {
  // More queues than the default vm.max_map_count (65530) allows mappings, and together more
  // initial capacity than the address space holds. The race detector's shadow of every touched
  // page makes all of them too heavy there.
#ifdef __SANITIZE_THREAD__
  constexpr int kQueues = 8192;
#else
  constexpr int kQueues = 65'536;
#endif
  const int64_t maps0 = MapCount();
  const uint64_t as0 = AddressSpaceBytes();
  const int64_t live0 = internal::LiveMappingsForTest();
  std::vector<std::unique_ptr<Queue>> queues;
  queues.reserve(kQueues);
  for (int p = 0; p < kQueues; ++p) {
    queues.push_back(DefaultQueue());
    ASSERT_TRUE(queues.back()) << "placement " << p;
    workq::RepairJob j = Job(static_cast<uint64_t>(p), 0, 0.5);
    j.Placement = static_cast<uint16_t>(p);
    auto r = queues.back()->Insert(j);
    ASSERT_TRUE(r && *r) << "placement " << p;
  }
  const int64_t maps = MapCount() - maps0;
  // Signed: memory an earlier test (or run) gave back meanwhile can leave it below the start.
  const int64_t perQueue = (static_cast<int64_t>(AddressSpaceBytes()) - static_cast<int64_t>(as0)) / kQueues;
  EXPECT_LT(maps, 1000) << "mappings made for " << kQueues << " queues";
  // A few pages of room each (plus the queue objects themselves), not gigabytes.
  EXPECT_LT(perQueue, int64_t{64} << 10) << "address space per queue";
  for (int p = 0; p < kQueues; p += 4099) {
    EXPECT_EQ(queues[p]->Len(), (std::pair<int64_t, int64_t>(1, 0)));
    EXPECT_EQ(queues[p]->Pop()->ID, Job(static_cast<uint64_t>(p), 0, 0).ID);
  }
  queues.clear();
  EXPECT_EQ(internal::LiveMappingsForTest(), live0);
}

TEST(Layout, HeapGrowsOutOfThePoolKeepingItsJobs) {
  FakeClock clock;
  constexpr uint64_t kCap = 100'000;
  auto made = Queue::NewQueue(logger::Nop(), testing::Meters(), timeutil::kHour, kCap, 0, 1000);
  ASSERT_TRUE(made);
  auto& q = **made;
  q.SetNow(clock.Fn());
  auto capacity = [&] { return PriorityCapacity(q); };
  // An empty heap starts in one page.
  EXPECT_EQ(capacity(), pageSize() / elementSize);
  std::vector<uint64_t> seen;
  uint64_t last = capacity();
  const int kJobs = 60'000;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(*q.Insert(Job(i, 0, (i % 997) / 997.0)));
    if (capacity() != last) {
      last = capacity();
      seen.push_back(last);
    }
  }
  // It doubles inside the pool, then takes the whole initial capacity once it leaves it.
  ASSERT_GE(seen.size(), 2u);
  for (size_t k = 0; k + 1 < seen.size(); ++k) {
    EXPECT_EQ(seen[k], (pageSize() / elementSize) << (k + 1));
    EXPECT_LE(seen[k] * elementSize, kPooledMaxBytes);
  }
  EXPECT_EQ(seen.back(), kCap);
  EXPECT_TRUE(Consistent(q));
  // Pops come out in order and release pages behind them.
  double prev = -1;
  for (int i = 0; i < kJobs - 10; ++i) {
    auto j = q.Pop();
    ASSERT_TRUE(j);
    ASSERT_GE(j->Health, prev);
    prev = j->Health;
  }
  {
    mutex::Lock g(q.lock());
    EXPECT_LT(q.priorityHeapLocked().highWater(), 1100u);
    EXPECT_FALSE(q.priorityHeapLocked().unmarkingError());
  }
  EXPECT_TRUE(Consistent(q));
}

TEST(Layout, LeavingThePoolFallsBackToDoubling) {
  FakeClock clock;
  auto made = Queue::NewQueue(logger::Nop(), testing::Meters(), timeutil::kHour, kInitial, 0, kRelease);
  ASSERT_TRUE(made);
  auto& q = **made;
  q.SetNow(clock.Fn());
  auto capacity = [&] { return PriorityCapacity(q); };
  int i = 0;
  while (static_cast<uint64_t>(i) < capacity() || (capacity() * 2) * elementSize <= kPooledMaxBytes) {
    ASSERT_TRUE(*q.Insert(Job(i, 0, 0.5)));
    ++i;
  }
  const uint64_t full = capacity();
  // The initial capacity cannot be had: the heap just doubles, and the push succeeds.
  internal::FailNextMapsForTest(1);
  ASSERT_TRUE(*q.Insert(Job(i, 0, 0.5)));
  EXPECT_EQ(capacity(), full * 2);
  // Both fail: the push fails and the queue is as it was.
  while (static_cast<uint64_t>(++i) < capacity()) ASSERT_TRUE(*q.Insert(Job(i, 0, 0.5)));
  internal::FailNextMapsForTest(2);
  auto r = q.Insert(Job(i, 0, 0.5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to realloc memory: cannot allocate memory");
  EXPECT_EQ(q.Len().first, i);
  EXPECT_TRUE(Consistent(q));
}

TEST(Layout, PooledRoomIsZeroWhenReused) {
  for (uint64_t bytes : {uint64_t{100}, pageSize() * 3, kPooledMaxBytes}) {
    auto a = PageAlloc(bytes);
    ASSERT_TRUE(a);
    EXPECT_NE(a->chunk, 0u);
    EXPECT_GE(a->chunk, bytes);
    std::memset(a->base, 0xAB, bytes);
    ASSERT_FALSE(PageFree(*a));
    auto b = PageAlloc(bytes);
    ASSERT_TRUE(b);
    const auto* p = static_cast<const unsigned char*>(b->base);
    bool zero = true;
    for (uint64_t k = 0; k < b->chunk && zero; ++k) zero = p[k] == 0;
    EXPECT_TRUE(zero) << bytes;
    ASSERT_FALSE(PageFree(*b));
  }
  auto own = PageAlloc(kPooledMaxBytes + 1);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->chunk, 0u);
  EXPECT_FALSE(PageFree(*own));
}

}  // namespace
}  // namespace workqueue
