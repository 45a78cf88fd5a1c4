// The placement queue: every repair job of one placement, in a priority heap of jobs ready to be
// served and a retry heap of jobs waiting for their retry delay, sharing one index so that a
// segment is queued at most once.
//
// Thread safety: every public operation takes `lock_` for its whole run, including clock
// readings and metric marks. popLocked and processItemsReadyForRetry expect the caller to hold
// it (the multi-placement operations lock several queues in ascending placement order). The
// queue starts no threads and owns no timer: jobs leave the retry heap only inside popLocked,
// Peek, PeekRetry, Inspect and the multi-placement peek.
//
// Lifetime: made by NewQueue; Stop ends its life (a stopped queue refuses further work and
// answers as if empty); Destroy stops it and unmaps both heaps. Destroying the object is
// always safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/logger/logger.h"
#include "platform/metrics/metrics.h"
#include "platform/mutex/mutex.h"
#include "platform/timeutil/timeutil.h"
#include "satellite/workq/job.h"
#include "satellite/workq/workqueue/heaps.h"
#include "satellite/workq/workqueue/index.h"

namespace workqueue {

class Queue {
 public:
  using Clock = std::function<timeutil::Time()>;

  // Both heaps get `initialCapacity` elements of room and the release threshold; maxItems caps
  // both heaps together (0 = no limit). The queue's meters live in `mon`, which must outlive the
  // queue (the program passes its "workqueue" scope, tests their own). Fails with "failed to mmap
  // repair priority queue: %w" or "failed to mmap repair retry queue: %w"; nothing stays mapped on
  // failure.
  static errs::Result<std::unique_ptr<Queue>> NewQueue(logger::Logger log, metrics::Scope& mon,
                                                       timeutil::Duration retryAfter,
                                                       uint64_t initialCapacity, uint64_t maxItems,
                                                       uint64_t memReleaseThreshold);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds a job, or merges it into the queued job of the same segment. True when new. Fails only
  // when the heap or index cannot grow (logged at the first of a run of such failures), or the
  // queue is stopped; the queue is then unchanged.
  errs::Result<bool> Insert(workq::RepairJob job) EXCLUDES(lock_);

  // The most urgent job, removed; nullopt when the priority heap is empty.
  std::optional<workq::RepairJob> Pop() EXCLUDES(lock_);
  // Pop for a caller that holds the lock.
  std::optional<workq::RepairJob> popLocked() REQUIRES(lock_);
  // As popLocked, without moving ready retry jobs first: the caller has just done so and looked
  // at the job this takes.
  std::optional<workq::RepairJob> popReadyLocked() REQUIRES(lock_);
  // The next job to serve, not removed.
  std::optional<workq::RepairJob> Peek() EXCLUDES(lock_);
  // The retry job whose delay ends first, or the all-zero job.
  workq::RepairJob PeekRetry() EXCLUDES(lock_);
  // (priority heap length, retry heap length).
  std::pair<int64_t, int64_t> Len() EXCLUDES(lock_);
  bool Delete(const uuid::UUID& stream, uint64_t position) EXCLUDES(lock_);
  std::optional<workq::RepairJob> Inspect(const uuid::UUID& stream, uint64_t position) EXCLUDES(lock_);
  // Statistics of (priority heap, retry heap); Placement is left 0. Fails only with the context's
  // error, checked every 1000 jobs.
  errs::Result<std::pair<workq::QueueStat, workq::QueueStat>> Stat(const context::Context& ctx) EXCLUDES(lock_);
  void Truncate() EXCLUDES(lock_);
  // Removes jobs last updated before the cutoff's whole second. A cutoff at or before the Unix
  // epoch (such as the zero time) removes nothing.
  int64_t Clean(timeutil::Time cutoff) EXCLUDES(lock_);
  // Removes jobs whose health is strictly greater than the threshold.
  int64_t Trim(double threshold) EXCLUDES(lock_);
  // Testing setters: 1 when the job was found, else 0. The zero time stands for 0 seconds, the
  // nowMarker second for the current time.
  int64_t TestingSetAttemptedTime(const uuid::UUID& stream, uint64_t position, timeutil::Time t) EXCLUDES(lock_);
  int64_t TestingSetUpdatedTime(const uuid::UUID& stream, uint64_t position, timeutil::Time t) EXCLUDES(lock_);

