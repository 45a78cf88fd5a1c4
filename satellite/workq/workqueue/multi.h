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

// Room for the dense parts of the views of one peek, in one block: at most one view is taken
// from per job, so the block is bounded by the jobs asked for, not by the queues locked. Views
// take their part on their first move; one block also spares the allocator a run of mid-sized
// pieces per call (freed together, they would be handed back to the system and faulted in again
// on the next call).
class overlayScratch {
 public:
  // Room for `views` dense parts of at most `words` each.
  overlayScratch(size_t views, size_t words) : size_(views * words) {}
  overlayScratch(const overlayScratch&) = delete;
  overlayScratch& operator=(const overlayScratch&) = delete;

  // Uninitialised room; the block is made on the first call.
  uint64_t* Take(size_t words) {
    if (!block_) block_.reset(new uint64_t[size_]);
    if (used_ + words > size_) OutOfRoom();
    uint64_t* p = block_.get() + used_;
    used_ += words;
    return p;
  }

 private:
  [[noreturn]] static void OutOfRoom();

  size_t size_;
  size_t used_ = 0;
  std::unique_ptr<uint64_t[]> block_;
};

// A read-only heap view over one priority heap, for walking it in order without touching it:
// view index -> array index through a small overlay. Exposed for tests.
//
// A view costs a few words until something is taken from it: a peek over thousands of queues,
// all locked, takes from few of them. The overlay's tables are made on the first move and sized
// by the view: a dense part for the top levels of the heap, where every pop passes, cut to the
// heap's length (from the peek's scratch block, or its own), and a hash table for deeper indices.
class overlayHeap {
 public:
  overlayHeap() = default;
  overlayHeap(const overlayHeap&) = delete;
  overlayHeap& operator=(const overlayHeap&) = delete;

  // A view over heapArray[0, len). With `scratch`, the dense part comes from it (it must outlive
  // the view's use); without, the view allocates it.
  void Reset(const workq::RepairJob* heapArray, int64_t len, overlayScratch* scratch = nullptr);
  // Words of the dense part of a view over a heap of `len` jobs.
  static size_t DenseWordsFor(int64_t len) {
    const int64_t n = len < kDense ? len : kDense;
    return static_cast<size_t>((n + 63) / 64 + n);
  }
  // Words of the first hash table of a view.
  static constexpr size_t kFirstTableWords = 64 * 2;

  // twinheap container operations (Push is not supported).
  int64_t Len() const { return overlayLen_; }
  bool Less(int64_t i, int64_t j) const { return PriorityOrder::Less(heapArray_[getIndex(i)], heapArray_[getIndex(j)]); }
  void Swap(int64_t i, int64_t j);
  workq::RepairJob Pop();
  // The view's minimum. Requires Len() > 0.
  const workq::RepairJob& Peek() const { return heapArray_[getIndex(0)]; }

  int64_t getIndex(int64_t i) const {
    if (i < 0 || i >= overlayLen_) OutOfBounds();
    // Below kDense, i is also below the dense part's length (both bounded by the view's).
    if (i < kDense) return ((bits_[i >> 6] >> (i & 63)) & 1) ? values_[i] : i;
    return SparseIndex(i);
  }

  // Bytes the overlay has allocated (tests).
  size_t AllocatedBytes() const {
    return (denseLen_ != 0 ? DenseWordsFor(denseLen_) * sizeof(uint64_t) : 0) + (mask_ != 0 ? (mask_ + 1) * sizeof(Entry) : 0);
  }

 private:
  struct Entry {
    int64_t key;  // -1 = empty
    int64_t value;
  };
  static constexpr uint64_t kFirstSlots = kFirstTableWords / 2;
  // View indices below kDense (the top 11 levels) live in the dense array with a bitmap of which
  // are set; deeper ones in the hash table.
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
  // The bitmap of a view whose dense part is not made yet: nothing set.
  static const uint64_t kNoBits[kDense / 64];

  int64_t denseLen_ = 0;  // view indices the dense part covers; 0 until the first move
  // The dense part: the bitmap of set indices, then their values (left unwritten until set), in
  // the scratch block or in own_.
  uint64_t* bits_ = const_cast<uint64_t*>(kNoBits);
  int64_t* values_ = nullptr;
  std::unique_ptr<uint64_t[]> own_;
  overlayScratch* scratch_ = nullptr;
  // The hash table: none until a deep index moves; the first from the scratch block (or big_),
  // larger ones in big_.
  Entry* table_ = nullptr;
  std::vector<Entry> big_;
  uint64_t mask_ = 0;
  int shift_ = 64;
  int64_t used_ = 0;
};

}  // namespace workqueue
