#include "satellite/workq/workqueue/index.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>

namespace workqueue {

namespace {

__extension__ typedef unsigned __int128 u128;

inline uint64_t Mum(uint64_t a, uint64_t b) {
  const u128 r = static_cast<u128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// A fresh seed per table so that keys chosen by clients cannot be aimed at one probe run.
uint64_t NewSeed() {
  static std::atomic<uint64_t> counter{0};
  const uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return Mum(t ^ 0x9E3779B97F4A7C15ULL, counter.fetch_add(0x632BE59BD9B4E019ULL) ^ 0xD6E8FEB86659FD93ULL);
}

constexpr uint64_t kDefaultMinSlots = 1024;
// Old slots moved per Reserve or Erase during a growth: a few microseconds of work. A growth
// ends after (old slots / this) steps, far before the new table can fill up.
constexpr uint64_t kDefaultStepSlots = 128;
// Drained parts of the old table are handed back in runs of this many slots.
constexpr uint64_t kReleaseSlots = uint64_t{1} << 15;

uint64_t gMinSlots = kDefaultMinSlots;
uint64_t gStepSlots = kDefaultStepSlots;

// Zeroed room for a table of 8-byte slots (the arena helpers count 72-byte elements).
errs::Result<Mapping> MapTable(uint64_t slots) {
  if (internal::TakeInjectedMapFailure()) return errs::Unexpected(errs::New("cannot allocate memory"));
  return PageAlloc(slots * sizeof(uint64_t));
}

}  // namespace

JobIndex::~JobIndex() {
  (void)PageFree(mem_);
  (void)PageFree(oldMem_);
}

uint64_t JobIndex::Hash(const workq::SegmentIdentifier& id) const {
  uint64_t a, b;
  std::memcpy(&a, &id.StreamID, 8);
  std::memcpy(&b, reinterpret_cast<const char*>(&id.StreamID) + 8, 8);
  const uint64_t h = Mum(a ^ seed_ ^ 0xA0761D6478BD642FULL, b ^ 0xE7037ED1A0B428DBULL);
  return Mum(h ^ id.Position ^ 0x8EBC6AF09C88C6E3ULL, seed_ ^ 0x589965CC75374CC3ULL);
}

errs::Error JobIndex::Reserve(int64_t n) {
  if (old_ != nullptr) MigrateStep(gStepSlots);
  const uint64_t slots = mem_.length / sizeof(uint64_t);
  if (n >= 0 && static_cast<uint64_t>(n) <= slots - slots / 8 && table_ != nullptr) return {};
  uint64_t want = std::max<uint64_t>(slots, gMinSlots);
  while (static_cast<uint64_t>(n) > want - want / 8) want *= 2;
  if (want == slots && table_ != nullptr) return {};
  auto m = MapTable(want);
  if (!m) return errs::Wrapf(m.error(), "failed to grow job index");
  // Only a caller reserving far ahead can outrun a growth; it is finished first.
  if (old_ != nullptr) MigrateStep(~uint64_t{0});
  if (table_ == nullptr || count_ == 0) {
    (void)PageFree(mem_);
    if (table_ == nullptr) seed_ = NewSeed();
    mem_ = *m;
    table_ = static_cast<uint64_t*>(mem_.base);
    tables_[curTag_ >> kTableShift] = table_;
    mask_ = want - 1;
    shift_ = 64 - std::countr_zero(want);
    return {};
  }
  // The full table becomes the old one, keeping its table bit, so that no stored slot number
  // changes; the new table takes the other bit.
  oldMem_ = mem_;
  old_ = table_;
  oldMask_ = mask_;
  oldShift_ = shift_;
  oldCount_ = count_;
  curTag_ ^= kTableBit;
  mem_ = *m;
  table_ = static_cast<uint64_t*>(mem_.base);
  tables_[curTag_ >> kTableShift] = table_;
  mask_ = want - 1;
  shift_ = 64 - std::countr_zero(want);
  // Drain downwards from the end of a probe run: the slot after the start is empty or holds an
  // entry at its home, so no entry left to move lies past the start, and every moved entry is
  // the last of its run, whose removal shifts nothing.
  uint64_t s = oldMask_;
  while ((old_[(s + 1) & oldMask_] >> kDistShift) > 1) s = (s - 1) & oldMask_;
  start_ = s;
  cursor_ = s;
  left_ = oldMask_ + 1;
  return {};
}

namespace {

// The position of the entry with this key in one table, or kNoSlot.
template <class JobOf>
uint64_t Probe(const uint64_t* table, uint64_t mask, int shift, uint64_t h, const workq::SegmentIdentifier& id,
               JobOf jobOf, int tagShift, uint64_t tagMask, int distShift) {
  const uint64_t tag = h & tagMask;
  uint64_t pos = h >> shift;
  for (uint64_t dist = 1;; ++dist) {
    const uint64_t e = table[pos];
    if ((e >> distShift) < dist) return JobIndex::kNoSlot;  // empty, or a Robin Hood run has passed
    if (((e >> tagShift) & tagMask) == tag && jobOf(e).ID == id) return pos;
    pos = (pos + 1) & mask;
  }
}

}  // namespace

uint64_t JobIndex::Find(const workq::SegmentIdentifier& id) const {
  if (count_ == 0) return kNoSlot;
  const uint64_t h = Hash(id);
  auto jobOf = [this](uint64_t e) -> const workq::RepairJob& { return JobAt(e); };
  const uint64_t pos = Probe(table_, mask_, shift_, h, id, jobOf, kTagShift, kTagMask, kDistShift);
  if (pos != kNoSlot) return pos | curTag_;
  if (oldCount_ == 0) return kNoSlot;
  const uint64_t opos = Probe(old_, oldMask_, oldShift_, h, id, jobOf, kTagShift, kTagMask, kDistShift);
  return opos == kNoSlot ? kNoSlot : opos | (curTag_ ^ kTableBit);
}

bool JobIndex::InsertHashed(uint64_t loc40, uint64_t h) {
  uint64_t entry = (uint64_t{1} << kDistShift) | ((h & kTagMask) << kTagShift) | loc40;
  uint64_t pos = h >> shift_;
  for (;;) {
    const uint64_t cur = table_[pos];
    if (cur == 0) {
      table_[pos] = entry;
      SetSlotOf(JobAt(entry), pos | curTag_);
      ++count_;
      return true;
    }
    if ((cur >> kDistShift) < (entry >> kDistShift)) {
      table_[pos] = entry;
      SetSlotOf(JobAt(entry), pos | curTag_);
      entry = cur;
    }
    pos = (pos + 1) & mask_;
    if ((entry >> kDistShift) == kMaxDist) return false;
    entry += uint64_t{1} << kDistShift;
  }
}

void JobIndex::Insert(uint64_t loc) {
  const uint64_t loc40 = ToLoc40(loc);
  if (!InsertHashed(loc40, Hash(JobAt(loc40).ID))) RebuildAll();
}

void JobIndex::MigrateStep(uint64_t budget) {
  // In batches, like the rebuild: the misses on the jobs' keys and on their new home slots
  // overlap instead of queueing.
  constexpr uint64_t kBatch = 32;
  while (old_ != nullptr && budget > 0) {
    if (oldCount_ == 0 || left_ == 0) {
      DropOld();
      return;
    }
    const uint64_t scan = std::min({budget, left_, kBatch});
    uint64_t pos[kBatch], ent[kBatch], hashes[kBatch];
    uint64_t n = 0;
    uint64_t release = kNoSlot;
    for (uint64_t k = 0; k < scan; ++k) {
      const uint64_t p = cursor_;
      const uint64_t e = old_[p];
      if (e != 0) {
        pos[n] = p;
        ent[n] = e;
        __builtin_prefetch(&JobAt(e));
        ++n;
      }
      // A run of drained slots starting here: after the start it is whole once p is drained;
      // before it, only if it ends at or below the start.
      if ((p & (kReleaseSlots - 1)) == 0 && oldMask_ + 1 >= kReleaseSlots &&
          (p > start_ || p + kReleaseSlots - 1 <= start_)) {
        release = p;
      }
      cursor_ = (cursor_ - 1) & oldMask_;
    }
    budget -= scan;
    left_ -= scan;
    for (uint64_t k = 0; k < n; ++k) {
      hashes[k] = Hash(JobAt(ent[k]).ID);
      __builtin_prefetch(&table_[hashes[k] >> shift_], 1);
    }
    for (uint64_t k = 0; k < n; ++k) {
      // The last of its run: clearing it is a complete removal.
      old_[pos[k]] = 0;
      --oldCount_;
      --count_;
      if (!InsertHashed(ent[k] & kLocMask, hashes[k])) {
        RebuildAll();
        return;
      }
    }
    if (release != kNoSlot) (void)madvise(&old_[release], kReleaseSlots * sizeof(uint64_t), MADV_DONTNEED);
  }
}

void JobIndex::DropOld() {
  if (old_ == nullptr) return;
  (void)PageFree(oldMem_);
  oldMem_ = {};
  tables_[(curTag_ ^ kTableBit) >> kTableShift] = nullptr;
  old_ = nullptr;
  oldCount_ = 0;
  left_ = 0;
}

void JobIndex::Erase(uint64_t slot) {
  const uint64_t tag = slot & kTableBit;
  const bool inOld = tag != curTag_;
  uint64_t* const table = inOld ? old_ : table_;
  const uint64_t mask = inOld ? oldMask_ : mask_;
  uint64_t pos = slot & ~kTableBit;
  for (;;) {
    const uint64_t next = (pos + 1) & mask;
    const uint64_t e = table[next];
    if ((e >> kDistShift) <= 1) {  // empty, or already at its home slot
      table[pos] = 0;
      break;
    }
    table[pos] = e - (uint64_t{1} << kDistShift);
    SetSlotOf(JobAt(e), pos | tag);
    pos = next;
  }
  --count_;
  if (inOld) --oldCount_;
  if (old_ != nullptr) MigrateStep(gStepSlots);
}

void JobIndex::ZeroTable() {
  if (table_ == nullptr) return;
  // Large tables are handed back to the system, which gives zero pages on the next touch.
  if (mem_.length >= (uint64_t{1} << 20) && madvise(mem_.base, mem_.length, MADV_DONTNEED) == 0) return;
  std::memset(mem_.base, 0, mem_.length);
}

void JobIndex::Clear() {
  const bool currentUsed = count_ > oldCount_;
  DropOld();
  if (currentUsed) ZeroTable();
  count_ = 0;
}

void JobIndex::RebuildAll() {
  // Every job is in the heap arrays, so a growth in progress is simply dropped.
  DropOld();
  // A probe run too long to record (practically never with a seeded hash) gets a new seed.
  for (;;) {
    seed_ = NewSeed();
    count_ = 0;
    ZeroTable();
    bool ok = true;
    for (uint64_t a = 0; a < 2 && ok; ++a) {
      if (arrays_[a] == nullptr) continue;
      const uint64_t sel = a ? kRetrySelect : 0;
      const int64_t len = arrays_[a]->len;
      // In batches: hash a run of jobs and prefetch their home slots before inserting, so the
      // cache misses of one batch overlap instead of queueing one after another.
      constexpr int64_t kBatch = 32;
      uint64_t hashes[kBatch];
      for (int64_t i0 = 0; i0 < len && ok; i0 += kBatch) {
        const int64_t n = std::min<int64_t>(kBatch, len - i0);
        for (int64_t k = 0; k < n; ++k) {
          hashes[k] = Hash(arrays_[a]->jobs[i0 + k].ID);
          __builtin_prefetch(&table_[hashes[k] >> shift_], 1);
        }
        for (int64_t k = 0; k < n && ok; ++k) {
          ok = InsertHashed(ToLoc40(static_cast<uint64_t>(i0 + k) | sel), hashes[k]);
        }
      }
    }
    if (ok) return;
  }
}

namespace internal {
void SetIndexGrowthForTest(uint64_t minSlots, uint64_t stepSlots) {
  gMinSlots = minSlots == 0 ? kDefaultMinSlots : minSlots;
  gStepSlots = stepSlots == 0 ? kDefaultStepSlots : stepSlots;
}
}  // namespace internal

}  // namespace workqueue
