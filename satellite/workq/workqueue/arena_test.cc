/*
 * Tests the arena functions directly, then the heaps built on them, including their growth,
 * release and removal scans. The failure and remap switches are process-wide, so a test that turns
 * remapping off turns it back on, and injected failures are consumed by the test that sets them.
 * An errs::Error is true when it holds an error, so EXPECT_FALSE around memFree or Open expects
 * success.
 */
#include "satellite/workq/workqueue/arena.h"

#include <cstring>

#include <gtest/gtest.h>

#include "satellite/workq/workqueue/heaps.h"
#include "satellite/workq/workqueue/queue_test_helpers.h"

namespace workqueue {
namespace {

using testing::Job;

TEST(Arena, AllocRefusesZeroAndHugeSizes) {
  auto z = memAlloc(0);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().Text(), "invalid argument");
  // 2^62 times 72 would wrap to 0 in 64 bits, so the size must be refused before it is multiplied.
  EXPECT_FALSE(memAlloc(uint64_t{1} << 62));
  auto m = memAlloc(10);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->length, 720u);
  EXPECT_FALSE(memFree(*m));
}

TEST(Arena, ReallocKeepsElementsBothWays) {
  for (bool remap : {true, false}) {
    internal::SetRemapEnabledForTest(remap);
    auto m = memAlloc(4);
    ASSERT_TRUE(m);
    for (int i = 0; i < 4; ++i) m->jobs()[i] = Job(i, i, i * 0.5);
    // Four elements were filled but `used` is 3, so only the first three are checked after growth.
    auto g = memRealloc(*m, 3, 8);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->capacity(), 8u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(g->jobs()[i].ID, Job(i, i, 0).ID) << remap;
    EXPECT_FALSE(memFree(*g));
  }
  internal::SetRemapEnabledForTest(true);
}

