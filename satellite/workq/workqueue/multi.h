// Pop and peek across several placement queues: repeatedly take the job of lowest health among
// the chosen queues' next jobs.
//
// Both functions lock every chosen queue for their whole run, in ascending placement order, and
// unlock in reverse, so two of them, or one and any single-queue operation, cannot deadlock. The
// caller must hold none of the queues' locks (nor the queue map's).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "satellite/workq/job.h"
#include "satellite/workq/workqueue/queue.h"

namespace workqueue {

// Placement -> queue; ordered, so it is already the ascending lock order.
using QueueSet = std::map<uint16_t, std::shared_ptr<Queue>>;

// Asked, when set, with each next job before it is taken; false ends the call there, and that
// job stays queued. Runs with the chosen queues locked.
using Take = std::function<bool(const workq::RepairJob&)>;

// Removes up to n jobs, in the order taken. A queue whose priority heap is empty is not chosen,
// even when its retry heap holds ready jobs; ties go to the lowest placement.
std::vector<workq::RepairJob> PopNMultipleQueues(int64_t n, const QueueSet& queues, const Take& take = {});

// Lists up to n jobs in the order PopNMultipleQueues would take them, without removing any; it
// does promote each chosen queue's ready retry jobs first, as a pop would.
std::vector<workq::RepairJob> PeekNMultipleQueues(int64_t n, const QueueSet& queues, const Take& take = {});

// A read-only heap view over one priority heap, for walking it in order without touching it:
// view index -> array index through a small overlay map. Exposed for tests.
class overlayHeap {
 public:
  overlayHeap() = default;
  overlayHeap(const overlayHeap&) = delete;
  overlayHeap& operator=(const overlayHeap&) = delete;

  void Reset(const workq::RepairJob* heapArray, int64_t len);

  // twinheap container operations (Push is not supported).
  int64_t Len() const { return overlayLen_; }
  bool Less(int64_t i, int64_t j) const { return PriorityOrder::Less(heapArray_[getIndex(i)], heapArray_[getIndex(j)]); }
  void Swap(int64_t i, int64_t j);
  workq::RepairJob Pop();
  // The view's minimum. Requires Len() > 0.
  const workq::RepairJob& Peek() const { return heapArray_[getIndex(0)]; }

  int64_t getIndex(int64_t i) const {
    if (i < 0 || i >= overlayLen_) OutOfBounds();
    if (i < kDense) return (denseSet_[i >> 6] >> (i & 63)) & 1 ? dense_[i] : i;
    return SparseIndex(i);
  }

 private:
  struct Entry {
    int64_t key;  // -1 = empty
    int64_t value;
  };
  static constexpr int kInline = 64;
  // View indices below kDense (the top 11 levels, where every pop passes) are kept in a plain
  // array with a bitmap of which are set; deeper ones in the hash table.
  static constexpr int64_t kDense = 2048;

  uint64_t Home(int64_t key) const { return (static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ULL) >> shift_; }
  [[noreturn]] static void OutOfBounds();
  int64_t SparseIndex(int64_t i) const;
  int64_t FindSlot(int64_t key) const;
  void Set(int64_t key, int64_t value);
  void Erase(int64_t key);
  void Grow();

  const workq::RepairJob* heapArray_ = nullptr;
  int64_t overlayLen_ = 0;
  uint64_t denseSet_[kDense / 64];
  int64_t dense_[kDense];
  Entry inline_[kInline];
  std::vector<Entry> big_;
  Entry* table_ = inline_;
  uint64_t mask_ = kInline - 1;
  int shift_ = 64 - 6;
  int64_t used_ = 0;
};

}  // namespace workqueue
