#include "satellite/workq/workqueue/multi.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace workqueue {

namespace {

// Locks the queues in list (ascending placement) order; unlocks in reverse.
//
// Clang's thread-safety analysis follows locks it can name, not a set of them sized at run time,
// so the functions that lock through this (and their helpers that read the locked heaps) are
// marked NO_THREAD_SAFETY_ANALYSIS; every queue of `list` is locked wherever they run.
class LockAll {
 public:
  explicit LockAll(const std::vector<Queue*>& qs) : qs_(qs) {
    for (Queue* q : qs_) q->lock().lock();
  }
  ~LockAll() {
    for (auto it = qs_.rbegin(); it != qs_.rend(); ++it) (*it)->lock().unlock();
  }

 private:
  const std::vector<Queue*>& qs_;
};

std::vector<Queue*> sortQueueMap(const QueueSet& queues) {
  std::vector<Queue*> list;
  list.reserve(queues.size());
  for (const auto& [placement, q] : queues) {
    if (q) list.push_back(q.get());
  }
  return list;
}

// The next-job health of each queue or view, refreshed only for the one that was taken from
// (every other one is locked and unchanged). Up to 4 entries live in the object itself.
class Candidates {
 public:
  explicit Candidates(size_t n) : n_(n) {
    if (n > kFixed) {
      bigHealth_.resize(n);
      bigHas_.resize(n);
      health_ = bigHealth_.data();
      has_ = bigHas_.data();
    }
  }
  void Set(size_t i, std::optional<double> h) {
    has_[i] = h.has_value();
    health_[i] = h.value_or(0);
  }
  // The entry of lowest health; ties keep the earlier (lower placement) one, and a NaN neither
  // replaces a choice nor is replaced once chosen. -1 when none has a job.
  int64_t Lowest() const {
    int64_t best = -1;
    for (size_t i = 0; i < n_; ++i) {
      if (has_[i] && (best < 0 || health_[i] < health_[best])) best = static_cast<int64_t>(i);
    }
    return best;
  }

 private:
  static constexpr size_t kFixed = 4;
  size_t n_;
  double fixedHealth_[kFixed] = {};
  char fixedHas_[kFixed] = {};
  std::vector<double> bigHealth_;
  std::vector<char> bigHas_;
  double* health_ = fixedHealth_;
  char* has_ = fixedHas_;
};

int64_t Reservation(int64_t n, const std::vector<Queue*>& list) NO_THREAD_SAFETY_ANALYSIS {
  int64_t total = 0;
  for (Queue* q : list) total += q->priorityHeapLocked().Len() + q->retryHeapLocked().Len();
  return std::max<int64_t>(0, std::min(n, total));
}

}  // namespace

// Exempt from the analysis: see LockAll.
std::vector<workq::RepairJob> PopNMultipleQueues(int64_t n, const QueueSet& queues, const Take& take)
    NO_THREAD_SAFETY_ANALYSIS {
  const std::vector<Queue*> list = sortQueueMap(queues);
  LockAll locks(list);
  std::vector<workq::RepairJob> out;
  out.reserve(static_cast<size_t>(Reservation(n, list)));
  auto next = [&](size_t i) NO_THREAD_SAFETY_ANALYSIS -> std::optional<double> {
    const auto& pq = list[i]->priorityHeapLocked();
    if (pq.Len() == 0) return std::nullopt;
    return pq.At(0).Health;
  };
  Candidates c(list.size());
  for (size_t i = 0; i < list.size(); ++i) c.Set(i, next(i));
  while (n > 0) {
    const int64_t best = c.Lowest();
    if (best < 0) break;
    Queue* q = list[best];
    std::optional<workq::RepairJob> job;
    if (take) {
      // The job popReadyLocked takes, asked about before it leaves the queue.
      q->processItemsReadyForRetry();
      const auto& pq = q->priorityHeapLocked();
      if (pq.Len() == 0 || !take(Exported(pq.At(0)))) break;
      job = q->popReadyLocked();
    } else {
      job = q->popLocked();
    }
    if (!job) break;
    out.push_back(*job);
    c.Set(static_cast<size_t>(best), next(static_cast<size_t>(best)));
    --n;
  }
  return out;
}

// Exempt from the analysis: it locks the queues one by one, a set sized at run time (see LockAll).
std::vector<workq::RepairJob> PeekNMultipleQueues(int64_t n, const QueueSet& queues, const Take& take)
    NO_THREAD_SAFETY_ANALYSIS {
  const std::vector<Queue*> list = sortQueueMap(queues);
  // Lock one at a time in order, promoting as each is taken.
  struct Unlocker {
    const std::vector<Queue*>& qs;
    size_t locked = 0;
    ~Unlocker() {
      for (size_t i = locked; i > 0; --i) qs[i - 1]->lock().unlock();
    }
  } unlocker{list};
  for (Queue* q : list) {
    q->lock().lock();
    ++unlocker.locked;
    q->processItemsReadyForRetry();
  }

  // Up to 4 views live in the call itself; more are allocated.
  constexpr size_t kFixed = 4;
  overlayHeap fixed[kFixed];
  std::unique_ptr<overlayHeap[]> extra;
  overlayHeap* views = fixed;
  if (list.size() > kFixed) {
    extra.reset(new overlayHeap[list.size()]);
    views = extra.get();
  }
  // Each job taken moves one view, so at most min(n, views) of them ever need a dense part.
  size_t denseWords = 0;
  for (Queue* q : list) denseWords = std::max(denseWords, overlayHeap::DenseWordsFor(q->priorityHeapLocked().Len()));
  overlayScratch scratch(static_cast<size_t>(std::clamp<int64_t>(n, 0, static_cast<int64_t>(list.size()))),
                         denseWords + overlayHeap::kFirstTableWords);
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& pq = list[i]->priorityHeapLocked();
    views[i].Reset(pq.data(), pq.Len(), &scratch);
  }

  std::vector<workq::RepairJob> out;
  out.reserve(static_cast<size_t>(Reservation(n, list)));
  auto next = [&](size_t i) -> std::optional<double> {
    if (views[i].Len() == 0) return std::nullopt;
    return views[i].Peek().Health;
  };
  Candidates c(list.size());
  for (size_t i = 0; i < list.size(); ++i) c.Set(i, next(i));
  while (n > 0) {
    const int64_t best = c.Lowest();
    if (best < 0) break;
    if (take && !take(Exported(views[best].Peek()))) break;
    out.push_back(Exported(twinheap::Pop(views[best])));
    c.Set(static_cast<size_t>(best), next(static_cast<size_t>(best)));
    --n;
  }
  return out;
}

