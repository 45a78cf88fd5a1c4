// The index shared by the two heaps of one placement queue: segment identifier -> where the job
// is (its position in its heap OR-ed with the heap's select bit; bit 63 set = retry heap).
//
// Compactness matters at tens of millions of jobs, so the index does not copy keys: it is an
// open-addressing Robin Hood table of 8-byte slots, each holding the job's location, a few hash
// bits and its probe distance; keys are compared against the job records in the heap arrays.
// Each stored job keeps the number of its slot in its reserved bytes, so a heap move updates
// the index with one direct write, without hashing or probing. The table lives in room of the
// page pool (arena.h), or in a mapping of its own once large, and doubles when it is 7/8 full;
// at 10 million jobs it costs about 13 bytes per job.
//
// Growth is incremental, so that no single operation rehashes every job under the queue's lock:
// the full table is kept as the "old" table and drained into the new, twice larger one a bounded
// number of slots at a time by each Reserve and Erase, while lookups probe both. A slot number
// carries the bit of its table (successive tables alternate it), so the numbers stored in the
// jobs stay valid when their table becomes the old one, and direct writes through them reach
// whichever table holds the job. The old table is drained downwards from the end of a probe run,
// so removing a moved entry never shifts another one, and its drained pages are released as it
// goes.
//
// Not thread-safe: the owning queue's lock guards it together with both heaps.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/errs/errs.h"
#include "satellite/workq/job.h"
#include "satellite/workq/workqueue/arena.h"

namespace workqueue {

// Select bit of the retry heap in index values.
inline constexpr uint64_t kRetrySelect = uint64_t{1} << 63;

// The element array of one heap, owned by its workQueue; the index reads it to compare keys.
struct HeapArray {
  workq::RepairJob* jobs = nullptr;
  int64_t len = 0;
};

// The slot number kept in a stored job's reserved bytes.
inline uint64_t SlotOf(const workq::RepairJob& job) {
  uint64_t s = 0;
  std::memcpy(&s, job.reserved, sizeof job.reserved);
  return s;
}
inline void SetSlotOf(workq::RepairJob& job, uint64_t slot) { std::memcpy(job.reserved, &slot, sizeof job.reserved); }

class JobIndex {
 public:
  static constexpr uint64_t kNoSlot = ~uint64_t{0};
  // The table bit of slot numbers: above every slot position, within the six stored bytes.
  static constexpr int kTableShift = 47;
  static constexpr uint64_t kTableBit = uint64_t{1} << kTableShift;

  JobIndex() = default;
  ~JobIndex();
  JobIndex(const JobIndex&) = delete;
  JobIndex& operator=(const JobIndex&) = delete;

  // Binds the arrays of the priority heap and the retry heap; both must outlive the index.
  void Bind(const HeapArray* priority, const HeapArray* retry) {
    arrays_[0] = priority;
    arrays_[1] = retry;
  }

  int64_t size() const { return count_; }
  // Bytes of the slot tables' mappings (both while a growth is being drained).
  uint64_t TableBytes() const { return mem_.length + oldMem_.length; }
  // True while entries are still being moved into the grown table.
  bool migrating() const { return old_ != nullptr; }
  // The table being drained during a growth, or an empty one (tests).
  const Mapping& oldTableForTest() const { return oldMem_; }

  // The slot of the job with this identifier, or kNoSlot.
  uint64_t Find(const workq::SegmentIdentifier& id) const;
  // The index value (position | select) held in a slot.
  uint64_t LocAt(uint64_t slot) const { return ToLoc(SlotRef(slot)); }
  // Records that the job of a slot now sits at `loc`.
  void SetLoc(uint64_t slot, uint64_t loc) {
    uint64_t& e = SlotRef(slot);
    e = (e & ~kLocMask) | ToLoc40(loc);
  }
  void Prefetch(uint64_t slot) const { __builtin_prefetch(&SlotRef(slot), 1); }

  // Makes room for n entries in all; on failure the index is unchanged. Also moves a step of a
  // running growth, so it must be called only while every entry's location is exact.
  errs::Error Reserve(int64_t n);
  // Adds the job stored at `loc`, whose key must be absent; room must have been reserved.
  void Insert(uint64_t loc);
  // Removes the entry in `slot`, then moves a step of a running growth (as Reserve).
  void Erase(uint64_t slot);
  // Removes every entry.
  void Clear();

 private:
  static constexpr uint64_t kLocMask = (uint64_t{1} << 40) - 1;
  static constexpr int kTagShift = 40;
  static constexpr uint64_t kTagMask = 0xFFF;
  static constexpr int kDistShift = 52;
  static constexpr uint64_t kMaxDist = 0xFFF;  // stored distance is probe distance + 1

  static uint64_t ToLoc40(uint64_t loc) {
    return (loc & ((uint64_t{1} << 39) - 1)) | ((loc & kRetrySelect) ? (uint64_t{1} << 39) : 0);
  }
  static uint64_t ToLoc(uint64_t slot) {
    const uint64_t l = slot & kLocMask;
    return (l & ((uint64_t{1} << 39) - 1)) | ((l >> 39) ? kRetrySelect : 0);
  }
  workq::RepairJob& JobAt(uint64_t entry) const {
    const uint64_t l = entry & kLocMask;
    return arrays_[l >> 39]->jobs[l & ((uint64_t{1} << 39) - 1)];
  }
  uint64_t& SlotRef(uint64_t slot) const { return tables_[slot >> kTableShift][slot & ~kTableBit]; }
  uint64_t Hash(const workq::SegmentIdentifier& id) const;
  // Robin Hood insertion into the current table with a precomputed hash; false when a probe
  // run grows too long.
  bool InsertHashed(uint64_t loc40, uint64_t hash);
  // Moves up to `slots` slots of the old table into the current one.
  void MigrateStep(uint64_t slots);
  void DropOld();
  void RebuildAll();
  void ZeroTable();

  const HeapArray* arrays_[2] = {nullptr, nullptr};
  Mapping mem_;
  uint64_t* table_ = nullptr;
  uint64_t mask_ = 0;
  int shift_ = 64;  // 64 - log2(slots)
  int64_t count_ = 0;  // entries in both tables
  uint64_t seed_ = 0;
  // The table being drained, if any: slots above `cursor_` up to `start_` (going round) are
  // already moved; `left_` slots remain to scan.
  Mapping oldMem_;
  uint64_t* old_ = nullptr;
  uint64_t oldMask_ = 0;
  int oldShift_ = 64;
  int64_t oldCount_ = 0;
  uint64_t start_ = 0;
  uint64_t cursor_ = 0;
  uint64_t left_ = 0;
  // Both tables, by the table bit of their slot numbers; curTag_ is the current table's bit.
  uint64_t* tables_[2] = {nullptr, nullptr};
  uint64_t curTag_ = 0;
};

namespace internal {
// Lets tests start the index with `minSlots` slots (a power of two, at least 8) and move
// `stepSlots` old slots per step; 0 restores the default of each.
void SetIndexGrowthForTest(uint64_t minSlots, uint64_t stepSlots);
}  // namespace internal

}  // namespace workqueue