TEST(Arena, MarkUnusedTable) {
  const uint64_t ps = pageSize();
  // At 72,000,000 bytes this is far above the pool's limit, so the room is a mapping of its own.
  auto m = memAlloc(1'000'000);
  ASSERT_TRUE(m);
  const uint64_t base = reinterpret_cast<uintptr_t>(m->base);
  const uint64_t T = 20'000;
  struct Case {
    const char* name;
    uint64_t L, H, T;
    uint64_t want;
  };
  // In the "no whole page" row, with 4096-byte pages, the kept part ends at byte 360 and H lies at
  // byte 4320: start and end both round to 4096, so H comes back. In the last row the distance is
  // -5, which as an unsigned number would pass any threshold.
  const Case cases[] = {
      {"gap one below threshold", 100, 100 + T - 1, T, 100 + T - 1},
      {"gap at threshold: slack T/10 capped at 1000", 100, 100 + T, T, 100 + 1000},
      {"small threshold keeps T/10", 0, 100'000, 50, 5},
      {"large threshold slack capped", 0, 500'000, 200'000, 1000},
      {"kept part reaches the mapping end", 1'000'000, 1'000'050, 1, 1'000'050},
      {"no whole page between", 0, 60, 50, 60},
      {"H below L", 10, 5, 0, 5},
  };
  for (const Case& c : cases) {
    MarkResult r = markUnused(*m, c.L, c.H, c.T);
    EXPECT_FALSE(r.err) << c.name;
    EXPECT_EQ(r.highWater, c.want) << c.name;
  }
  // The released range starts above the kept part and ends below the high-water page: the
  // kept element and the element at H survive.
  for (uint64_t i = 0; i < 200'000; ++i) m->jobs()[i].ID.Position = i + 1;
  // The slack is 1000 / 10, so 100 + 100 = 200 elements are kept.
  MarkResult r = markUnused(*m, 100, 199'999, 1000);
  EXPECT_EQ(r.highWater, 200u);
  EXPECT_EQ(m->jobs()[200].ID.Position, 201u);
  EXPECT_EQ(m->jobs()[199'999].ID.Position, 200'000u);
  (void)base;
  (void)ps;
  EXPECT_FALSE(memFree(*m));
}

TEST(Arena, ReleaseErrorRecordedOnce) {
  JobIndex idx;
  repairPriorityQueue pq;
  idx.Bind(pq.array(), nullptr);
  ASSERT_FALSE(pq.Open(&idx, 100'000, 1000, 0));
  ASSERT_FALSE(idx.Reserve(20'000));
  for (int i = 0; i < 20'000; ++i) {
    ASSERT_FALSE(pq.ReserveOne());
    pq.HeapPush(Job(i, i, i));
  }
  // The high-water mark is the last index, 19,999, so the gap reaches the threshold of 1000 when a
  // pop leaves 18,999 jobs. With 4096-byte pages whole pages lie in that gap, so this first
  // release attempt takes the injected failure.
  internal::FailNextReleasesForTest(1);
  for (int i = 0; i < 19'000; ++i) pq.HeapPop();
  ASSERT_TRUE(pq.unmarkingError());
  EXPECT_EQ(pq.unmarkingError().Text(), "invalid argument");
  // No further release is attempted: the high-water mark stays put.
  const uint64_t hw = pq.highWater();
  for (int i = 0; i < 900; ++i) pq.HeapPop();
  EXPECT_EQ(pq.highWater(), hw);
  EXPECT_EQ(pq.Len(), 100);
}

// Growth must carry the jobs over and leave the index pointing at them, and a growth that fails
// must change nothing.
TEST(Heaps, PushIntoFullArrayDoubles) {
  JobIndex idx;
  repairPriorityQueue pq;
  repairRetryQueue rq;
  idx.Bind(pq.array(), rq.array());
  ASSERT_FALSE(pq.Open(&idx, 4, 100, 0));
  ASSERT_FALSE(rq.Open(&idx, 4, 100, kRetrySelect));
  ASSERT_FALSE(idx.Reserve(0));
  for (int i = 0; i < 5; ++i) {
    // Push itself checks no capacity, so arena and index room are reserved first. The fifth round
    // finds all 4 places taken and doubles the arena to 8.
    ASSERT_FALSE(pq.ReserveOne());
    ASSERT_FALSE(idx.Reserve(idx.size() + 1));
    pq.HeapPush(Job(i, 0, 1.0 - i * 0.1));
  }
  EXPECT_EQ(pq.capacity(), 8u);
  for (int i = 0; i < 5; ++i) {
    const uint64_t slot = idx.Find(Job(i, 0, 0).ID);
    ASSERT_NE(slot, JobIndex::kNoSlot);
    // The priority heap was opened with select 0, so a stored location is the plain array
    // position.
    EXPECT_EQ(pq.At(static_cast<int64_t>(idx.LocAt(slot))).ID, Job(i, 0, 0).ID);
  }
  EXPECT_EQ(pq.HeapPop().ID, Job(4, 0, 0).ID);
  // A failed growth leaves the heap as it was.
  for (int i = 5; i < 9; ++i) {
    ASSERT_FALSE(pq.ReserveOne());
    pq.HeapPush(Job(i, 0, 2.0));
  }
  // One pop and four pushes have filled all 8 places, so the next ReserveOne asks for 16. The
  // injected failure comes before memRealloc looks for room in the chunk, so it strikes even where
  // growth in place would do.
  internal::FailNextMapsForTest(1);
  internal::SetRemapEnabledForTest(false);
  errs::Error err = pq.ReserveOne();
  internal::SetRemapEnabledForTest(true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to realloc memory: cannot allocate memory");
  EXPECT_EQ(pq.Len(), 8);
  EXPECT_EQ(pq.capacity(), 8u);
}

TEST(Heaps, PriorityOrder) {
  auto j = [](double h, uint64_t att, uint64_t ins) {
    workq::RepairJob r = Job(1, 1, h);
    r.LastAttemptedAt = att;
    r.InsertedAt = ins;
    return r;
  };
  // Most rows come with their mirror image, because an order that is right one way round can still
  // be wrong the other.
  struct Case {
    workq::RepairJob a, b;
    bool less;
  } cases[] = {
      {j(0.1, 50, 50), j(0.2, 0, 0), true},
      {j(0.2, 0, 0), j(0.1, 50, 50), false},
      {j(0.5, 0, 9), j(0.5, 1, 1), true},    // never attempted first
      {j(0.5, 1, 1), j(0.5, 0, 9), false},
      {j(0.5, 3, 1), j(0.5, 4, 0), true},    // earlier attempt first
      {j(0.5, 4, 0), j(0.5, 4, 9), false},   // equal attempts: equal both ways
      {j(0.5, 4, 9), j(0.5, 4, 0), false},
      {j(0.5, 0, 1), j(0.5, 0, 2), true},    // earlier insert first
      {j(0.5, 0, 2), j(0.5, 0, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(PriorityOrder::Less(c.a, c.b), c.less);
  // Health 9 against 0 shows that the retry order looks at the attempt time alone.
  EXPECT_TRUE(RetryOrder::Less(j(9, 1, 0), j(0, 2, 0)));
  EXPECT_FALSE(RetryOrder::Less(j(0, 2, 0), j(9, 2, 0)));
}

TEST(Heaps, ScansRemoveExactly) {
  JobIndex idx;
  repairPriorityQueue pq;
  idx.Bind(pq.array(), nullptr);
  ASSERT_FALSE(pq.Open(&idx, 16, 100, 0));
  ASSERT_FALSE(idx.Reserve(16));
  const double healths[] = {0.5, 0.5000001, 0.1, 0.9, 0.5};
  for (int i = 0; i < 5; ++i) {
    workq::RepairJob j = Job(i, 0, healths[i]);
    j.UpdatedAt = 100 + i;
    pq.HeapPush(j);
  }
  // The comparison is strict: 0.5000001 and 0.9 go, and both jobs at exactly 0.5 stay. A scan does
  // not keep heap order, so the checks after it visit positions instead of popping.
  EXPECT_EQ(pq.trimQueue(0.5), 2);
  EXPECT_EQ(pq.Len(), 3);
  for (int64_t i = 0; i < pq.Len(); ++i) EXPECT_LE(pq.At(i).Health, 0.5);
  EXPECT_EQ(pq.trimQueue(std::nan("")), 0);
  // Cutoff equal to an update second keeps that job.
  const uint64_t minUpdated = std::min({pq.At(0).UpdatedAt, pq.At(1).UpdatedAt, pq.At(2).UpdatedAt});
  EXPECT_EQ(pq.cleanQueue(minUpdated), 0);
  EXPECT_EQ(pq.cleanQueue(1000), 3);
  EXPECT_EQ(pq.Len(), 0);
}

}  // namespace
}  // namespace workqueue