void overlayHeap::OutOfBounds() {
  std::fprintf(stderr, "overlayHeap index out of bounds\n");
  std::abort();
}

const uint64_t overlayHeap::kNoBits[kDense / 64] = {};

void overlayScratch::OutOfRoom() {
  std::fprintf(stderr, "overlayScratch out of room\n");
  std::abort();
}

void overlayHeap::Reset(const workq::RepairJob* heapArray, int64_t len, overlayScratch* scratch) {
  heapArray_ = heapArray;
  overlayLen_ = len;
  denseLen_ = 0;
  bits_ = const_cast<uint64_t*>(kNoBits);
  values_ = nullptr;
  own_.reset();
  scratch_ = scratch;
  table_ = nullptr;
  big_.clear();
  mask_ = 0;
  shift_ = 64;
  used_ = 0;
}

int64_t overlayHeap::FindSlot(int64_t key) const {
  for (uint64_t pos = Home(key);; pos = (pos + 1) & mask_) {
    if (table_[pos].key == key) return static_cast<int64_t>(pos);
    if (table_[pos].key < 0) return -1;
  }
}

int64_t overlayHeap::SparseIndex(int64_t i) const {
  if (used_ == 0) return i;
  const int64_t s = FindSlot(i);
  return s < 0 ? i : table_[s].value;
}

void overlayHeap::Grow() {
  const uint64_t oldSlots = table_ == nullptr ? 0 : mask_ + 1;
  std::vector<Entry> old(table_, table_ + oldSlots);
  const uint64_t slots = oldSlots == 0 ? kFirstSlots : oldSlots * 2;
  if (oldSlots == 0 && scratch_ != nullptr) {
    static_assert(sizeof(Entry) * kFirstSlots == sizeof(uint64_t) * kFirstTableWords);
    table_ = reinterpret_cast<Entry*>(scratch_->Take(kFirstTableWords));
    std::uninitialized_fill_n(table_, slots, Entry{-1, 0});
  } else {
    big_.assign(slots, Entry{-1, 0});
    table_ = big_.data();
  }
  mask_ = slots - 1;
  shift_ = 64 - std::countr_zero(slots);
  used_ = 0;
  for (const Entry& e : old) {
    if (e.key >= 0) Set(e.key, e.value);
  }
}

void overlayHeap::Set(int64_t key, int64_t value) {
  if (key < kDense) {
    if (denseLen_ == 0) {
      // Every key is below the view's length, which only shrinks.
      denseLen_ = std::min<int64_t>(kDense, overlayLen_);
      const size_t words = DenseWordsFor(denseLen_);
      uint64_t* p;
      if (scratch_ != nullptr) {
        p = scratch_->Take(words);
      } else {
        own_.reset(new uint64_t[words]);
        p = own_.get();
      }
      const size_t bitmapWords = static_cast<size_t>((denseLen_ + 63) / 64);
      std::memset(p, 0, bitmapWords * sizeof(uint64_t));
      bits_ = p;
      values_ = reinterpret_cast<int64_t*>(p + bitmapWords);
    }
    bits_[key >> 6] |= uint64_t{1} << (key & 63);
    values_[key] = value;
    return;
  }
  if (table_ == nullptr || static_cast<uint64_t>(used_ + 1) * 4 > (mask_ + 1) * 3) Grow();
  uint64_t pos = Home(key);
  while (table_[pos].key >= 0 && table_[pos].key != key) pos = (pos + 1) & mask_;
  if (table_[pos].key < 0) ++used_;
  table_[pos] = Entry{key, value};
}

void overlayHeap::Erase(int64_t key) {
  if (key < kDense) {
    if (key < denseLen_) bits_[key >> 6] &= ~(uint64_t{1} << (key & 63));
    return;
  }
  if (used_ == 0) return;
  int64_t s = FindSlot(key);
  if (s < 0) return;
  uint64_t i = static_cast<uint64_t>(s);
  uint64_t j = i;
  for (;;) {
    j = (j + 1) & mask_;
    if (table_[j].key < 0) break;
    const uint64_t home = Home(table_[j].key);
    // Move the entry back when its home does not lie cyclically in (i, j].
    const bool between = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
    if (!between) {
      table_[i] = table_[j];
      i = j;
    }
  }
  table_[i].key = -1;
  --used_;
}

void overlayHeap::Swap(int64_t i, int64_t j) {
  const int64_t a = getIndex(i);
  const int64_t b = getIndex(j);
  Set(i, b);
  Set(j, a);
}

workq::RepairJob overlayHeap::Pop() {
  const int64_t k = overlayLen_ - 1;
  const workq::RepairJob job = heapArray_[getIndex(k)];
  --overlayLen_;
  Erase(k);
  return job;
}

}  // namespace workqueue