  errs::Error Start() { return {}; }
  // Empties the queue and refuses further work. Idempotent.
  void Stop() EXCLUDES(lock_);
  // Stop, then unmap both heaps.
  void Destroy() EXCLUDES(lock_);

  // Moves retry jobs whose delay has passed to the priority heap. Caller holds the lock.
  void processItemsReadyForRetry() REQUIRES(lock_);

  // Replaces the clock (tests).
  void SetNow(Clock now) EXCLUDES(lock_) {
    mutex::Lock g(lock_);
    Now_ = std::move(now);
  }
  timeutil::Duration RetryAfter() const { return RetryAfter_; }

  // The lock, for the multi-placement operations.
  mutex::Mutex& lock() RETURN_CAPABILITY(lock_) { return lock_; }
  // Heap access for callers that hold the lock (multi-placement peek, tests, benchmarks).
  const repairPriorityQueue& priorityHeapLocked() const REQUIRES(lock_) { return pq_; }
  const repairRetryQueue& retryHeapLocked() const REQUIRES(lock_) { return rq_; }
  const JobIndex& indexLocked() const REQUIRES(lock_) { return indexByID_; }

 private:
  struct PlacementMeters {
    int placement = -1;
    metrics::Meter* insert = nullptr;
    metrics::Meter* update = nullptr;
    metrics::Meter* push = nullptr;
    metrics::Meter* pop = nullptr;
    metrics::Meter* peek = nullptr;
  };

  // The meters of all placements together.
  struct PlainMeters {
    explicit PlainMeters(metrics::Scope& mon);
    metrics::Meter& insert;
    metrics::Meter& update;
    metrics::Meter& push;
    metrics::Meter& pop;
    metrics::Meter& peek;
  };

  Queue(logger::Logger log, metrics::Scope& mon, timeutil::Duration retryAfter, uint64_t maxItems);

  struct Where {
    bool retry;
    int64_t pos;
  };
  std::optional<Where> FindLocked(const uuid::UUID& stream, uint64_t position) const REQUIRES(lock_);

  bool Waiting(uint64_t lastAttemptedAt, timeutil::Time now) const;
  bool WaitingSince(timeutil::Time t, timeutil::Time now) const;
  // Seconds of a testing setter's time: 0 for the zero time (and before the epoch); the
  // nowMarker second is replaced by the clock, in `t` too.
  uint64_t SecondsOf(timeutil::Time& t) REQUIRES(lock_);
  PlacementMeters& MetersFor(uint16_t placement) REQUIRES(lock_);
  void ClearLocked() REQUIRES(lock_);
  std::unexpected<errs::Error> GrowthFailed(const errs::Error& err) REQUIRES(lock_);
  void ReorderAfterScan() REQUIRES(lock_);

  mutable mutex::Mutex lock_;
  logger::Logger log_;
  metrics::Scope& mon_;
  const PlainMeters plain_;
  repairPriorityQueue pq_ GUARDED_BY(lock_);
  repairRetryQueue rq_ GUARDED_BY(lock_);
  JobIndex indexByID_ GUARDED_BY(lock_);
  uint64_t maxItems_;
  timeutil::Duration RetryAfter_;
  Clock Now_ GUARDED_BY(lock_);
  bool stopped_ GUARDED_BY(lock_) = false;
  bool destroyed_ GUARDED_BY(lock_) = false;
  bool growthFailing_ GUARDED_BY(lock_) = false;  // the last growth failed and was logged
  PlacementMeters meters_ GUARDED_BY(lock_);
};

}  // namespace workqueue
