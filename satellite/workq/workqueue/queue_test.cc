/*
 * Checks the placement queue on a fake clock, first with small hand-written cases and then against
 * two reference models fed the same random operations. RunModel drives a queue and a Reference
 * side by side and compares results and heap lengths after each step; Reference keeps a flat map,
 * so it suits jobs with distinct keys. The test with ties uses HeapReference instead, which
 * replays the heap steps and is compared position by position. Several cases arm hooks that live
 * outside the queue, for failing maps or for index growth, and these must be used up or restored
 * before other queues are made.
 */
#include "satellite/workq/workqueue/queue.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "satellite/workq/workqueue/queue_test_helpers.h"

namespace workqueue {
namespace {

using testing::Consistent;
using testing::FakeClock;
using testing::Job;
using testing::MakeUUID;
using timeutil::kHour;
using timeutil::kMinute;
using timeutil::kSecond;

// Builds a queue with a one hour retry delay, on which the second counts in these tests rest.
// Advancing `clock` later is seen by the queue, so the clock must outlive it; the tests declare it
// first.
std::unique_ptr<Queue> NewTestQueue(FakeClock& clock, uint64_t maxItems = 0, uint64_t cap = 16) {
  auto q = Queue::NewQueue(logger::Nop(), testing::Meters(), kHour, cap, maxItems, 100);
  EXPECT_TRUE(q);
  (*q)->SetNow(clock.Fn());
  return std::move(*q);
}

using LenPair = std::pair<int64_t, int64_t>;

// Job times are whole Unix seconds, so the tests compare and offset them through this value.
uint64_t Sec(const FakeClock& c) { return static_cast<uint64_t>(c.now.Unix()); }

TEST(Queue, NewQueueFailures) {
  // Zero capacity is refused with the priority heap's message because that heap is mapped before
  // the retry heap.
  auto z = Queue::NewQueue(logger::Nop(), testing::Meters(), kHour, 0, 0, 100);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().Text(), "failed to mmap repair priority queue: invalid argument");
  internal::FailNextMapsForTest(1);
  auto p = Queue::NewQueue(logger::Nop(), testing::Meters(), kHour, 8, 0, 100);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "failed to mmap repair priority queue: cannot allocate memory");
  // The priority heap maps, the retry heap fails: nothing stays mapped.
  const int64_t live = internal::LiveMappingsForTest();
  // The second argument lets that many mappings succeed before the failures begin, so here the
  // second mapping fails.
  internal::FailNextMapsForTest(1, 1);
  auto r = Queue::NewQueue(logger::Nop(), testing::Meters(), kHour, 8, 0, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to mmap repair retry queue: cannot allocate memory");
  // An equal count shows that the priority heap, already mapped when the retry heap failed, was
  // unmapped again.
  EXPECT_EQ(internal::LiveMappingsForTest(), live);
  // The armed failure is used up, so the same arguments now work. The temporary queue is gone at
  // the end of the statement.
  EXPECT_TRUE(Queue::NewQueue(logger::Nop(), testing::Meters(), kHour, 8, 0, 100));
}

TEST(Queue, RetryTiming) {
  FakeClock clock;
  auto q = NewTestQueue(clock);
  workq::RepairJob recent = Job(1, 1, 0.5);
  // The delay is 3600 s: 600 s ago is still waiting, so this job enters the retry heap, while the
  // one attempted 7200 s ago goes straight to the priority heap.
  recent.LastAttemptedAt = Sec(clock) - 600;
  workq::RepairJob old = Job(2, 1, 0.9);
  old.LastAttemptedAt = Sec(clock) - 7200;
  EXPECT_TRUE(*q->Insert(recent));
  EXPECT_TRUE(*q->Insert(old));
  EXPECT_EQ(q->Len(), (LenPair(1, 1)));
  auto p = q->Pop();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ID, old.ID);
  // The priority heap is empty although one job is still queued, since a waiting job is not served
  // early.
  EXPECT_FALSE(q->Pop());
  // 600 s plus 50 minutes is exactly 3600 s. The wait holds only while the elapsed time is less
  // than the delay, so the job becomes ready at this very second.
  clock.Advance(50 * kMinute);
  EXPECT_EQ(q->Len(), (LenPair(0, 1)));  // Len does not promote
  // Inspect moves ready retry jobs before it looks, which the changed lengths below prove.
  auto i = q->Inspect(recent.ID.StreamID, 1);
  ASSERT_TRUE(i);
  EXPECT_EQ(q->Len(), (LenPair(1, 0)));
  EXPECT_EQ(q->Pop()->ID, recent.ID);

  // nowMarker becomes the current second and lands in the retry heap.
  workq::RepairJob marked = Job(3, 1, 0.1);
  // The marker must be replaced before the heap is chosen: 0 s have then passed since the attempt,
  // which is less than the delay.
  marked.LastAttemptedAt = workq::nowMarker;
  marked.InsertedAt = workq::nowMarker;
  EXPECT_TRUE(*q->Insert(marked));
  workq::RepairJob got = q->PeekRetry();
  EXPECT_EQ(got.LastAttemptedAt, Sec(clock));
  EXPECT_EQ(got.InsertedAt, Sec(clock));
  EXPECT_EQ(got.UpdatedAt, Sec(clock));
  EXPECT_TRUE(Consistent(*q));
}

