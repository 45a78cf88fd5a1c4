/*
 * Keeps repair jobs in two heaps under one lock: a priority heap of jobs that may be taken, and a
 * retry heap of jobs attempted too recently. An index maps a job's ID to its heap and position, so
 * a repeated insert updates the stored job. Insert picks the heap by the last attempt time;
 * popLocked, Peek, PeekRetry and Inspect first move jobs whose wait has ended from the retry heap
 * to the priority heap. Methods named Locked and the promotion step need the lock held by the
 * caller.
 */
#include "satellite/workq/workqueue/queue.h"

#include <algorithm>
#include <string>

namespace workqueue {

namespace {

// Whole seconds since the epoch of a clock reading; readings before the epoch count as 0.
uint64_t UnixSeconds(timeutil::Time t) {
  const int64_t s = t.Unix();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

// Values above INT64_MAX are capped, since a plain cast would turn them negative and make a far
// future time look long past.
timeutil::Time FromSeconds(uint64_t s) {
  return timeutil::Time::Unix(static_cast<int64_t>(std::min<uint64_t>(s, INT64_MAX)), 0);
}

}  // namespace

Queue::PlainMeters::PlainMeters(metrics::Scope& mon)
    : insert(mon.GetMeter("workq_insert")),
      update(mon.GetMeter("workq_update")),
      push(mon.GetMeter("workq_push")),
      pop(mon.GetMeter("workq_pop")),
      peek(mon.GetMeter("workq_peek")) {}

Queue::Queue(logger::Logger log, metrics::Scope& mon, timeutil::Duration retryAfter, uint64_t maxItems)
    : log_(std::move(log)),
      mon_(mon),
      plain_(mon),
      maxItems_(maxItems),
      RetryAfter_(retryAfter),
      Now_(&timeutil::Time::Now) {
  indexByID_.Bind(pq_.array(), rq_.array());
}

errs::Result<std::unique_ptr<Queue>> Queue::NewQueue(logger::Logger log, metrics::Scope& mon,
                                                      timeutil::Duration retryAfter, uint64_t initialCapacity,
                                                      uint64_t maxItems, uint64_t memReleaseThreshold) {
  // The guard below is declared after q, so on an error return it unlocks before q's destructor
  // runs, which takes the same lock through Destroy.
  std::unique_ptr<Queue> q(new Queue(std::move(log), mon, retryAfter, maxItems));
  // No other thread knows the queue yet; the lock costs nothing and keeps the analysis simple.
  mutex::Lock g(q->lock_);
  if (errs::Error err = q->pq_.Open(&q->indexByID_, initialCapacity, memReleaseThreshold, 0)) {
    return errs::Unexpected(errs::Wrapf(err, "failed to mmap repair priority queue"));
  }
  // kRetrySelect is the bit that marks an index location as belonging to the retry heap; the
  // priority heap is opened with 0.
  if (errs::Error err = q->rq_.Open(&q->indexByID_, initialCapacity, memReleaseThreshold, kRetrySelect)) {
    (void)q->pq_.Free();
    return errs::Unexpected(errs::Wrapf(err, "failed to mmap repair retry queue"));
  }
  if (errs::Error err = q->indexByID_.Reserve(0)) {
    (void)q->pq_.Free();
    (void)q->rq_.Free();
    return errs::Unexpected(err);
  }
  return q;
}

Queue::~Queue() { Destroy(); }

// Splits an index location into heap and position: the select bit set with 5 in the remaining bits
// means position 5 of the retry heap. The result holds only until a heap next moves its jobs, so
// use it under the same lock.
std::optional<Queue::Where> Queue::FindLocked(const uuid::UUID& stream, uint64_t position) const {
  const uint64_t slot = indexByID_.Find(workq::SegmentIdentifier{stream, position});
  if (slot == JobIndex::kNoSlot) return std::nullopt;
  const uint64_t loc = indexByID_.LocAt(slot);
  return Where{(loc & kRetrySelect) != 0, static_cast<int64_t>(loc & ~kRetrySelect)};
}

// The bound is strict: with a wait of 3600 s, a job attempted at 1000 waits at 4599 and is ready
// at 4600. A time in the future gives a negative difference and also waits.
bool Queue::WaitingSince(timeutil::Time t, timeutil::Time now) const { return now.Sub(t) < RetryAfter_; }

// Zero means never attempted, so such a job does not wait, whatever the clock says.
bool Queue::Waiting(uint64_t lastAttemptedAt, timeutil::Time now) const {
  return lastAttemptedAt != 0 && WaitingSince(FromSeconds(lastAttemptedAt), now);
}

// Caches the meters of one placement only, so a run of jobs of the same placement skips the tag
// lookup. A call for another placement overwrites the returned entry; finish with the reference
// before then.
Queue::PlacementMeters& Queue::MetersFor(uint16_t placement) {
  if (meters_.placement != placement) {
    metrics::Tags tags{{"placement", std::to_string(placement)}};
    meters_.placement = placement;
    meters_.insert = &mon_.GetMeter("workq_insert_p", tags);
    meters_.update = &mon_.GetMeter("workq_update_p", tags);
    meters_.push = &mon_.GetMeter("workq_push_p", tags);
    meters_.pop = &mon_.GetMeter("workq_pop_p", tags);
    meters_.peek = &mon_.GetMeter("workq_peek_p", tags);
  }
  return meters_;
}

// Returns true when the job is new and false when it was merged into a stored one with the same
// ID. A stopped queue or failed growth gives an error.
errs::Result<bool> Queue::Insert(workq::RepairJob job) {
  mutex::Lock g(lock_);
  if (stopped_) return errs::Unexpected(errs::New("queue is stopped"));
  const uint64_t now = UnixSeconds(Now_());
  if (job.LastAttemptedAt == workq::nowMarker) job.LastAttemptedAt = now;
  job.UpdatedAt = now;
  std::memset(job.reserved, 0, sizeof job.reserved);
  plain_.insert.Mark();
  PlacementMeters& pm = MetersFor(job.Placement);
  pm.insert->Mark();

  const uint64_t slot = indexByID_.Find(job.ID);
  if (slot != JobIndex::kNoSlot) {
    const uint64_t loc = indexByID_.LocAt(slot);
    const bool inRetry = (loc & kRetrySelect) != 0;
    const int64_t pos = static_cast<int64_t>(loc & ~kRetrySelect);
    const workq::RepairJob& stored = inRetry ? rq_.At(pos) : pq_.At(pos);
    // Attempts add up (3 stored and 1 incoming give 4) and the first insertion time survives; the
    // other fields come from the incoming job. Both are read here because `stored` refers into a
    // heap array that the steps below change.
    job.NumAttempts = static_cast<uint16_t>(stored.NumAttempts + job.NumAttempts);
    job.InsertedAt = stored.InsertedAt;
    // Decided by the incoming attempt time, so an update carrying 0 releases a waiting job to the
    // priority heap.
    const bool toRetry = Waiting(job.LastAttemptedAt, Now_());
    if (toRetry == inRetry) {
      if (inRetry) {
        rq_.Overwrite(pos, job);
        rq_.HeapFix(pos);
      } else {
        pq_.Overwrite(pos, job);
        pq_.HeapFix(pos);
      }
    } else if (toRetry) {
      // Room is made in the target heap before the job leaves its old one; in the other order a
      // failed growth would lose it.
      if (errs::Error err = rq_.ReserveOne()) return GrowthFailed(err);
      pq_.HeapRemove(pos);
      rq_.HeapPush(job);
    } else {
      if (errs::Error err = pq_.ReserveOne()) return GrowthFailed(err);
      rq_.HeapRemove(pos);
      pq_.HeapPush(job);
    }
    plain_.update.Mark();
    pm.update->Mark();
    return false;
  }

  if (job.InsertedAt == 0 || job.InsertedAt == workq::nowMarker) job.InsertedAt = now;
  const bool toRetry = Waiting(job.LastAttemptedAt, Now_());
  // Make all room first, so a failed growth leaves the queue as it was.
  if (errs::Error err = toRetry ? rq_.ReserveOne() : pq_.ReserveOne()) return GrowthFailed(err);
  if (errs::Error err = indexByID_.Reserve(indexByID_.size() + 1)) return GrowthFailed(err);
  growthFailing_ = false;
  plain_.push.Mark();
  pm.push->Mark();
  // Evicts from the longer heap, the priority heap on a tie, until one place is free. With a limit
  // of 100 and 60 + 40 jobs stored, one priority job goes, and the push below brings the total
  // back to 100. The new job is not compared with the evicted one. A limit of 0 means none.
  while (maxItems_ != 0 && static_cast<uint64_t>(pq_.Len() + rq_.Len()) >= maxItems_) {
    if (pq_.Len() >= rq_.Len()) {
      pq_.HeapPopMax();
    } else {
      rq_.HeapPopMax();
    }
  }
  if (toRetry) {
    rq_.HeapPush(job);
  } else {
    pq_.HeapPush(job);
  }
  return true;
}

std::unexpected<errs::Error> Queue::GrowthFailed(const errs::Error& err) {
  // Logged once per run of failures: a client retrying into a full machine is not a new fault.
  if (!growthFailing_) log_.Error("queue cannot grow; the job is refused", {logger::Err(err)});
  growthFailing_ = true;
  return errs::Unexpected(err);
}

// Stops at the first job still waiting, which relies on the retry heap keeping the earliest
// attempt at its root. With a one hour wait and attempts at 10:00, 10:30 and 11:30, a call at
// 11:45 moves the first two.
void Queue::processItemsReadyForRetry() {
  while (rq_.Len() > 0) {
    const timeutil::Time now = Now_();
    if (Waiting(rq_.At(0).LastAttemptedAt, now)) return;
    // Growth of the priority heap can fail only when memory is exhausted; the job then waits.
    if (pq_.ReserveOne()) return;
    pq_.HeapPush(rq_.HeapPop());
  }
}

std::optional<workq::RepairJob> Queue::popLocked() {
  processItemsReadyForRetry();
  return popReadyLocked();
}

// Takes from the priority heap without promoting first, so it returns nothing when that heap is
// empty even if retry jobs are ready.
std::optional<workq::RepairJob> Queue::popReadyLocked() {
  if (pq_.Len() == 0) return std::nullopt;
  // The heap remembers a failure to release memory, so comparing before and after logs only the
  // pop where it first appears. The job is returned either way.
  const bool hadError = static_cast<bool>(pq_.unmarkingError());
  workq::RepairJob job = pq_.HeapPop();
  if (!hadError && pq_.unmarkingError()) log_.Error("failed to mark unused memory", {logger::Err(pq_.unmarkingError())});
  plain_.pop.Mark();
  MetersFor(job.Placement).pop->Mark();
  return job;
}

std::optional<workq::RepairJob> Queue::Pop() {
  mutex::Lock g(lock_);
  return popLocked();
}

std::optional<workq::RepairJob> Queue::Peek() {
  mutex::Lock g(lock_);
  processItemsReadyForRetry();
  if (pq_.Len() == 0) return std::nullopt;
  workq::RepairJob job = Exported(pq_.At(0));
  plain_.peek.Mark();
  MetersFor(job.Placement).peek->Mark();
  return job;
}

// Shows the next job still waiting after promotion; an empty retry heap gives a default job, not
// an empty optional.
workq::RepairJob Queue::PeekRetry() {
  mutex::Lock g(lock_);
  processItemsReadyForRetry();
  if (rq_.Len() == 0) return {};
  return Exported(rq_.At(0));
}

// Priority count first, then retry. Nothing is promoted, so jobs whose wait has ended still count
// as retry until another call moves them.
std::pair<int64_t, int64_t> Queue::Len() {
  mutex::Lock g(lock_);
  return {pq_.Len(), rq_.Len()};
}

bool Queue::Delete(const uuid::UUID& stream, uint64_t position) {
  mutex::Lock g(lock_);
  const std::optional<Where> w = FindLocked(stream, position);
  if (!w) return false;
  if (w->retry) {
    rq_.HeapRemove(w->pos);
  } else {
    pq_.HeapRemove(w->pos);
  }
  return true;
}

std::optional<workq::RepairJob> Queue::Inspect(const uuid::UUID& stream, uint64_t position) {
  mutex::Lock g(lock_);
  // Must come before the lookup, as promotion changes positions.
  processItemsReadyForRetry();
  const std::optional<Where> w = FindLocked(stream, position);
  if (!w) return std::nullopt;
  return Exported(w->retry ? rq_.At(w->pos) : pq_.At(w->pos));
}

// The index is emptied together with the heaps, as a leftover entry would point at a position that
// no longer holds its job.
void Queue::ClearLocked() {
  pq_.Truncate();
  rq_.Truncate();
  indexByID_.Clear();
}

void Queue::Truncate() {
  mutex::Lock g(lock_);
  ClearLocked();
}

// The scans of Clean and Trim can leave the heaps out of order, so this must run before the lock
// is released.
void Queue::ReorderAfterScan() {
  pq_.HeapInit();
  rq_.HeapInit();
}

int64_t Queue::Clean(timeutil::Time cutoff) {
  mutex::Lock g(lock_);
  // No update time the queue writes is before the epoch: a cutoff there removes nothing (and
  // must not wrap when made unsigned).
  const uint64_t c = static_cast<uint64_t>(std::max<int64_t>(cutoff.Unix(), 0));
  const int64_t removed = pq_.cleanQueue(c) + rq_.cleanQueue(c);
  // The order is rebuilt even when nothing was removed: that may move equal jobs, and which of
  // them comes first afterwards is part of the queue's behaviour.
  ReorderAfterScan();
  return removed;
}

int64_t Queue::Trim(double threshold) {
  mutex::Lock g(lock_);
  const int64_t removed = pq_.trimQueue(threshold) + rq_.trimQueue(threshold);
  ReorderAfterScan();
  return removed;
}

// Also replaces a marker time in the caller's `t` with the current time, so that a later
// WaitingSince on `t` measures from the real moment.
uint64_t Queue::SecondsOf(timeutil::Time& t) {
  if (t.IsZero()) return 0;
  if (t.Unix() == static_cast<int64_t>(workq::nowMarker)) t = Now_();
  return UnixSeconds(t);
}

int64_t Queue::TestingSetAttemptedTime(const uuid::UUID& stream, uint64_t position, timeutil::Time t) {
  mutex::Lock g(lock_);
  const uint64_t s = SecondsOf(t);
  const std::optional<Where> w = FindLocked(stream, position);
  if (!w) return 0;
  if (!w->retry) {
    // Writing in place may break the heap order, so each path below either moves the job or fixes
    // its position. ReserveOne yields an error on failure, hence the negation, and runs only when
    // the job has to change heaps.
    pq_.MutableAt(w->pos).LastAttemptedAt = s;
    // A failed growth of the other heap leaves the job where it is, in order.
    if (s != 0 && WaitingSince(t, Now_()) && !rq_.ReserveOne()) {
      rq_.HeapPush(pq_.HeapRemove(w->pos));
    } else {
      pq_.HeapFix(w->pos);
    }
  } else {
    rq_.MutableAt(w->pos).LastAttemptedAt = s;
    if ((s == 0 || !WaitingSince(t, Now_())) && !pq_.ReserveOne()) {
      pq_.HeapPush(rq_.HeapRemove(w->pos));
    } else {
      rq_.HeapFix(w->pos);
    }
  }
  return 1;
}

int64_t Queue::TestingSetUpdatedTime(const uuid::UUID& stream, uint64_t position, timeutil::Time t) {
  mutex::Lock g(lock_);
  const uint64_t s = SecondsOf(t);
  const std::optional<Where> w = FindLocked(stream, position);
  if (!w) return 0;
  // The orders do not use UpdatedAt, so nothing moves.
  (w->retry ? rq_.MutableAt(w->pos) : pq_.MutableAt(w->pos)).UpdatedAt = s;
  return 1;
}

// Later inserts are refused, while other calls simply find an empty queue. The heaps' memory is
// freed in Destroy.
void Queue::Stop() {
  mutex::Lock g(lock_);
  if (stopped_) return;
  stopped_ = true;
  ClearLocked();
}

void Queue::Destroy() {
  // Stop takes the lock itself, so it has to finish before the lock is taken here.
  Stop();
  mutex::Lock g(lock_);
  // Lets an explicit Destroy be followed by the destructor without freeing the heaps twice.
  if (destroyed_) return;
  destroyed_ = true;
  (void)pq_.Free();
  (void)rq_.Free();
}

}  // namespace workqueue
