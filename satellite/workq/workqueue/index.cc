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

constexpr uint64_t kMinSlots = 1024;

// Mappings of 8-byte slots. The arena helpers count 72-byte elements, so tables are mapped here.
errs::Result<Mapping> MapTable(uint64_t slots) {
  if (internal::TakeInjectedMapFailure()) return errs::Unexpected(errs::New("cannot allocate memory"));
  Mapping m;
  m.length = slots * sizeof(uint64_t);
  void* p = mmap(nullptr, m.length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return errs::Unexpected(errs::New("cannot allocate memory"));
  m.base = p;
  return m;
}

}  // namespace

JobIndex::~JobIndex() {
  if (mem_.base != nullptr) munmap(mem_.base, mem_.length);
}

uint64_t JobIndex::Hash(const workq::SegmentIdentifier& id) const {
  uint64_t a, b;
  std::memcpy(&a, &id.StreamID, 8);
  std::memcpy(&b, reinterpret_cast<const char*>(&id.StreamID) + 8, 8);
  const uint64_t h = Mum(a ^ seed_ ^ 0xA0761D6478BD642FULL, b ^ 0xE7037ED1A0B428DBULL);
  return Mum(h ^ id.Position ^ 0x8EBC6AF09C88C6E3ULL, seed_ ^ 0x589965CC75374CC3ULL);
}

errs::Error JobIndex::Reserve(int64_t n) {
  uint64_t slots = mem_.length / sizeof(uint64_t);
  if (n >= 0 && static_cast<uint64_t>(n) <= slots - slots / 8 && table_ != nullptr) return {};
  uint64_t want = std::max<uint64_t>(slots, kMinSlots);
  while (static_cast<uint64_t>(n) > want - want / 8) want *= 2;
  if (want == slots && table_ != nullptr) return {};
  auto m = MapTable(want);
  if (!m) return errs::Wrapf(m.error(), "failed to grow job index");
  if (mem_.base != nullptr) munmap(mem_.base, mem_.length);
  mem_ = *m;
  table_ = static_cast<uint64_t*>(mem_.base);
  mask_ = want - 1;
  shift_ = 64 - std::countr_zero(want);
  RebuildAll();
  return {};
}

uint64_t JobIndex::Find(const workq::SegmentIdentifier& id) const {
  if (count_ == 0) return kNoSlot;
  const uint64_t h = Hash(id);
  const uint64_t tag = h & kTagMask;
  uint64_t pos = h >> shift_;
  for (uint64_t dist = 1;; ++dist) {
    const uint64_t e = table_[pos];
    if ((e >> kDistShift) < dist) return kNoSlot;  // empty, or a Robin Hood run has passed
    if (((e >> kTagShift) & kTagMask) == tag && JobAt(e).ID == id) return pos;
    pos = (pos + 1) & mask_;
  }
}

bool JobIndex::InsertRaw(uint64_t loc) { return InsertHashed(loc, Hash(JobAt(ToLoc40(loc)).ID)); }

bool JobIndex::InsertHashed(uint64_t loc, uint64_t h) {
  const uint64_t loc40 = ToLoc40(loc);
  uint64_t entry = (uint64_t{1} << kDistShift) | ((h & kTagMask) << kTagShift) | loc40;
  uint64_t pos = h >> shift_;
  for (;;) {
    const uint64_t cur = table_[pos];
    if (cur == 0) {
      table_[pos] = entry;
      SetSlotOf(JobAt(entry), pos);
      ++count_;
      return true;
    }
    if ((cur >> kDistShift) < (entry >> kDistShift)) {
      table_[pos] = entry;
      SetSlotOf(JobAt(entry), pos);
      entry = cur;
    }
    pos = (pos + 1) & mask_;
    if ((entry >> kDistShift) == kMaxDist) return false;
    entry += uint64_t{1} << kDistShift;
  }
}

void JobIndex::Insert(uint64_t loc) {
  if (!InsertRaw(loc)) RebuildAll();
}

void JobIndex::Erase(uint64_t slot) {
  uint64_t pos = slot;
  for (;;) {
    const uint64_t next = (pos + 1) & mask_;
    const uint64_t e = table_[next];
    if ((e >> kDistShift) <= 1) {  // empty, or already at its home slot
      table_[pos] = 0;
      break;
    }
    table_[pos] = e - (uint64_t{1} << kDistShift);
    SetSlotOf(JobAt(e), pos);
    pos = next;
  }
  --count_;
}

void JobIndex::ZeroTable() {
  if (table_ == nullptr) return;
  // Large tables are handed back to the system, which gives zero pages on the next touch.
  if (mem_.length >= (uint64_t{1} << 20) && madvise(mem_.base, mem_.length, MADV_DONTNEED) == 0) return;
  std::memset(mem_.base, 0, mem_.length);
}

void JobIndex::Clear() {
  if (count_ > 0) ZeroTable();
  count_ = 0;
}

void JobIndex::RebuildAll() {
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
        for (int64_t k = 0; k < n && ok; ++k) ok = InsertHashed(static_cast<uint64_t>(i0 + k) | sel, hashes[k]);
      }
    }
    if (ok) return;
  }
}


}  // namespace workqueue