TEST(Queue, MergeAndMoves) {
  FakeClock clock;
  auto q = NewTestQueue(clock);
  workq::RepairJob a = Job(1, 1, 0.5);
  a.NumAttempts = 3;
  a.InsertedAt = 1000;
  EXPECT_TRUE(*q->Insert(a));
  // The copy keeps the segment's ID, so inserting it merges into the stored job and returns false.
  workq::RepairJob b = a;
  b.NumAttempts = 4;
  b.InsertedAt = 2000;
  b.Health = 0.25;
  b.NumOutOfPlacement = 5;
  EXPECT_FALSE(*q->Insert(b));
  auto got = q->Inspect(a.ID.StreamID, 1);
  ASSERT_TRUE(got);
  // Attempts add up, 3 + 4 = 7, and the first insertion time stays; health and the other values
  // come from the newer job.
  EXPECT_EQ(got->NumAttempts, 7);
  EXPECT_EQ(got->InsertedAt, 1000u);
  EXPECT_EQ(got->Health, 0.25);
  EXPECT_EQ(got->NumOutOfPlacement, 5);
  // 65535 + 1 wraps to 0.
  b.NumAttempts = 65535 - 7 + 1;
  // The stored count is 7, and 7 + 65529 = 65536 does not fit in 16 bits.
  EXPECT_FALSE(*q->Insert(b));
  EXPECT_EQ(q->Inspect(a.ID.StreamID, 1)->NumAttempts, 0);
  // A recent attempt moves it to the retry heap; attempt 0 moves it back.
  b.LastAttemptedAt = Sec(clock) - 10;
  // Changing heaps is still an update, so the result is false and the total length stays at one.
  EXPECT_FALSE(*q->Insert(b));
  EXPECT_EQ(q->Len(), (LenPair(0, 1)));
  EXPECT_TRUE(Consistent(*q));
  b.LastAttemptedAt = 0;
  EXPECT_FALSE(*q->Insert(b));
  EXPECT_EQ(q->Len(), (LenPair(1, 0)));
  EXPECT_TRUE(Consistent(*q));
  q->Truncate();
  EXPECT_EQ(q->Len(), (LenPair(0, 0)));
  // True shows that Truncate also cleared the index; a leftover entry would have made this an
  // update.
  EXPECT_TRUE(*q->Insert(b));
}

TEST(Queue, Eviction) {
  FakeClock clock;
  {
    auto q = NewTestQueue(clock, 3);
    // Healths 0.1, 0.2 and 0.3 fill the queue to its limit, so the next new job has to push one
    // out.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(*q->Insert(Job(i, 0, 0.1 * (i + 1))));
    EXPECT_TRUE(*q->Insert(Job(9, 0, 0.05)));
    EXPECT_FALSE(q->Inspect(Job(2, 0, 0).ID.StreamID, 0));  // the healthiest went
    EXPECT_EQ(q->Len(), (LenPair(3, 0)));
  }
  {
    // Here the retry heap is the longer one, two jobs against one, so the victim is taken from it
    // even though the priority heap holds a job of health 0.9.
    auto q = NewTestQueue(clock, 3);
    ASSERT_TRUE(*q->Insert(Job(0, 0, 0.9)));
    for (int i = 1; i <= 2; ++i) {
      workq::RepairJob r = Job(i, 0, 0.1);
      // Attempts lie 99 s and 98 s back, so job 2 has the latest attempt and is the greatest in
      // the retry order.
      r.LastAttemptedAt = Sec(clock) - 100 + i;
      ASSERT_TRUE(*q->Insert(r));
    }
    EXPECT_TRUE(*q->Insert(Job(9, 0, 0.5)));
    // Delete serves as the look-up here, as it returns false for a job that is not queued.
    EXPECT_FALSE(q->Delete(Job(2, 0, 0).ID.StreamID, 0));  // the latest attempt went
    EXPECT_TRUE(q->Delete(Job(1, 0, 0).ID.StreamID, 0));
  }
  {
    // With no item limit the capacity of 4 is only the starting room, and the heap has to grow to
    // hold all 100.
    auto q = NewTestQueue(clock, 0, 4);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(*q->Insert(Job(i, 0, 0.5)));
    EXPECT_EQ(q->Len().first, 100);
  }
}

TEST(Queue, EmptyAnswersAndDelete) {
  FakeClock clock;
  auto q = NewTestQueue(clock);
  EXPECT_FALSE(q->Pop());
  EXPECT_FALSE(q->Peek());
  workq::RepairJob zero = q->PeekRetry();
  EXPECT_EQ(zero.ID, workq::SegmentIdentifier{});
  EXPECT_EQ(zero.LastAttemptedAt, 0u);
  EXPECT_FALSE(q->Delete(MakeUUID(1), 1));
  // Delete never promotes.
  workq::RepairJob r = Job(1, 1, 0.5);
  r.LastAttemptedAt = Sec(clock) - 10;
  ASSERT_TRUE(*q->Insert(r));
  // The delay is now long over, so an operation that promotes would move the job; the lengths
  // after the failed Delete show it stayed.
  clock.Advance(2 * kHour);
  EXPECT_FALSE(q->Delete(MakeUUID(5), 1));
  EXPECT_EQ(q->Len(), (LenPair(0, 1)));
  EXPECT_TRUE(q->Delete(r.ID.StreamID, 1));
  EXPECT_EQ(q->Len(), (LenPair(0, 0)));
}

TEST(Queue, CleanAndTrim) {
  FakeClock clock;
  auto q = NewTestQueue(clock);
  // Job i is updated at second `first` + i, and the odd ones have a recent attempt, so both heaps
  // hold five jobs and each scan has to cover both.
  for (int i = 0; i < 10; ++i) {
    workq::RepairJob j = Job(i, 0, 0.5 + 0.25 * (i % 3));  // 0.5, 0.75, 1.0
    if (i % 2) j.LastAttemptedAt = Sec(clock) - 5;
    ASSERT_TRUE(*q->Insert(j));
    clock.Advance(kSecond);
  }
  // The loop advanced the clock ten times, so this is the second in which job 0 was inserted.
  const uint64_t first = Sec(clock) - 10;
  // Cutoffs at or before the epoch, the zero time included, remove nothing.
  EXPECT_EQ(q->Clean(timeutil::Time()), 0);
  EXPECT_EQ(q->Clean(timeutil::Time::Unix(0, 0)), 0);
  EXPECT_EQ(q->Clean(timeutil::Time::Unix(-5, 0)), 0);
  // The comparison is strict: job 0, updated in exactly this second, stays.
  EXPECT_EQ(q->Clean(timeutil::Time::Unix(static_cast<int64_t>(first), 0)), 0);
  // The fraction is dropped, so the cutoff is `first` + 2. Jobs 0 and 1 go and job 2 stays;
  // rounding up would have removed three.
  EXPECT_EQ(q->Clean(timeutil::Time::Unix(static_cast<int64_t>(first) + 2, 999'999'999)), 2);
  EXPECT_TRUE(Consistent(*q));
  // Remaining: jobs 2..9; healths 1.0 at 2, 5, 8.
  EXPECT_EQ(q->Trim(1.0), 0);
  // Only healths above the threshold go, so the jobs at exactly 0.75 are kept.
  EXPECT_EQ(q->Trim(0.75), 3);
  EXPECT_TRUE(Consistent(*q));
  for (int i = 2; i < 10; ++i) {
    const bool kept = i % 3 != 2;
    EXPECT_EQ(q->Inspect(Job(i, 0, 0).ID.StreamID, 0).has_value(), kept) << i;
  }
  EXPECT_EQ(q->Len().first + q->Len().second, 5);
  // Finds a job after scans that moved others about, so its index entry must have followed it to
  // its present position.
  EXPECT_TRUE(q->Delete(Job(3, 0, 0).ID.StreamID, 0));
  EXPECT_TRUE(Consistent(*q));
  // No health compares greater than NaN, so nothing is removed.
  EXPECT_EQ(q->Trim(std::nan("")), 0);
}

