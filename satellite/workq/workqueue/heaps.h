// The two job heaps of a placement queue, each a min-max heap over an element arena, sharing
// one JobIndex.
//
// A workQueue is the storage under one heap: a growable array of 72-byte jobs in its own
// anonymous mapping (doubling on growth, pages released above the live part), with the five
// container operations of twinheap. Heap moves record the positions they touch and update the
// index in one batch at the end of each heap operation, prefetching every slot first, so the
// cache misses of one sift overlap instead of queueing. The index is therefore exact only
// between heap operations; every public operation below leaves it exact.
//
// Nothing here locks: the owning queue's mutex guards both heaps and the index.
#pragma once

#include <cmath>
#include <cstdint>

#include "platform/errs/errs.h"
#include "satellite/workq/job.h"
#include "satellite/workq/workqueue/arena.h"
#include "satellite/workq/workqueue/index.h"
#include "twinheap/twinheap.h"

namespace workqueue {

// A copy of a stored job as callers see it: the bookkeeping bytes cleared.
inline workq::RepairJob Exported(workq::RepairJob job) {
  std::memset(job.reserved, 0, sizeof job.reserved);
  return job;
}

class workQueue {
 public:
  workQueue() = default;
  ~workQueue() { (void)Free(); }
  workQueue(const workQueue&) = delete;
  workQueue& operator=(const workQueue&) = delete;

  // Opens an empty heap whose initial capacity is n elements: it starts in a page of the page
  // pool, doubles there, and takes room for n elements at once when it outgrows the pool.
  // `index` is shared with the other heap of the queue; queueSelect is 0 for a priority heap and
  // kRetrySelect for a retry heap. n = 0 fails with the invalid-argument error.
  errs::Error Open(JobIndex* index, uint64_t n, uint64_t memReleaseThreshold, uint64_t queueSelect);
  // Unmaps the arena and leaves the heap empty; the index is the caller's to clear.
  errs::Error Free();

  const HeapArray* array() const { return &arr_; }
  const workq::RepairJob& At(int64_t i) const { return arr_.jobs[i]; }
  workq::RepairJob* data() const { return arr_.jobs; }
  // For changing fields outside the heap's order key; Fix must follow a change of the key.
  workq::RepairJob& MutableAt(int64_t i) { return arr_.jobs[i]; }
  uint64_t capacity() const { return mem_.capacity(); }
  uint64_t select() const { return queueSelect_; }
  const errs::Error& unmarkingError() const { return unmarkingError_; }
  uint64_t highWater() const { return highWater_; }

  // Makes room for one more element, doubling the arena when full (see Open). On failure
  // ("failed to realloc memory: ...") the heap is unchanged.
  errs::Error ReserveOne();

  // twinheap container operations. Push needs room (ReserveOne) and index room.
  int64_t Len() const { return arr_.len; }
  void Swap(int64_t i, int64_t j) {
    workq::RepairJob t = arr_.jobs[i];
    arr_.jobs[i] = arr_.jobs[j];
    arr_.jobs[j] = t;
    if (ndirty_ + 2 > kMaxDirty) Flush();
    dirty_[ndirty_++] = i;
    dirty_[ndirty_++] = j;
  }
  void Push(const workq::RepairJob& job);
  workq::RepairJob Pop();

  // Overwrites the element at i (same key) without reordering; Fix must follow.
  void Overwrite(int64_t i, const workq::RepairJob& job) {
    const uint64_t slot = SlotOf(arr_.jobs[i]);
    arr_.jobs[i] = job;
    SetSlotOf(arr_.jobs[i], slot);
  }

  // Empties the heap (may release pages); leaves the index alone.
  void Truncate();

  // Removal scans: each removed job is swapped with the last and dropped. They keep the index
  // exact but not the heap order (HeapInit restores it). cleanQueue removes jobs with
  // UpdatedAt < cutoff seconds; trimQueue removes jobs with Health > threshold.
  int64_t cleanQueue(uint64_t cutoff);
  int64_t trimQueue(double threshold);

  // Writes the positions recorded by Swap into the index.
  void Flush() {
    if (ndirty_ == 0) return;
    uint64_t slots[kMaxDirty];
    for (int k = 0; k < ndirty_; ++k) {
      slots[k] = SlotOf(arr_.jobs[dirty_[k]]);
      index_->Prefetch(slots[k]);
    }
    for (int k = 0; k < ndirty_; ++k) index_->SetLoc(slots[k], static_cast<uint64_t>(dirty_[k]) | queueSelect_);
    ndirty_ = 0;
  }

 protected:
  template <class Pred>
  int64_t RemoveWhere(Pred remove);
  void Release(uint64_t newLen);

  static constexpr int kMaxDirty = 128;

  HeapArray arr_;
  Mapping mem_;
  uint64_t initialCapacity_ = 0;
  JobIndex* index_ = nullptr;
  uint64_t memReleaseThreshold_ = 0;
  uint64_t highWater_ = 0;
  errs::Error unmarkingError_;
  uint64_t queueSelect_ = 0;
  int ndirty_ = 0;
  int64_t dirty_[kMaxDirty];
};

// The serving order: lower health first; then never-attempted before attempted; among attempted
// the earlier attempt; among never-attempted the earlier insert. Times compare unsigned.
struct PriorityOrder {
  static bool Less(const workq::RepairJob& a, const workq::RepairJob& b) {
    if (a.Health < b.Health) return true;
    if (a.Health > b.Health) return false;
    if (a.LastAttemptedAt == 0 && b.LastAttemptedAt != 0) return true;
    if (a.LastAttemptedAt != 0) {
      if (b.LastAttemptedAt == 0) return false;
      return a.LastAttemptedAt < b.LastAttemptedAt;
    }
    return a.InsertedAt < b.InsertedAt;
  }
};

// The retry order: the earliest last attempt first.
struct RetryOrder {
  static bool Less(const workq::RepairJob& a, const workq::RepairJob& b) {
    return a.LastAttemptedAt < b.LastAttemptedAt;
  }
};

// A heap with its order. The Heap* operations are the min-max heap operations; each leaves the
// index exact and returns copies with the bookkeeping bytes cleared.
template <class Order>
class orderedQueue : public workQueue {
 public:
  bool Less(int64_t i, int64_t j) const { return Order::Less(arr_.jobs[i], arr_.jobs[j]); }

  void HeapPush(const workq::RepairJob& job) {
    twinheap::Push(*this, job);
    Flush();
  }
  workq::RepairJob HeapPop() { return Exported(twinheap::Pop(*this)); }
  workq::RepairJob HeapPopMax() { return Exported(twinheap::PopMax(*this)); }
  workq::RepairJob HeapRemove(int64_t i) { return Exported(twinheap::Remove(*this, i)); }
  void HeapFix(int64_t i) {
    twinheap::Fix(*this, i);
    Flush();
  }
  // Restores the heap order over the whole array. On a heap that is mostly in order (after a
  // scan that removed a few jobs) it compares every job but moves, and re-indexes, few.
  void HeapInit() {
    twinheap::Init(*this);
    Flush();
  }
};

using repairPriorityQueue = orderedQueue<PriorityOrder>;
using repairRetryQueue = orderedQueue<RetryOrder>;

}  // namespace workqueue
