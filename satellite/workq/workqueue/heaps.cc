#include "satellite/workq/workqueue/heaps.h"

#include <algorithm>

namespace workqueue {

errs::Error workQueue::Open(JobIndex* index, uint64_t n, uint64_t memReleaseThreshold, uint64_t queueSelect) {
  // An empty heap costs a page at most; the room asked for is reserved once the heap outgrows
  // the page pool.
  auto m = memAlloc(n == 0 ? 0 : std::min<uint64_t>(n, std::max<uint64_t>(pageSize() / elementSize, 1)));
  if (!m) return m.error();
  mem_ = *m;
  arr_.jobs = mem_.jobs();
  arr_.len = 0;
  initialCapacity_ = n;
  index_ = index;
  memReleaseThreshold_ = memReleaseThreshold;
  highWater_ = 0;
  unmarkingError_ = {};
  queueSelect_ = queueSelect;
  ndirty_ = 0;
  return {};
}

errs::Error workQueue::Free() {
  errs::Error err = memFree(mem_);
  mem_ = {};
  arr_ = {};
  ndirty_ = 0;
  return err;
}

errs::Error workQueue::ReserveOne() {
  const uint64_t cap = mem_.capacity();
  if (static_cast<uint64_t>(arr_.len) < cap) return {};
  const uint64_t doubled = cap * 2;
  const uint64_t used = static_cast<uint64_t>(arr_.len);
  // Leaving the page pool: take the whole initial capacity at once, or just the doubling when
  // that much address space cannot be had.
  const bool leap = doubled * elementSize > kPooledMaxBytes && initialCapacity_ > doubled;
  errs::Result<Mapping> m = memRealloc(mem_, used, leap ? initialCapacity_ : doubled);
  if (!m && leap) m = memRealloc(mem_, used, doubled);
  if (!m) return errs::Newf("failed to realloc memory: {}", m.error());
  mem_ = *m;
  arr_.jobs = mem_.jobs();
  return {};
}

void workQueue::Push(const workq::RepairJob& job) {
  const int64_t i = arr_.len;
  arr_.jobs[i] = job;
  arr_.len = i + 1;
  index_->Insert(static_cast<uint64_t>(i) | queueSelect_);
  if (highWater_ < static_cast<uint64_t>(i)) highWater_ = static_cast<uint64_t>(i);
}

workq::RepairJob workQueue::Pop() {
  Flush();
  const workq::RepairJob job = arr_.jobs[arr_.len - 1];
  Release(static_cast<uint64_t>(arr_.len - 1));
  arr_.len -= 1;
  index_->Erase(SlotOf(job));
  return job;
}

void workQueue::Release(uint64_t newLen) {
  if (unmarkingError_) return;
  MarkResult r = markUnused(mem_, newLen, highWater_, memReleaseThreshold_);
  highWater_ = r.highWater;
  if (r.err) unmarkingError_ = r.err;
}

void workQueue::Truncate() {
  ndirty_ = 0;
  arr_.len = 0;
  Release(0);
}

template <class Pred>
int64_t workQueue::RemoveWhere(Pred remove) {
  Flush();
  int64_t removed = 0;
  int64_t i = 0;
  while (i < arr_.len) {
    if (!remove(arr_.jobs[i])) {
      ++i;
      continue;
    }
    const int64_t last = arr_.len - 1;
    const uint64_t gone = SlotOf(arr_.jobs[i]);
    if (i != last) {
      workq::RepairJob t = arr_.jobs[i];
      arr_.jobs[i] = arr_.jobs[last];
      arr_.jobs[last] = t;
      index_->SetLoc(SlotOf(arr_.jobs[i]), static_cast<uint64_t>(i) | queueSelect_);
    }
    // The index stays exact, so only the removed jobs cost index work. The removed job leaves
    // the array first: an erase may rebuild the index from the arrays.
    arr_.len = last;
    index_->Erase(gone);
    ++removed;
  }
  Release(static_cast<uint64_t>(arr_.len));
  return removed;
}

int64_t workQueue::cleanQueue(uint64_t cutoff) {
  return RemoveWhere([cutoff](const workq::RepairJob& j) { return j.UpdatedAt < cutoff; });
}

int64_t workQueue::trimQueue(double threshold) {
  // A NaN health or threshold compares false and removes nothing.
  return RemoveWhere([threshold](const workq::RepairJob& j) { return j.Health > threshold; });
}

}  // namespace workqueue