TEST(Queue, TestingSetters) {
  FakeClock clock;
  auto q = NewTestQueue(clock);
  workq::RepairJob j = Job(1, 1, 0.5);
  j.LastAttemptedAt = Sec(clock) - 10;
  ASSERT_TRUE(*q->Insert(j));
  EXPECT_EQ(q->TestingSetAttemptedTime(MakeUUID(99), 1, timeutil::Time()), 0);
  // The zero time clears the attempt, and a job without an attempt does not wait, so it changes
  // heaps at once.
  EXPECT_EQ(q->TestingSetAttemptedTime(j.ID.StreamID, 1, timeutil::Time()), 1);
  EXPECT_EQ(q->Len(), (LenPair(1, 0)));
  EXPECT_EQ(q->Peek()->LastAttemptedAt, 0u);
  // nowMarker means now: back to the retry heap.
  EXPECT_EQ(q->TestingSetAttemptedTime(j.ID.StreamID, 1, timeutil::Time::Unix(workq::nowMarker, 0)), 1);
  EXPECT_EQ(q->Len(), (LenPair(0, 1)));
  EXPECT_EQ(q->PeekRetry().LastAttemptedAt, Sec(clock));
  // A time before the epoch reads as unset, not as a huge number.
  EXPECT_EQ(q->TestingSetAttemptedTime(j.ID.StreamID, 1, timeutil::Time::Unix(-100, 0)), 1);
  // Minus 100 cast to an unsigned number would look like an attempt far in the future and keep the
  // job waiting.
  EXPECT_EQ(q->Len(), (LenPair(1, 0)));
  EXPECT_EQ(q->Peek()->LastAttemptedAt, 0u);
  // Far-future and far-past times: no overflow in the retry arithmetic.
  EXPECT_EQ(q->TestingSetAttemptedTime(j.ID.StreamID, 1, timeutil::Time::Unix(INT64_MAX / 2, 0)), 1);
  // An attempt in the future gives a negative elapsed time, which is below the delay, so the job
  // waits.
  EXPECT_EQ(q->Len(), (LenPair(0, 1)));
  // The update time has no part in choosing the heap, so the job is still found through PeekRetry.
  EXPECT_EQ(q->TestingSetUpdatedTime(j.ID.StreamID, 1, timeutil::Time::Unix(42, 0)), 1);
  EXPECT_EQ(q->PeekRetry().UpdatedAt, 42u);
  EXPECT_EQ(q->TestingSetUpdatedTime(MakeUUID(99), 1, timeutil::Time::Unix(42, 0)), 0);
  EXPECT_TRUE(Consistent(*q));
  // A huge stored attempt time (pushed as is) does not wrap into "long ago".
  workq::RepairJob f = Job(2, 2, 0.1);
  // Read as a signed number this is -1, one second before the epoch, which would count as long
  // past and put the job in the priority heap.
  f.LastAttemptedAt = UINT64_MAX;
  ASSERT_TRUE(*q->Insert(f));
  EXPECT_EQ(q->Len(), (LenPair(0, 2)));
}

