/*
 * Checks the statistics a queue reports for its two heaps: counts, insertion and attempt ranges,
 * health bounds and histogram buckets. Each test builds a fresh queue on a fake clock, inserts
 * jobs with chosen fields, then compares the pair returned by Stat, priority heap first and retry
 * heap second. The clock matters because the age of a job's last attempt decides which heap it
 * lands in. Bucket order is unspecified, so the histogram checks look buckets up by their counts
 * instead of by position.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "satellite/workq/workqueue/queue.h"
#include "satellite/workq/workqueue/queue_test_helpers.h"

namespace workqueue {
namespace {

using testing::FakeClock;
using testing::Job;

// Makes a queue with a one-hour retry delay, room for 16 jobs at first, no job limit (0) and a
// release threshold of 100 elements. The queue's clock reads the caller's FakeClock by pointer, so
// that clock must outlive the queue; the tests declare it first for this reason.
std::unique_ptr<Queue> NewQ(FakeClock& clock) {
  auto q = Queue::NewQueue(logger::Nop(), testing::Meters(), timeutil::kHour, 16, 0, 100);
  EXPECT_TRUE(q);
  (*q)->SetNow(clock.Fn());
  return std::move(*q);
}

// With no jobs the insertion times are the Unix epoch and the attempt times are absent, which
// keeps "no attempts" distinct from an attempt at time 0.
TEST(Stat, EmptyQueue) {
  FakeClock clock;
  auto q = NewQ(clock);
  auto s = q->Stat(context::Context());
  ASSERT_TRUE(s);
  for (const workq::QueueStat* r : {&s->first, &s->second}) {
    EXPECT_EQ(r->Count, 0);
    EXPECT_EQ(r->MinInsertedAt, timeutil::Time::Unix(0, 0));
    EXPECT_EQ(r->MaxInsertedAt, timeutil::Time::Unix(0, 0));
    EXPECT_FALSE(r->MinAttemptedAt);
    EXPECT_FALSE(r->MaxAttemptedAt);
    EXPECT_EQ(r->MinSegmentHealth, 0);
    EXPECT_EQ(r->MaxSegmentHealth, 0);
    EXPECT_TRUE(r->Histogram.empty());
  }
  auto [ctx, cancel] = context::WithCancel(context::Context());
  cancel();
  EXPECT_TRUE(q->Stat(ctx));  // nothing to visit, nothing checked
  // One job is enough for the cancelled context to be seen, because the check runs at index 0.
  ASSERT_TRUE(*q->Insert(Job(1, 1, 0.5)));
  auto failed = q->Stat(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "context canceled");
}

TEST(Stat, RangesAndHistogram) {
  FakeClock clock;
  auto q = NewQ(clock);
  const uint64_t now = static_cast<uint64_t>(clock.now.Unix());
  // The two attempted rows are 9000 and 8000 seconds old, past the 3600-second retry delay, so
  // they join the never-attempted rows in the priority heap.
  struct Row {
    int16_t h, r, o;
    double health;
    uint64_t inserted, attempted;
  } rows[] = {
      {5, 10, 0, 0.3, 100, 0},
      {200, 10, 0, 0.9, 50, now - 9000},
      {300, 10, 0, 0.1, 300, now - 8000},
      {5, 10, 1, 0.5, 200, 0},
      {-1, 3, 4, 0.6, 150, 0},
      {-1, 9, 9, 0.6, 150, 0},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    // The stream number i + 1 gives each row its own ID, so no insert meets a duplicate.
    workq::RepairJob j = Job(i + 1, 0, rows[i].health);
    j.NumNormalizedHealthy = rows[i].h;
    j.NumNormalizedRetrievable = rows[i].r;
    j.NumOutOfPlacement = rows[i].o;
    j.InsertedAt = rows[i].inserted;
    j.LastAttemptedAt = rows[i].attempted;
    ASSERT_TRUE(*q->Insert(j));
  }
  workq::RepairJob waiting = Job(99, 0, 0.7);
  // An attempt 60 seconds ago is within the retry delay, so this job goes to the retry heap and
  // must not affect the priority record, whose minimum insertion time stays 50 and not 10.
  waiting.LastAttemptedAt = now - 60;
  waiting.InsertedAt = 10;
  ASSERT_TRUE(*q->Insert(waiting));

  auto s = q->Stat(context::Context());
  ASSERT_TRUE(s);
  const workq::QueueStat& p = s->first;
  EXPECT_EQ(p.Count, 6);
  EXPECT_EQ(p.MinInsertedAt, timeutil::Time::Unix(50, 0));
  EXPECT_EQ(p.MaxInsertedAt, timeutil::Time::Unix(300, 0));
  ASSERT_TRUE(p.MinAttemptedAt);
  EXPECT_EQ(*p.MinAttemptedAt, timeutil::Time::Unix(static_cast<int64_t>(now - 9000), 0));
  EXPECT_EQ(*p.MaxAttemptedAt, timeutil::Time::Unix(static_cast<int64_t>(now - 8000), 0));
  EXPECT_EQ(p.MinSegmentHealth, 0.1);
  EXPECT_EQ(p.MaxSegmentHealth, 0.9);
  // Buckets: {5,10,0}, {>=127,10,0} x2, {5,10,1}, {-1,...} x2.
  ASSERT_EQ(p.Histogram.size(), 4u);
  int64_t total = 0;
  for (const auto& b : p.Histogram) {
    total += b.Count;
    if (b.NumNormalizedHealthy >= 127) {
      EXPECT_EQ(b.Count, 2);
      // The bucket shows the uncapped count of whichever job comes first in the heap array, so
      // either value is right.
      EXPECT_TRUE(b.NumNormalizedHealthy == 200 || b.NumNormalizedHealthy == 300);
    }
    // Both rows with -1 healthy share a bucket although their other counts differ, because the
    // negative value fills the whole key.
    if (b.NumNormalizedHealthy == -1) {
      EXPECT_EQ(b.Count, 2);
    }
  }
  EXPECT_EQ(total, 6);
  const workq::QueueStat& r = s->second;
  EXPECT_EQ(r.Count, 1);
  EXPECT_EQ(r.MinInsertedAt, timeutil::Time::Unix(10, 0));
  EXPECT_EQ(*r.MinAttemptedAt, timeutil::Time::Unix(static_cast<int64_t>(now - 60), 0));
  EXPECT_EQ(r.MinSegmentHealth, 0.7);
  EXPECT_TRUE(r.Histogram.empty());
}

TEST(Stat, ExemplarIsFirstInArrayOrder) {
  FakeClock clock;
  auto q = NewQ(clock);
  for (int i = 0; i < 2; ++i) {
    workq::RepairJob j = Job(i + 1, 0, 0.5);
    j.NumOutOfPlacement = static_cast<int16_t>(i);
    ASSERT_TRUE(*q->Insert(j));
  }
  // A job with a different health can change the array order, so the expected exemplar is read
  // from the heap and not assumed to be the first job inserted.
  workq::RepairJob j = Job(3, 0, 0.1);
  ASSERT_TRUE(*q->Insert(j));
  auto s = q->Stat(context::Context());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->first.Histogram.size(), 2u);
  workq::SegmentIdentifier first0;
  {
    // Stat takes this same lock, so it is taken here only after Stat has returned. Nothing is
    // inserted in between, so the array is the one Stat walked.
    mutex::Lock g(q->lock());
    const auto& pq = q->priorityHeapLocked();
    for (int64_t i = 0; i < pq.Len(); ++i) {
      if (pq.At(i).NumOutOfPlacement == 0) {
        first0 = pq.At(i).ID;
        break;
      }
    }
  }
  for (const auto& b : s->first.Histogram) {
    if (b.NumOutOfPlacement == 0) {
      EXPECT_EQ(b.Count, 2);
      EXPECT_EQ(b.Exemplar, first0);
    }
  }
}

// The cap at 127 on each count: 126 keeps its own bucket, 127 and above share one, and a capped
// count never runs into the next field (a healthy count of 128 is not a retrievable count of 1).
TEST(Stat, HistogramCapBoundary) {
  struct Counts {
    int16_t h, r, o;
    int group;  // jobs of one group share a bucket
  };
  struct Case {
    const char* name;
    std::vector<Counts> jobs;
  } cases[] = {
      {"healthy", {{126, 0, 0, 0}, {127, 0, 0, 1}, {128, 0, 0, 1}, {32767, 0, 0, 1}}},
      {"retrievable", {{0, 126, 0, 0}, {0, 127, 0, 1}, {0, 128, 0, 1}}},
      {"out of placement", {{0, 0, 126, 0}, {0, 0, 127, 1}, {0, 0, 128, 1}}},
      {"no carry into the next field", {{128, 0, 0, 0}, {0, 1, 0, 1}, {0, 128, 0, 2}, {0, 0, 1, 3}}},
      {"all capped", {{127, 127, 127, 0}, {500, 300, 200, 0}, {126, 127, 127, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto q = NewQ(clock);
    // Keyed by uncapped counts, since a bucket reports those of its exemplar; any member of the
    // group may be that exemplar.
    std::map<std::tuple<int16_t, int16_t, int16_t>, int> groupOf;
    std::map<int, int64_t> groupSize;
    for (size_t i = 0; i < c.jobs.size(); ++i) {
      const Counts& k = c.jobs[i];
      workq::RepairJob j = Job(i + 1, 0, 0.5);
      j.NumNormalizedHealthy = k.h;
      j.NumNormalizedRetrievable = k.r;
      j.NumOutOfPlacement = k.o;
      ASSERT_TRUE(*q->Insert(j));
      groupOf[{k.h, k.r, k.o}] = k.group;
      ++groupSize[k.group];
    }
    auto s = q->Stat(context::Context());
    ASSERT_TRUE(s);
    ASSERT_EQ(s->first.Histogram.size(), groupSize.size());
    std::set<int> seen;
    for (const auto& b : s->first.Histogram) {
      auto it = groupOf.find({b.NumNormalizedHealthy, b.NumNormalizedRetrievable, b.NumOutOfPlacement});
      ASSERT_NE(it, groupOf.end()) << "the exemplar's own counts";
      // A repeated group means its jobs were split over two buckets; together with the size check
      // above, this proves one bucket for each group.
      EXPECT_TRUE(seen.insert(it->second).second) << "group " << it->second << " in two buckets";
      EXPECT_EQ(b.Count, groupSize[it->second]) << "group " << it->second;
    }
  }
}

}  // namespace
}  // namespace workqueue