TEST(Queue, StopAndDestroy) {
  FakeClock clock;
  auto q = NewTestQueue(clock);
  ASSERT_TRUE(*q->Insert(Job(1, 1, 0.5)));
  q->Stop();
  // A second Stop has to be harmless.
  q->Stop();
  auto r = q->Insert(Job(2, 1, 0.5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "queue is stopped");
  EXPECT_FALSE(q->Pop());
  EXPECT_EQ(q->Len(), (LenPair(0, 0)));
  EXPECT_FALSE(q->Stat(context::Context()));
  const int64_t live = internal::LiveMappingsForTest();
  q->Destroy();
  // Stop leaves the heaps mapped; Destroy is what unmaps them, one mapping for each heap.
  EXPECT_EQ(internal::LiveMappingsForTest(), live - 2);
  // The mappings are already gone, so this call and the two after it must not touch heap memory;
  // they answer as for an empty queue.
  q->Destroy();
  EXPECT_FALSE(q->Peek());
  EXPECT_EQ(q->Clean(timeutil::Time::Unix(1'000'000'000'0, 0)), 0);
}

TEST(Queue, GrowthFailureLeavesQueueUnchanged) {
  FakeClock clock;
  auto q = NewTestQueue(clock, 0, 4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(*q->Insert(Job(i, 0, 0.5)));
  // The four jobs fill the initial capacity, so the next new job needs a larger mapping, and that
  // one fails.
  internal::FailNextMapsForTest(1);
  auto r = q->Insert(Job(9, 0, 0.1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to realloc memory: cannot allocate memory");
  EXPECT_EQ(q->Len().first, 4);
  // Looked up through the index, which must not have kept an entry for the job that was refused.
  EXPECT_FALSE(q->Inspect(Job(9, 0, 0).ID.StreamID, 0));
  EXPECT_TRUE(Consistent(*q));
  // With the failure used up, the same insert succeeds and, having the lowest health, the job is
  // served first.
  EXPECT_TRUE(*q->Insert(Job(9, 0, 0.1)));
  EXPECT_EQ(q->Pop()->ID, Job(9, 0, 0).ID);
}

// Counts the error entries written to it.
class ErrorCount : public logger::Core {
 public:
  // Lets every level through, so that the choice of what to count lies in Write alone.
  bool Enabled(logger::Level) const override { return true; }
  void Write(const logger::Entry& e, std::span<const logger::Field>, std::span<const logger::Field>) override {
    if (e.level == logger::Level::Error) ++errors;
  }
  int errors = 0;
};

TEST(Queue, GrowthFailureIsLoggedOncePerRun) {
  FakeClock clock;
  auto core = std::make_shared<ErrorCount>();
  auto made = Queue::NewQueue(logger::Logger(core), testing::Meters(), kHour, 4, 0, 100);
  ASSERT_TRUE(made);
  auto& q = **made;
  q.SetNow(clock.Fn());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(*q.Insert(Job(i, 0, 0.5)));
  // Each of the three inserts below tries to grow and uses up one failure, yet they form one run
  // and give one error entry.
  internal::FailNextMapsForTest(3);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(q.Insert(Job(10 + i, 0, 0.5)));
  EXPECT_EQ(core->errors, 1);
  // The growth succeeds (to 8); once full again, the next failure starts a new run.
  for (int i = 20; i < 24; ++i) ASSERT_TRUE(*q.Insert(Job(i, 0, 0.5)));
  ASSERT_EQ(q.Len().first, 8);
  // The successful growth in between ended the first run, so this failure must be logged again,
  // making two entries in all.
  internal::FailNextMapsForTest(1);
  ASSERT_FALSE(q.Insert(Job(30, 0, 0.5)));
  EXPECT_EQ(core->errors, 2);
}

TEST(Queue, IndexGrowthFailureLeavesQueueUnchanged) {
  FakeClock clock;
  auto q = NewTestQueue(clock, 0, 1024);
  // The first index table holds 1024 slots, 7/8 of them usable.
  for (int i = 0; i < 896; ++i) ASSERT_TRUE(*q->Insert(Job(i, 0, 0.5)));
  // The heap, full at 896 too, grows first; the index's growth is the one that fails.
  internal::FailNextMapsForTest(1, 1);
  // The heap's larger mapping has already succeeded when this fails, so the insert must stop
  // before the job is placed in the heap.
  auto r = q->Insert(Job(5000, 0, 0.1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to grow job index: cannot allocate memory");
  EXPECT_EQ(q->Len().first, 896);
  EXPECT_TRUE(Consistent(*q));
  // An update needs no room and still works.
  EXPECT_FALSE(*q->Insert(Job(3, 0, 0.2)));
  EXPECT_TRUE(*q->Insert(Job(5000, 0, 0.1)));
  EXPECT_EQ(q->Pop()->ID, Job(5000, 0, 0).ID);
  EXPECT_TRUE(Consistent(*q));
}

TEST(Queue, Meters) {
  FakeClock clock;
  // Declared before the queue because the queue keeps a reference to the scope and must not
  // outlive it.
  metrics::Scope mon("workqueue");
  auto made = Queue::NewQueue(logger::Nop(), mon, kHour, 16, 0, 100);
  ASSERT_TRUE(made);
  auto& q = *made;
  q->SetNow(clock.Fn());
  metrics::Tags tags{{"placement", "7"}};
  auto& ins = mon.GetMeter("workq_insert_p", tags);
  auto& upd = mon.GetMeter("workq_update_p", tags);
  auto& push = mon.GetMeter("workq_push_p", tags);
  auto& pop = mon.GetMeter("workq_pop_p", tags);
  auto& peek = mon.GetMeter("workq_peek_p", tags);
  auto& popAll = mon.GetMeter("workq_pop");
  // The scope is the queue's alone: every meter starts at zero.
  const int64_t i0 = ins.Total(), u0 = upd.Total(), p0 = push.Total(), o0 = pop.Total(), k0 = peek.Total(),
                a0 = popAll.Total();
  EXPECT_EQ(i0 + u0 + p0 + o0 + k0 + a0, 0);
  workq::RepairJob j = Job(1, 1, 0.5);
  j.Placement = 7;
  ASSERT_TRUE(*q->Insert(j));
  ASSERT_FALSE(*q->Insert(j));
  ASSERT_TRUE(q->Peek());
  ASSERT_TRUE(q->Pop());
  EXPECT_FALSE(q->Peek());
  // Both Insert calls count here, the merge included; only the new job counts as a push and only
  // the merge as an update.
  EXPECT_EQ(ins.Total() - i0, 2);
  EXPECT_EQ(upd.Total() - u0, 1);
  EXPECT_EQ(push.Total() - p0, 1);
  EXPECT_EQ(pop.Total() - o0, 1);
  // Peek ran twice, but the one on the empty queue returned no job and is not counted.
  EXPECT_EQ(peek.Total() - k0, 1);
  EXPECT_EQ(popAll.Total() - a0, 1);
}

// The orders written out as sort keys, independent of the queue's comparators.
bool RefPriorityLess(const workq::RepairJob& a, const workq::RepairJob& b) {
  // Health comes first, then jobs without an attempt, then the older time. At equal health 0.5, a
  // job inserted at 2000 and not yet attempted has the key (0.5, false, 2000) and precedes one
  // attempted at 1000, whose key is (0.5, true, 1000).
  auto key = [](const workq::RepairJob& j) {
    return std::make_tuple(j.Health, j.LastAttemptedAt != 0, j.LastAttemptedAt != 0 ? j.LastAttemptedAt : j.InsertedAt);
  };
  return key(a) < key(b);
}
bool RefRetryLess(const workq::RepairJob& a, const workq::RepairJob& b) { return a.LastAttemptedAt < b.LastAttemptedAt; }

// The queue against a brute-force reference: a plain list of jobs with the rules written
// directly, driven by random operations on a fake clock. Healths and attempt times are kept
// distinct so that "the minimum" and "the maximum" name one job.
struct Reference {
  struct Entry {
    workq::RepairJob job;
    bool retry;
  };
  std::map<std::pair<uint64_t, uint64_t>, Entry> jobs;  // (stream a, position) -> entry
  uint64_t maxItems;
  int64_t retryAfter = 3600;

  // Takes only the first eight bytes of the stream ID, so the model works only while the test
  // streams differ in them.
  static std::pair<uint64_t, uint64_t> Key(const workq::RepairJob& j) {
    uint64_t a;
    std::memcpy(&a, &j.ID.StreamID, 8);
    return {a, j.ID.Position};
  }
  // The subtraction is signed so that an attempt in the future gives a negative number and waits.
  // After 3599 s the job waits, after 3600 s it does not; 0 means no attempt.
  bool Waiting(uint64_t last, uint64_t now) const {
    return last != 0 && static_cast<int64_t>(now) - static_cast<int64_t>(last) < retryAfter;
  }
  int64_t Count(bool retry) const {
    int64_t n = 0;
    for (auto& [k, e] : jobs) n += e.retry == retry;
    return n;
  }
  // Scans all entries of one heap for its least or greatest job and returns end() if that heap is
  // empty. The comparison is strict, so on a tie the entry earlier in key order wins.
  template <class Less>
  decltype(jobs)::iterator Extreme(bool retry, bool max, Less less) {
    auto best = jobs.end();
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
      if (it->second.retry != retry) continue;
      if (best == jobs.end() || (max ? less(best->second.job, it->second.job) : less(it->second.job, best->second.job))) {
        best = it;
      }
    }
    return best;
  }
  bool Insert(workq::RepairJob j, uint64_t now) {
    // Must come before the calls to Waiting, which would otherwise compare the marker itself with
    // the clock.
    if (j.LastAttemptedAt == workq::nowMarker) j.LastAttemptedAt = now;
    j.UpdatedAt = now;
    auto it = jobs.find(Key(j));
    if (it != jobs.end()) {
      j.NumAttempts = static_cast<uint16_t>(j.NumAttempts + it->second.job.NumAttempts);
      j.InsertedAt = it->second.job.InsertedAt;
      // The new job replaces the old one whole, apart from the sum and the insertion time carried
      // over above, and its heap is worked out afresh.
      it->second = {j, Waiting(j.LastAttemptedAt, now)};
      return false;
    }
    if (j.InsertedAt == 0 || j.InsertedAt == workq::nowMarker) j.InsertedAt = now;
    while (maxItems != 0 && jobs.size() >= maxItems) {
      // The longer heap gives up a job, and the priority heap does so on a tie. At the limit at
      // least one job is queued, so the chosen heap is not empty and the victim exists.
      const bool fromRetry = Count(false) < Count(true);
      auto victim = fromRetry ? Extreme(true, true, RefRetryLess) : Extreme(false, true, RefPriorityLess);
      jobs.erase(victim);
    }
    jobs[Key(j)] = {j, Waiting(j.LastAttemptedAt, now)};
    return true;
  }
  void Promote(uint64_t now) {
    for (auto& [k, e] : jobs) {
      if (e.retry && !Waiting(e.job.LastAttemptedAt, now)) e.retry = false;
    }
  }
  // Stands for both Pop and Peek; promotion happens either way, as it does in the queue.
  std::optional<workq::RepairJob> Pop(uint64_t now, bool remove) {
    Promote(now);
    auto it = Extreme(false, false, RefPriorityLess);
    if (it == jobs.end()) return std::nullopt;
    workq::RepairJob j = it->second.job;
    if (remove) jobs.erase(it);
    return j;
  }
};

// Compares bytes rather than chosen fields, so a value that was lost or altered shows up even if
// it plays no part in the order.
bool SameJob(const workq::RepairJob& a, const workq::RepairJob& b) { return std::memcmp(&a, &b, 72) == 0; }

struct ModelRun {
  uint64_t seed;
  int rounds;
  int steps;
  int streams;
  uint64_t maxItemsBase;  // rounds with a cap use maxItemsBase + up to 2 * maxItemsBase
  int truncatePermille;   // chance of a Truncate per step
  // Counted: steps that ended with an index growth in progress, and growths started.
  int64_t migratingSteps = 0;
  int64_t growths = 0;
};

// Runs each round on a fresh queue and model. The assertions are fatal but only return from this
// function, so a caller with more work to do must check for failure itself.
void RunModel(ModelRun& run) {
  std::mt19937_64 rng(run.seed);
  for (int round = 0; round < run.rounds; ++round) {
    FakeClock clock;
    // Every third round has no limit. With a base of 20 the others get a limit from 20 to 59.
    const uint64_t maxItems = round % 3 == 0 ? 0 : run.maxItemsBase + rng() % (2 * run.maxItemsBase);
    auto q = NewTestQueue(clock, maxItems, 4);
    Reference ref;
    ref.maxItems = maxItems;
    uint64_t healthCounter = 0, attemptCounter = 0;
    // 7919 and 100003 share no factor, so the first 100003 values differ, far more than a round
    // uses. They also jump about: step 12 gives 95028, step 13 gives 102947 - 100003 = 2944.
    auto distinctHealth = [&] { return static_cast<double>((healthCounter++ * 7919) % 100003) / 100003.0; };
    const int streams = run.streams;
    bool wasMigrating = false;
    for (int step = 0; step < run.steps; ++step) {
      // Read before the operation; the clock moves only in the last branch, so queue and model
      // work with the same second.
      const uint64_t now = Sec(clock);
      const int op = static_cast<int>(rng() % 100);
      if (op < 40) {
        workq::RepairJob j = Job(rng() % streams, rng() % 2, distinctHealth());
        j.NumAttempts = static_cast<uint16_t>(rng() % 3);
        j.NumNormalizedHealthy = static_cast<int16_t>(rng() % 50);
        // Kind 0 leaves the attempt as Job made it and 1 means now. Kind 2 lies 1000 to 1996 s
        // back and waits; kind 3 lies at least 4,000,000 s back and is ready at once.
        const int kind = static_cast<int>(rng() % 4);
        if (kind == 1) j.LastAttemptedAt = workq::nowMarker;
        // Distinct attempt seconds, recent or old.
        if (kind >= 2) j.LastAttemptedAt = now - (kind == 2 ? 1 : 4000) * 1000 - (attemptCounter++ % 997);
        if (rng() % 5 == 0) j.InsertedAt = workq::nowMarker;
        auto got = q->Insert(j);
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, ref.Insert(j, now)) << step;
      } else if (op < 55) {
        auto a = q->Pop();
        auto b = ref.Pop(now, true);
        ASSERT_EQ(a.has_value(), b.has_value()) << step;
        if (a) {
          ASSERT_TRUE(SameJob(*a, *b)) << step;
        }
      } else if (op < 62) {
        auto a = q->Peek();
        auto b = ref.Pop(now, false);
        ASSERT_EQ(a.has_value(), b.has_value()) << step;
        if (a) {
          ASSERT_TRUE(SameJob(*a, *b)) << step;
        }
      } else if (op < 70) {
        workq::RepairJob probe = Job(rng() % streams, rng() % 2, 0);
        // Inspect promotes inside the queue, so the model has to as well, or the lengths compared
        // at the end of the step would differ.
        ref.Promote(now);
        auto a = q->Inspect(probe.ID.StreamID, probe.ID.Position);
        auto it = ref.jobs.find(Reference::Key(probe));
        ASSERT_EQ(a.has_value(), it != ref.jobs.end());
        if (a) {
          ASSERT_TRUE(SameJob(*a, it->second.job));
        }
      } else if (op < 77) {
        workq::RepairJob probe = Job(rng() % streams, rng() % 2, 0);
        // Neither side promotes here, so a job whose delay is over is still counted in the retry
        // heap afterwards.
        ASSERT_EQ(q->Delete(probe.ID.StreamID, probe.ID.Position), ref.jobs.erase(Reference::Key(probe)) == 1);
      } else if (op < 80) {
        const uint64_t cutoff = now - rng() % 200;
        int64_t want = 0;
        for (auto it = ref.jobs.begin(); it != ref.jobs.end();) {
          if (it->second.job.UpdatedAt < cutoff) {
            it = ref.jobs.erase(it);
            ++want;
          } else {
            ++it;
          }
        }
        ASSERT_EQ(q->Clean(timeutil::Time::Unix(static_cast<int64_t>(cutoff), 0)), want);
      } else if (op < 82) {
        // Thresholds run from 0.6 to 0.99, so a trim takes the healthier part and leaves the model
        // with jobs to go on with.
        const double threshold = 0.6 + static_cast<double>(rng() % 40) / 100.0;
        int64_t want = 0;
        for (auto it = ref.jobs.begin(); it != ref.jobs.end();) {
          if (it->second.job.Health > threshold) {
            it = ref.jobs.erase(it);
            ++want;
          } else {
            ++it;
          }
        }
        ASSERT_EQ(q->Trim(threshold), want);
      } else if (op < 83) {
        // One step in 100 gets here, and a second draw out of 100 decides. A value of 100
        // truncates each time, a value of 5 in about one step of 2000.
        if (static_cast<int>(rng() % 100) < run.truncatePermille) {
          q->Truncate();
          ref.jobs.clear();
        }
      } else {
        clock.Advance((static_cast<int64_t>(rng() % 600)) * kSecond);
      }
      // Compared per heap, not as a sum, so a job that sits in the wrong heap is caught in the
      // step that put it there.
      auto len = q->Len();
      ASSERT_EQ(len.first, ref.Count(false)) << "step " << step;
      ASSERT_EQ(len.second, ref.Count(true)) << "step " << step;
      bool migrating;
      {
        // The index may be read only under the lock. The block ends before the queue is used
        // again, since its operations take the lock themselves.
        mutex::Lock g(q->lock());
        migrating = q->indexLocked().migrating();
      }
      run.migratingSteps += migrating;
      // Counts a growth when it is first seen in progress. One that starts in the step in which
      // the last one finished is not counted apart, so the total is a lower bound.
      run.growths += migrating && !wasMigrating;
      // Every step while a growth runs: both tables at once are where slot numbers go wrong.
      if (step % 50 == 0 || migrating || wasMigrating) {
        // Including `wasMigrating` also checks the step in which a growth came to its end.
        ASSERT_TRUE(Consistent(*q)) << step;
      }
      wasMigrating = migrating;
    }
    ASSERT_TRUE(Consistent(*q));
  }
}

TEST(Queue, ModelBased) {
  // 80 streams with two positions make only 160 segments, so inserts often meet a queued job and
  // merge.
  ModelRun run{.seed = 7, .rounds = 12, .steps = 2500, .streams = 80, .maxItemsBase = 20, .truncatePermille = 100};
  RunModel(run);
}

// The same model with a tiny first index table and small growth steps, so that the index grows
// many times in mid-sequence and its old and new tables live side by side across inserts,
// updates, moves between the heaps, pops, deletes, evictions, cleans, trims and truncates.
TEST(Queue, ModelBasedThroughIndexGrowth) {
  // A destructor resets the hook even when the test leaves early through a failed assertion or the
  // return below.
  struct Restore {
    ~Restore() { internal::SetIndexGrowthForTest(0, 0); }
  } restore;
  int64_t growths = 0, migratingSteps = 0;
  // 1 slot per step cannot keep up with inserts, so the next growth must finish the last one.
  for (uint64_t stepSlots : {1, 2, 3, 7}) {
    // Set before RunModel makes its queues, so that their index tables start at 8 slots.
    internal::SetIndexGrowthForTest(8, stepSlots);
    ModelRun run{.seed = 11 + stepSlots, .rounds = 24, .steps = 3000, .streams = 600, .maxItemsBase = 150,
                 .truncatePermille = 5};
    RunModel(run);
    // A fatal failure inside RunModel does not end this function, so without the check the next
    // step size would still run.
    if (HasFatalFailure()) return;
    growths += run.growths;
    migratingSteps += run.migratingSteps;
  }
  // Without these minimums the test could pass while hardly touching the two-table state it is
  // meant to cover.
  EXPECT_GE(growths, 200);
  EXPECT_GE(migratingSteps, 2000);
  std::printf("index growths: %ld, steps during a growth: %ld\n", static_cast<long>(growths),
              static_cast<long>(migratingSteps));
}

// The queue's steps written out over two plain min-max heaps of jobs, with linear look-ups and
// the reference orders: it fixes which of several equal jobs comes first, where the Reference
// above can only say "one of the least".
struct HeapReference {
  // Supplies the operations that the twinheap functions work through. Push and Pop touch only the
  // end of the array; twinheap does the swaps that keep the order.
  template <bool (*LessFn)(const workq::RepairJob&, const workq::RepairJob&)>
  struct Heap {
    std::vector<workq::RepairJob> v;
    int64_t Len() const { return static_cast<int64_t>(v.size()); }
    bool Less(int64_t i, int64_t j) const { return LessFn(v[i], v[j]); }
    void Swap(int64_t i, int64_t j) { std::swap(v[i], v[j]); }
    void Push(const workq::RepairJob& j) { v.push_back(j); }
    workq::RepairJob Pop() {
      workq::RepairJob j = v.back();
      v.pop_back();
      return j;
    }
    int64_t Find(const workq::SegmentIdentifier& id) const {
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].ID == id) return static_cast<int64_t>(i);
      }
      return -1;
    }
    // The removal scan: a removed job is swapped with the last and dropped; then the order is
    // restored over the whole array.
    template <class Pred>
    int64_t RemoveWhere(Pred remove) {
      int64_t removed = 0;
      for (size_t i = 0; i < v.size();) {
        if (!remove(v[i])) {
          ++i;
          continue;
        }
        // The index stays put after a removal because the job swapped in has not been tested yet:
        // removing A from [A, B, C] leaves [C, B], and C is examined next.
        std::swap(v[i], v.back());
        v.pop_back();
        ++removed;
      }
      twinheap::Init(*this);
      return removed;
    }
  };
  Heap<RefPriorityLess> pq;
  Heap<RefRetryLess> rq;
  uint64_t maxItems = 0;
  int64_t retryAfter = 3600;

  bool Waiting(uint64_t last, uint64_t now) const {
    return last != 0 && static_cast<int64_t>(now) - static_cast<int64_t>(last) < retryAfter;
  }
  void Place(const workq::RepairJob& j, bool retry) {
    if (retry) {
      twinheap::Push(rq, j);
    } else {
      twinheap::Push(pq, j);
    }
  }
  bool Insert(workq::RepairJob j, uint64_t now) {
    if (j.LastAttemptedAt == workq::nowMarker) j.LastAttemptedAt = now;
    j.UpdatedAt = now;
    const bool toRetry = Waiting(j.LastAttemptedAt, now);
    // An ID is in at most one heap, so a miss in the priority heap together with a hit means the
    // retry heap.
    if (int64_t p = pq.Find(j.ID); p >= 0 || rq.Find(j.ID) >= 0) {
      const bool inRetry = p < 0;
      if (inRetry) p = rq.Find(j.ID);
      const workq::RepairJob& stored = inRetry ? rq.v[p] : pq.v[p];
      // The stored job is read before it is overwritten or removed below, since `stored` refers
      // into the array.
      j.NumAttempts = static_cast<uint16_t>(j.NumAttempts + stored.NumAttempts);
      j.InsertedAt = stored.InsertedAt;
      // In the same heap the job is replaced in place and fixed; otherwise it is removed and
      // pushed. The two routes can leave equal jobs in different positions, so the choice matters
      // to the comparison.
      if (toRetry == inRetry) {
        (inRetry ? rq.v[p] : pq.v[p]) = j;
        if (inRetry) {
          twinheap::Fix(rq, p);
        } else {
          twinheap::Fix(pq, p);
        }
      } else {
        if (inRetry) {
          twinheap::Remove(rq, p);
        } else {
          twinheap::Remove(pq, p);
        }
        Place(j, toRetry);
      }
      return false;
    }
    if (j.InsertedAt == 0 || j.InsertedAt == workq::nowMarker) j.InsertedAt = now;
    // Room is made before the new job is placed, so the new job cannot be its own victim, however
    // healthy it is.
    while (maxItems != 0 && static_cast<uint64_t>(pq.Len() + rq.Len()) >= maxItems) {
      if (pq.Len() >= rq.Len()) {
        twinheap::PopMax(pq);
      } else {
        twinheap::PopMax(rq);
      }
    }
    Place(j, toRetry);
    return true;
  }
  // Takes jobs from the root, which has the earliest attempt, and stops at the first that still
  // waits, since the rest were attempted no earlier. The order of these pushes affects where equal
  // jobs end up.
  void Promote(uint64_t now) {
    while (rq.Len() > 0 && !Waiting(rq.v[0].LastAttemptedAt, now)) twinheap::Push(pq, twinheap::Pop(rq));
  }
  std::optional<workq::RepairJob> Pop(uint64_t now, bool remove) {
    Promote(now);
    if (pq.Len() == 0) return std::nullopt;
    return remove ? twinheap::Pop(pq) : pq.v[0];
  }
  // Leaves ready retry jobs where they are, as promoting them here would change positions the
  // queue does not change.
  bool Delete(const workq::SegmentIdentifier& id) {
    if (int64_t p = pq.Find(id); p >= 0) {
      twinheap::Remove(pq, p);
      return true;
    }
    if (int64_t p = rq.Find(id); p >= 0) {
      twinheap::Remove(rq, p);
      return true;
    }
    return false;
  }
};

// Equal healths, equal attempt seconds and equal insert seconds everywhere: the queue must pick
// the same one of several equal jobs as its steps do, also after a clean or trim that removes
// nothing (the order is restored every time, which may move equal jobs).
TEST(Queue, ModelBasedWithTies) {
  std::mt19937_64 rng(23);
  // Four values shared by up to 60 segments make ties in health common, and 1.0 as a trim
  // threshold removes nothing.
  const double healths[] = {0.25, 0.5, 0.75, 1.0};
  for (int round = 0; round < 16; ++round) {
    FakeClock clock;
    const uint64_t maxItems = round % 2 == 0 ? 0 : 15 + rng() % 30;
    auto q = NewTestQueue(clock, maxItems, 4);
    HeapReference ref;
    ref.maxItems = maxItems;
    int64_t cleansRemovingNothing = 0;
    for (int step = 0; step < 3000; ++step) {
      const uint64_t now = Sec(clock);
      const int op = static_cast<int>(rng() % 100);
      SCOPED_TRACE(::testing::Message() << "round " << round << " step " << step << " op " << op);
      if (op < 40) {
        workq::RepairJob j = Job(rng() % 60, 0, healths[rng() % 4]);
        j.NumAttempts = static_cast<uint16_t>(rng() % 3);
        const int kind = static_cast<int>(rng() % 4);
        if (kind == 1) j.LastAttemptedAt = workq::nowMarker;
        // The attempt is 1000 or 1001 s back and waits, or 40,000 or 40,001 s back and is ready.
        // Two neighbouring seconds give many equal times but still some order.
        if (kind >= 2) j.LastAttemptedAt = now - (kind == 2 ? 1000 : 40'000) - rng() % 2;
        if (rng() % 2 == 0) j.InsertedAt = 1'600'000'000 + rng() % 2;
        auto got = q->Insert(j);
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, ref.Insert(j, now));
      } else if (op < 62) {
        const bool remove = op < 55;
        auto a = remove ? q->Pop() : q->Peek();
        auto b = ref.Pop(now, remove);
        ASSERT_EQ(a.has_value(), b.has_value());
        if (a) {
          ASSERT_TRUE(SameJob(*a, *b));
        }
      } else if (op < 70) {
        workq::RepairJob probe = Job(rng() % 60, 0, 0);
        ASSERT_EQ(q->Delete(probe.ID.StreamID, 0), ref.Delete(probe.ID));
      } else if (op < 76) {
        const uint64_t cutoff = now - rng() % 300;
        // Both heaps are scanned even if one loses nothing, because each scan restores the order
        // and may move equal jobs.
        const int64_t want = ref.pq.RemoveWhere([&](const workq::RepairJob& j) { return j.UpdatedAt < cutoff; }) +
                             ref.rq.RemoveWhere([&](const workq::RepairJob& j) { return j.UpdatedAt < cutoff; });
        cleansRemovingNothing += want == 0;
        ASSERT_EQ(q->Clean(timeutil::Time::Unix(static_cast<int64_t>(cutoff), 0)), want);
      } else if (op < 80) {
        const double threshold = healths[rng() % 4];
        const int64_t want = ref.pq.RemoveWhere([&](const workq::RepairJob& j) { return j.Health > threshold; }) +
                             ref.rq.RemoveWhere([&](const workq::RepairJob& j) { return j.Health > threshold; });
        ASSERT_EQ(q->Trim(threshold), want);
      } else if (op < 81) {
        q->Truncate();
        ref.pq.v.clear();
        ref.rq.v.clear();
      } else {
        clock.Advance((static_cast<int64_t>(rng() % 200)) * kSecond);
      }
      ASSERT_EQ(q->Len(), (LenPair(ref.pq.Len(), ref.rq.Len())));
      // Both heaps hold the reference's jobs at the reference's positions.
      {
        // Held across both loops, as the heap accessors require it and the positions must not
        // change during the comparison.
        mutex::Lock g(q->lock());
        for (int64_t i = 0; i < ref.pq.Len(); ++i) {
          // Comparing by position is stricter than comparing what comes out: a difference in
          // layout shows at once, before it leads to a different choice between equal jobs.
          ASSERT_TRUE(SameJob(Exported(q->priorityHeapLocked().At(i)), ref.pq.v[i])) << "priority " << i;
        }
        for (int64_t i = 0; i < ref.rq.Len(); ++i) {
          ASSERT_TRUE(SameJob(Exported(q->retryHeapLocked().At(i)), ref.rq.v[i])) << "retry " << i;
        }
      }
    }
    ASSERT_TRUE(Consistent(*q));
    // Makes sure that each round has met the case of a clean that removes nothing yet restores the
    // order.
    EXPECT_GT(cleansRemovingNothing, 0);
  }
}

// Larger heaps: many pushes and pops keep the index exact across growth of both the arena and
// the index table, and page releases.
TEST(Queue, IndexSurvivesGrowthAndRelease) {
  FakeClock clock;
  auto q = NewTestQueue(clock, 0, 8);
  std::mt19937_64 rng(3);
  // Stream and position come from full 64-bit draws, so a repeated segment is not to be expected
  // and each insert should be new. Only 1000 healths exist, so many jobs tie.
  for (int i = 0; i < 50'000; ++i) ASSERT_TRUE(*q->Insert(Job(rng(), rng(), static_cast<double>(rng() % 1000))));
  ASSERT_TRUE(Consistent(*q));
  // Lies below the lowest health, 0, so the first job passes the check.
  double prev = -1;
  // Leaves 5000 jobs, so the last consistency check still has entries to verify after the heap has
  // shrunk by nine tenths.
  for (int i = 0; i < 45'000; ++i) {
    auto j = q->Pop();
    ASSERT_TRUE(j);
    // Equal healths are common here, so the sequence can only be required not to fall.
    ASSERT_GE(j->Health, prev);
    prev = j->Health;
  }
  ASSERT_TRUE(Consistent(*q));
}

}  // namespace
}  // namespace workqueue
