/*
 * Keeps records in a file of a header and a power-of-two number of slots. The top bits of a key's
 * hash give its home slot, and linear probing goes on from there to an empty slot or the same key.
 * The constructor builds a table in a memory image if the budget holds one, else by spilling
 * records per slot range and building the ranges in turn, or with no budget through page buffers.
 * Done writes out what is still in memory and hands over the table; opening a table scans its
 * slots to collect the tails of the logs.
 */
#include "hashstore/hashtbl.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

#include <sys/mman.h>
#include <cstring>

namespace hashstore {
namespace internal {

namespace {
constexpr uint64_t kMaxTrackedLogSlots = 30;  // 16 MiB of page bits
constexpr size_t kPageSlots = 8;

int64_t SlotOffset(uint64_t slot) { return static_cast<int64_t>(kHeaderSize + kRecordSize * slot); }

std::span<std::byte, kRecordSize> Block(std::byte* p) { return std::span<std::byte, kRecordSize>(p, kRecordSize); }
}  // namespace

// Keeps one bit per 8-slot page, rounded up to whole words: 1024 slots give 128 pages and 2 words.
// For no slots, or from 2^31 slots on, the bits stay empty; Untouched then answers false and the
// caches read the file.
void FreshPages::Reset(uint64_t num_slots) {
  bits_.clear();
  if (num_slots == 0 || std::bit_width(num_slots) - 1 > static_cast<int>(kMaxTrackedLogSlots)) return;
  bits_.assign((num_slots / kPageSlots + 63) / 64, 0);
}

bool FreshPages::Untouched(uint64_t first_slot, uint64_t num) const {
  if (bits_.empty()) return false;
  // num must be at least 1, as the last page is worked out from first_slot + num - 1; slots 8 to
  // 15 test page 1 alone.
  for (uint64_t page = first_slot / kPageSlots; page <= (first_slot + num - 1) / kPageSlots; page++) {
    if (bits_[page >> 6] & (uint64_t{1} << (page & 63))) return false;
  }
  return true;
}

errs::Error RWBigPageCache::Load(int64_t k) {
  if (k == i_) return {};
  // The old page goes out while i_ still names it. Then i_ is invalid until the new page is in, so
  // a failed read cannot leave wrong bytes under a valid page number.
  if (auto err = Flush()) return err;
  i_ = -1;
  uint64_t first = static_cast<uint64_t>(k) * kSlots;
  // Nothing was written to these slots since the file was made, so they are zeros there and the
  // read is saved.
  if (fresh_ != nullptr && fresh_->Untouched(first, kSlots)) {
    std::memset(p_.data(), 0, p_.size());
  } else if (auto err = fh_->ReadAt(p_, SlotOffset(first))) {
    return kError.Wrap(err);
  }
  i_ = k;
  return {};
}

errs::Result<bool> RWBigPageCache::ReadRecord(uint64_t slot, Record& r) {
  if (auto err = Load(static_cast<int64_t>(slot / kSlots))) return errs::Unexpected(err);
  return r.ReadFrom(Block(p_.data() + (slot % kSlots) * kRecordSize));
}

errs::Error RWBigPageCache::WriteRecord(uint64_t slot, const Record& r) {
  if (auto err = Load(static_cast<int64_t>(slot / kSlots))) return err;
  r.WriteTo(Block(p_.data() + (slot % kSlots) * kRecordSize));
  // Marks the page although its bytes are still only in memory: Load flushes them before it takes
  // in another page, so a later read of the file finds them.
  if (fresh_ != nullptr) fresh_->Touch(slot);
  dirty_++;
  return {};
}

errs::Error RWBigPageCache::Flush() {
  if (i_ < 0 || dirty_ == 0) return {};
  // A page that goes out with a single record written counts as small; Append watches this count
  // to notice scattered inserts.
  if (dirty_ == 1) small_++;
  dirty_ = 0;
  return kError.Wrap(fh_->WriteAt(p_, SlotOffset(static_cast<uint64_t>(i_) * kSlots)));
}

errs::Result<bool> RWPageCache::ReadRecord(uint64_t slot, Record& r) {
  int64_t k = static_cast<int64_t>(slot / kPageSlots);
  if (k != i_) {
    i_ = -1;
    uint64_t first = static_cast<uint64_t>(k) * kPageSlots;
    if (fresh_ != nullptr && fresh_->Untouched(first, kPageSlots)) {
      page_.fill(std::byte{0});
    } else if (auto err = fh_->ReadAt(page_, SlotOffset(first))) {
      return errs::Unexpected(kError.Wrap(err));
    }
    i_ = k;
  }
  return r.ReadFrom(Block(page_.data() + (slot % kPageSlots) * kRecordSize));
}

errs::Error RWPageCache::WriteRecord(uint64_t slot, const Record& r) {
  std::array<std::byte, kRecordSize> b;
  r.WriteTo(b);
  // Marked before the write, since a failed write may still have left part of the record in the
  // file.
  if (fresh_ != nullptr) fresh_->Touch(slot);
  auto err = fh_->WriteAt(b, SlotOffset(slot));
  if (static_cast<int64_t>(slot / kPageSlots) == i_) {
    if (err) {
      // What the file holds is now unknown, so the cached page is dropped and the next read
      // fetches it again.
      i_ = -1;
    } else {
      std::memcpy(page_.data() + (slot % kPageSlots) * kRecordSize, b.data(), kRecordSize);
    }
  }
  return kError.Wrap(err);
}

}  // namespace internal

namespace {

// Reads whole big pages for scans.
class ROBigPageCache {
 public:
  explicit ROBigPageCache(const File* fh) : fh_(fh), p_(internal::RWBigPageCache::kBytes) {}
  errs::Result<bool> ReadRecord(uint64_t slot, Record& r) {
    constexpr size_t kSlots = internal::RWBigPageCache::kSlots;
    int64_t k = static_cast<int64_t>(slot / kSlots);
    // Range walks the slots in order, so one read serves kSlots records in a row.
    if (k != i_) {
      i_ = -1;
      if (auto err = fh_->ReadAt(p_, static_cast<int64_t>(kHeaderSize + kRecordSize * kSlots * k))) {
        return errs::Unexpected(err);
      }
      i_ = k;
    }
    return r.ReadFrom(std::span<const std::byte, kRecordSize>(p_.data() + (slot % kSlots) * kRecordSize, kRecordSize));
  }

 private:
  const File* fh_;
  int64_t i_ = -1;
  std::vector<std::byte> p_;
};


// The record as a slot gives it back: the fields cut to their stored widths.
Record Stored(Record r) {
  // An image has to merge and hold the values a slot in the file would give back, so bits beyond
  // the stored widths go now: 48 are kept for Offset, 23 for Created and 24 for Expires. A Created
  // of 0x800001 becomes 1.
  r.Offset &= (uint64_t{1} << 48) - 1;
  r.Created &= 0x7fffff;
  r.Expires.value &= 0xffffff;
  return r;
}

}  // namespace

HashTbl::~HashTbl() = default;

bool HashTbl::Image::Allocate(size_t n) {
  Reset();
  // Anonymous memory starts as zeros, which makes all slot entries of a new image empty without a
  // clearing pass. Physical pages are taken as they are touched, so a sparse image costs less than
  // its size.
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  (void)::madvise(p, n, MADV_HUGEPAGE);
  data = static_cast<std::byte*>(p);
  size = n;
  return true;
}

void HashTbl::Image::Reset() {
  if (data != nullptr) ::munmap(data, size);
  data = nullptr;
  size = 0;
}

// The image's slot 0 goes to slot base of the table. Without all, pages with no filled slot are
// skipped, which is right only while the file still holds zeros there.
errs::Error HashTbl::writeImage(const Build& b, uint64_t base, uint64_t n_slots, bool all) {
  // Runs of touched 512-byte pages (those with a filled slot), encoded into a buffer and
  // written in pieces of at most 1 MiB; the rest of the file is still zero.
  constexpr uint64_t kPageSlots = 8, kMaxRun = 2048;  // slots, pages
  constexpr size_t kPrefetch = 16;                     // slots ahead: the records lie at random
  const auto* slots = reinterpret_cast<const uint64_t*>(b.slots.get());
  const auto* records = reinterpret_cast<const Record*>(b.records.get());
  auto used = [&](uint64_t pg) {
    if (all) return true;
    // An empty slot's entry is zero, so the OR of eight entries tells whether the page holds a
    // record.
    uint64_t any = 0;
    for (uint64_t k = 0; k < kPageSlots; k++) any |= slots[pg * kPageSlots + k];
    return any != 0;
  };
  std::vector<std::byte> buf(kMaxRun * kPageSlots * kRecordSize);
  uint64_t pages = n_slots / kPageSlots;
  uint64_t pg = 0;
  while (pg < pages) {
    if (!used(pg)) {
      pg++;
      continue;
    }
    uint64_t end = pg + 1;
    while (end < pages && end - pg < kMaxRun && used(end)) end++;
    uint64_t first = pg * kPageSlots, n = (end - pg) * kPageSlots;
    for (uint64_t i = 0; i < n; i++) {
      if (i + kPrefetch < n && slots[first + i + kPrefetch] != 0) {
        __builtin_prefetch(&records[(slots[first + i + kPrefetch] & 0xffffffff) - 1]);
      }
      auto block = std::span<std::byte, kRecordSize>(buf.data() + i * kRecordSize, kRecordSize);
      // The low 32 bits are the record's index plus one, zero being kept for an empty slot; hence
      // the - 1 at each use.
      uint64_t e = slots[first + i];
      if (e == 0) {
        std::memset(block.data(), 0, kRecordSize);
      } else {
        records[(e & 0xffffffff) - 1].WriteTo(block);
      }
    }
    std::span<const std::byte> run(buf.data(), n * kRecordSize);
    if (auto err = fh_->WriteAt(run, static_cast<int64_t>(kHeaderSize + (base + first) * kRecordSize))) {
      return kError.Wrap(err);
    }
    pg = end;
  }
  return {};
}

uint64_t HashTbl::keyHash(const PieceID& key) const {
  if (header_.HashKey) return XXH3_64bits(key.data(), key.size());
  // The first eight key bytes, read as a big-endian number, serve as the hash, so home slots
  // follow the order of the keys.
  uint64_t h = 0;
  for (int i = 0; i < 8; i++) h = (h << 8) | key[i];
  return h;
}

uint64_t HashTbl::slotForKey(const PieceID& key) const {
  uint64_t h = keyHash(key);
  // The top logSlots_ bits are the slot: with logSlots_ 10, a hash that begins 0x8000 gives 512.
  // Zero is set apart because shifting a 64-bit value by 64 is undefined.
  return logSlots_ == 0 ? 0 : h >> (64 - logSlots_);
}

// Returns false without an error when numSlots_ probes met neither an empty slot nor the key,
// which means the table is full. It takes no lock itself. Without buffer_, a call gets a small
// page cache of its own, so nothing cached outlives the insert.
errs::Result<bool> HashTbl::insertLocked(const context::Context& ctx, Record r) {
  if (image_) return insertInMemory(ctx, r);
  std::optional<internal::RWPageCache> small;
  if (!buffer_) small.emplace(fh_.get(), fresh_.Tracking() ? &fresh_ : nullptr);
  auto read = [&](uint64_t slot, Record& out) -> errs::Result<bool> {
    return buffer_ ? buffer_->ReadRecord(slot, out) : small->ReadRecord(slot, out);
  };

  uint64_t s = slotForKey(r.Key);
  bool found = false;
  for (uint64_t probe = 0; probe < numSlots_; probe++) {
    if (ctx.Done()) return errs::Unexpected(ctx.Err());
    if (close_.closed.IsSet()) return errs::Unexpected(ClosedSignalErr(close_.closed));
    Record stored;
    auto valid = read(s, stored);
    if (!valid) return errs::Unexpected(valid.error());
    if (!*valid) {
      found = true;
      break;
    }
    if (stored.Key == r.Key) {
      // The new record replaces the stored one in the same slot, with the expiration MaxExpiration
      // picks from the two; a repeated key so takes no second slot.
      r.Expires = MaxExpiration(r.Expires, stored.Expires);
      found = true;
      break;
    }
    // The slot count is a power of two, so the mask takes the last slot back to 0.
    s = (s + 1) & slotMask_;
  }
  if (!found) return false;
  errs::Error err = buffer_ ? buffer_->WriteRecord(s, r) : small->WriteRecord(s, r);
  if (err) return errs::Unexpected(err);
  return true;
}

errs::Result<bool> HashTbl::insertInMemory(const context::Context& ctx, Record r) {
  if (ctx.Done()) return errs::Unexpected(ctx.Err());
  if (close_.closed.IsSet()) return errs::Unexpected(ClosedSignalErr(close_.closed));
  return placeInMemory(r, keyHash(r.Key));
}

// Only a hint to the processor: it fetches the home slot's entry early, and the result of a later
// placement does not depend on it.
void HashTbl::prefetchSlot(uint64_t hash) const {
  uint64_t s = logSlots_ == 0 ? 0 : hash >> (64 - logSlots_);
  __builtin_prefetch(reinterpret_cast<const uint64_t*>(image_.slots.get()) + s);
}

bool HashTbl::placeInMemory(Record r, uint64_t hash) {
  uint64_t s = logSlots_ == 0 ? 0 : hash >> (64 - logSlots_);
  // The slot comes from the top bits and the tag from the low 32, so keys that share a probe run
  // still mostly differ in tag.
  return placeIn(image_, numSlots_, true, s, r, hash & 0xffffffff) == Placed::kPlaced;
}

// An entry packs the tag above a one-based record index: a third record with tag 0xab lands in
// records[2], its entry being 0xab00000003. Without wrap, a search that reaches slot n gives
// kRanOff, for a full image too, and the caller must carry the record on. With wrap, n probes
// without a place give kFull.
HashTbl::Placed HashTbl::placeIn(Build& b, uint64_t n, bool wrap, uint64_t s, Record r, uint64_t tag) {
  auto* slots = reinterpret_cast<uint64_t*>(b.slots.get());
  auto* records = reinterpret_cast<Record*>(b.records.get());
  for (uint64_t probe = 0; probe < n; probe++) {
    uint64_t e = slots[s];
    if (e == 0) {
      records[b.count] = Stored(r);
      slots[s] = (tag << 32) | ++b.count;
      return Placed::kPlaced;
    }
    // Equal keys have equal hashes, so a different tag rules the key out without touching its
    // record. An equal tag proves nothing, so the keys are compared.
    if (e >> 32 == tag) {
      Record& stored = records[(e & 0xffffffff) - 1];
      if (stored.Key == r.Key) {
        r.Expires = MaxExpiration(r.Expires, stored.Expires);
        stored = Stored(r);
        return Placed::kPlaced;
      }
    }
    if (++s == n) {
      if (!wrap) return Placed::kRanOff;
      s = 0;
    }
  }
  return Placed::kFull;
}

void HashTbl::startSpill(uint64_t budget) {
  // Half the budget for the image of one range, half for the records waiting to be spilled.
  auto sp = std::make_unique<Spill>();
  uint64_t half = budget / 2;
  // A power of two, so that it divides the table evenly, and at least 8, the page size writeImage
  // works in.
  uint64_t r = std::bit_floor(std::max<uint64_t>(half / ImageBytes(1), 8));
  r = std::max(r, numSlots_ >> 16);  // bounds the number of ranges of huge tables
  // At most half the table, so there are two ranges or more: 2^24 slots in ranges of 2^20 make 16.
  sp->range_slots = std::min(r, numSlots_ / 2);
  sp->ranges = numSlots_ / sp->range_slots;
  // The ranges share this half equally, but each has room for at least 16 entries, even where that
  // takes more memory.
  sp->capacity = std::max<size_t>(16, half / sizeof(Spill::Entry) / sp->ranges);
  // Spilled chunks go past the last slot, so writing the ranges in place does not overwrite them.
  sp->end = static_cast<int64_t>(kHeaderSize + kRecordSize * numSlots_);
  sp->pending.resize(sp->ranges);
  sp->chunks.resize(sp->ranges);
  spill_ = std::move(sp);
}

errs::Error HashTbl::spillAppend(const Record& r, uint64_t hash) {
  Spill& sp = *spill_;
  // The home slot decides the range: with 1024 slots in ranges of 256, slot 700 belongs to range
  // 2.
  uint64_t k = (hash >> (64 - logSlots_)) / sp.range_slots;
  auto& pending = sp.pending[k];
  if (pending.capacity() == 0) pending.reserve(sp.capacity);
  // The running count is stored as the append order, by which buildRange merges records that come
  // from two ranges.
  pending.push_back(Spill::Entry{sp.count, r});
  if (pending.size() == sp.capacity) {
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(pending.data()),
                                     pending.size() * sizeof(Spill::Entry));
    if (auto err = fh_->WriteAt(bytes, sp.end)) return kError.Wrap(err);
    // Noted only once the write succeeded. A range's chunks are in append order, and pending holds
    // what came after them.
    sp.chunks[k].push_back(Spill::Chunk{sp.end, pending.size()});
    sp.end += static_cast<int64_t>(bytes.size());
    pending.clear();
  }
  sp.count++;
  return {};
}

// Fills the image with range k and writes it to its place in the file. Its own and the incoming
// records must be placed in one common append order: of two records with the same key the later
// one replaces the earlier, and an empty slot goes to the first that reaches it. Both inputs are
// already sorted by seq.
errs::Error HashTbl::buildRange(uint64_t k, Build& img, const std::vector<Spill::Entry>& incoming,
                                std::vector<Spill::Entry>& outgoing, bool all) {
  Spill& sp = *spill_;
  const uint64_t base = k * sp.range_slots, n = sp.range_slots;
  std::memset(img.slots.get(), 0, n * sizeof(uint64_t));
  img.count = 0;
  size_t in = 0;
  auto place = [&](const Spill::Entry& e, uint64_t s, uint64_t hash) {
    // Records are placed in rising seq, so outgoing is sorted too and can be the next range's
    // incoming as it is.
    if (placeIn(img, n, false, s, e.r, hash & 0xffffffff) == Placed::kRanOff) outgoing.push_back(e);
  };
  // Records from the range before enter at its first slot, in their place in append order.
  auto placeIncoming = [&](uint64_t before) {
    // The cursor in only moves forward. With own records 3 and 9 and an incoming 5, the call
    // before 9 places 5, giving 3, 5, 9.
    for (; in < incoming.size() && incoming[in].seq < before; in++) place(incoming[in], 0, keyHash(incoming[in].r.Key));
  };
  constexpr size_t kPrefetch = 8;
  std::vector<uint64_t> hashes;
  auto* slots = reinterpret_cast<const uint64_t*>(img.slots.get());
  auto placeOwn = [&](std::span<const Spill::Entry> es) {
    hashes.resize(es.size());
    // All hashes are worked out first so the loop below can prefetch the slot of a record eight
    // places ahead.
    for (size_t i = 0; i < es.size(); i++) hashes[i] = keyHash(es[i].r.Key);
    for (size_t i = 0; i < es.size(); i++) {
      if (i + kPrefetch < es.size()) __builtin_prefetch(slots + ((hashes[i + kPrefetch] >> (64 - logSlots_)) - base));
      placeIncoming(es[i].seq);
      place(es[i], (hashes[i] >> (64 - logSlots_)) - base, hashes[i]);
    }
  };
  std::vector<Spill::Entry> chunk;
  for (const auto& c : sp.chunks[k]) {
    chunk.resize(c.n);
    std::span<std::byte> bytes(reinterpret_cast<std::byte*>(chunk.data()), c.n * sizeof(Spill::Entry));
    if (auto err = fh_->ReadAt(bytes, c.off)) return kError.Wrap(err);
    placeOwn(chunk);
  }
  // The chunks hold the older records, so pending follows them. Incoming records newer than all of
  // these are placed last.
  placeOwn(sp.pending[k]);
  placeIncoming(UINT64_MAX);
  return writeImage(img, base, n, all);
}

// Builds the ranges from first to last, passing on what runs off the end of each. What runs off
// the last range belongs at slot 0, but range 0 is written by then, so another pass starts with
// those records as its input. The table is settled when a pass ends with the same records running
// off as it began with; if none run off, the first pass is enough.
errs::Error HashTbl::buildSpilled() {
  Spill& sp = *spill_;
  Build img;
  if (!img.slots.Allocate(sp.range_slots * sizeof(uint64_t)) ||
      !img.records.Allocate(sp.range_slots * sizeof(Record))) {
    return kError.New("unable to allocate the image of a slot range");
  }
  std::vector<Spill::Entry> wrapped, in, out;  // wrapped: what runs off the last range
  for (uint64_t pass = 0;; pass++) {
    in = wrapped;
    for (uint64_t k = 0; k < sp.ranges; k++) {
      out.clear();
      // A pass after the first rewrites whole ranges: slots it leaves empty may have been written.
      if (auto err = buildRange(k, img, in, out, pass > 0)) return err;
      // This range's overflow becomes the next one's input. After the last range, in holds what
      // ran off the table's end.
      std::swap(in, out);
    }
    auto seqs_equal = [](const std::vector<Spill::Entry>& a, const std::vector<Spill::Entry>& b) {
      return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                        [](const Spill::Entry& x, const Spill::Entry& y) { return x.seq == y.seq; });
    };
    if (seqs_equal(in, wrapped)) break;
    // Each pass only adds records to range 0, so this ends; the bound is a guard.
    if (pass > sp.ranges + 16) return kError.New("records that wrap to slot 0 did not settle");
    wrapped = std::move(in);
  }
  // The chunks are read again in each pass, so they can be cut off only now. OpenHashTbl accepts a
  // file only if it ends right after the last slot.
  if (auto err = fh_->Truncate(static_cast<int64_t>(kHeaderSize + kRecordSize * numSlots_))) return kError.Wrap(err);
  spill_.reset();
  return {};
}

// The shared lock is held for the whole scan, so f runs under it. If f returns false the scan
// stops without an error; an error from f is passed on unwrapped.
errs::Error HashTbl::Range(const context::Context& ctx, const RangeFunc& f) {
  if (auto err = opMu_.Lock(ctx, &close_.closed, true)) return err;
  struct Unlocker {
    RWMutex& mu;
    ~Unlocker() { mu.RUnlock(); }
  } unlock{opMu_};

  ROBigPageCache cache(fh_.get());
  for (uint64_t slot = 0; slot < numSlots_; slot++) {
    Record r;
    auto valid = cache.ReadRecord(slot, r);
    if (!valid) return kError.Wrap(valid.error());
    if (!*valid) continue;
    auto more = f(ctx, r);
    if (!more) return more.error();
    if (!*more) return {};
  }
  return {};
}

errs::Error HashTbl::Close() {
  static const errs::Error kClosed = kError.New("hashtbl closed");
  return internal::CloseTable(close_, kClosed, opMu_, fh_);
}

errs::Result<std::unique_ptr<HashTblConstructor>> CreateHashTbl(const context::Context& ctx,
                                                                std::shared_ptr<File> fh, uint64_t logSlots,
                                                                uint32_t created, bool, bool,
                                                                uint64_t image_budget) {
  return internal::Measured("CreateHashTbl", [&]() -> errs::Result<std::unique_ptr<HashTblConstructor>> {
    (void)ctx;
    if (auto err = internal::CheckLogSlots(logSlots)) return errs::Unexpected(err);
    // Dropping the old contents first makes the regrown file read as zeros, which means empty
    // slots and is what fresh_ and the sparse writeImage count on.
    if (auto err = fh->Truncate(0)) return errs::Unexpected(ClassErr("unable to truncate hashtbl to 0", err));
    int64_t size = static_cast<int64_t>(kHeaderSize + kRecordSize * (uint64_t{1} << logSlots));
    if (auto err = fh->Truncate(size)) {
      return errs::Unexpected(ClassErr(fmt::format("unable to truncate hashtbl to {}", size), err));
    }
    TblHeader header{.Created = created, .HashKey = true, .Kind = TableKind::HashTbl, .LogSlots = logSlots};
    if (auto err = WriteTblHeader(*fh, header)) return errs::Unexpected(kError.Wrap(err));

    // The file was just written empty: open it without reading its slots back.
    auto h = std::unique_ptr<HashTbl>(new HashTbl());
    h->fh_ = std::move(fh);
    h->logSlots_ = logSlots;
    h->numSlots_ = uint64_t{1} << logSlots;
    h->slotMask_ = h->numSlots_ - 1;
    auto read = ReadTblHeader(*h->fh_);
    if (!read) {
      h->fh_ = nullptr;
      return errs::Unexpected(kError.Wrap(read.error()));
    }
    h->header_ = *read;
    h->fresh_.Reset(h->numSlots_);
    // An image is used only if the whole table fits the budget. Otherwise a budget above zero
    // leads to spilling, and a budget of zero to the big page buffer.
    if (h->fresh_.Tracking() && ImageBytes(h->numSlots_) <= image_budget) {
      // Without the memory, build through the page buffers.
      if (!h->image_.slots.Allocate(h->numSlots_ * sizeof(uint64_t)) ||
          !h->image_.records.Allocate(h->numSlots_ * sizeof(Record))) {
        // Slots and records are needed together, so one failed mapping gives up both. The budget
        // is above zero here, so the build then goes on by spilling.
        h->image_.Reset();
      }
    }
    if (!h->image_ && image_budget > 0) h->startSpill(image_budget);
    if (!h->image_ && !h->spill_) {
      h->buffer_ = std::make_unique<internal::RWBigPageCache>(h->fh_.get(),
                                                              h->fresh_.Tracking() ? &h->fresh_ : nullptr);
    }
    return std::unique_ptr<HashTblConstructor>(new HashTblConstructor(std::move(h)));
  });
}

errs::Result<std::pair<std::unique_ptr<HashTbl>, RecordTails>> OpenHashTbl(const context::Context& ctx,
                                                                             std::shared_ptr<File> fh, bool,
                                                                             bool) {
  return internal::Measured("OpenHashTbl", [&]() -> errs::Result<std::pair<std::unique_ptr<HashTbl>, RecordTails>> {
    auto size = fh->Size();
    if (!size) return errs::Unexpected(ClassErr("unable to determine hashtbl size", size.error()));
    if (*size < static_cast<int64_t>(kHeaderSize + 8 * kRecordSize)) {
      return errs::Unexpected(kError.Newf("hashtbl file too small: size={}", *size));
    }
    uint64_t slots = (static_cast<uint64_t>(*size) - kHeaderSize) / kRecordSize;
    // Rounds down to a power of two, and the check below refuses what was lost: 1000 slots give
    // logSlots 9, and 512 slots do not match the file size.
    uint64_t logSlots = static_cast<uint64_t>(std::bit_width(slots) - 1);
    if (static_cast<uint64_t>(*size) != kHeaderSize + kRecordSize * (uint64_t{1} << logSlots)) {
      return errs::Unexpected(kError.Newf("logSlots calculation mismatch: size={} logSlots={}", *size, logSlots));
    }
    if (logSlots < kMinLogSlots) return errs::Unexpected(kError.Newf("logSlots too small: logSlots={}", logSlots));
    auto header = ReadTblHeader(*fh);
    if (!header) return errs::Unexpected(kError.Wrap(header.error()));
    if (header->Kind != TableKind::HashTbl) {
      return errs::Unexpected(kError.Newf("invalid kind: {}", static_cast<unsigned>(header->Kind)));
    }
    // A header with LogSlots 0 is accepted, and the file size alone then decides.
    if (header->LogSlots != 0 && header->LogSlots != logSlots) {
      return errs::Unexpected(
          kError.Newf("logSlots mismatch: header={} file={}", header->LogSlots, logSlots));
    }

    auto h = std::unique_ptr<HashTbl>(new HashTbl());
    h->fh_ = std::move(fh);
    h->logSlots_ = logSlots;
    h->numSlots_ = uint64_t{1} << logSlots;
    h->slotMask_ = h->numSlots_ - 1;
    h->header_ = *header;

    RecordTails tails;
    errs::Error err = internal::Measured("loadEntries", [&] {
      // This reads the whole table once, so opening takes time in proportion to its slots, and an
      // unreadable page makes the open fail.
      return h->Range(ctx, [&](const context::Context&, const Record& r) -> errs::Result<bool> {
        tails[r.Log].Push(r);
        return true;
      });
    });
    if (err) {
      h->fh_ = nullptr;  // the caller keeps its handle
      (void)h->Close();
      return errs::Unexpected(kError.Wrap(err));
    }
    // The scan met the records in slot order, which is hash order, so each tail is sorted before
    // it is handed out.
    for (auto& [log, tail] : tails) tail.Sort();
    return std::make_pair(std::move(h), std::move(tails));
  });
}

HashTblConstructor::~HashTblConstructor() = default;

// Empties the ring from its oldest record on, so a later record of the same key still replaces the
// earlier one.
void HashTblConstructor::placeAhead() {
  for (; ahead_n_ > 0; ahead_n_--, ahead_first_ = (ahead_first_ + 1) % kAhead) {
    // Cannot be full: a record waits only while the slots left outnumber those ahead of it.
    (void)h_->placeInMemory(ahead_[ahead_first_].r, ahead_[ahead_first_].hash);
  }
}

errs::Result<bool> HashTblConstructor::Append(const context::Context& ctx, const Record& r) {
  // The first error is kept and returned by later calls to Append and Done, as the table may lack
  // a record from then on.
  if (err_) return errs::Unexpected(err_);
  if (!h_) return errs::Unexpected(kError.New("constructor already done"));
  if (h_->image_ || h_->spill_) {
    // As an insert's error on the page buffers, these are kept.
    if (ctx.Done()) err_ = ctx.Err();
    if (!err_ && h_->close_.closed.IsSet()) err_ = ClosedSignalErr(h_->close_.closed);
    if (err_) return errs::Unexpected(err_);
  }
  if (h_->spill_) {
    if (h_->spill_->count < h_->numSlots_) {
      // Fewer records than slots so far: this one finds a slot whatever it meets.
      if (errs::Error err = h_->spillAppend(r, h_->keyHash(r.Key))) {
        err_ = err;
        return errs::Unexpected(err_);
      }
      return true;
    }
    // This one may find the table full: build what was spilled and go on in the file.
    if (errs::Error err = h_->buildSpilled()) {
      err_ = err;
      return errs::Unexpected(err_);
    }
    // buildSpilled wrote slots without marking them in fresh_, so its bits would pass filled pages
    // off as zeros. From here the buffer reads the file instead.
    h_->fresh_.Clear();
    h_->buffer_ = std::make_unique<internal::RWBigPageCache>(h_->fh_.get(), nullptr);
  }
  if (h_->image_) {
    uint64_t hash = h_->keyHash(r.Key);
    // The table might be full, so this record cannot just wait with a promise of success. With 8
    // slots, 6 placed and 2 waiting, the ring is emptied first; if one of the two repeats a key, 7
    // slots are taken and the record still fits.
    if (h_->image_.count + ahead_n_ >= h_->numSlots_) {
      placeAhead();
      return h_->placeInMemory(r, hash);
    }
    // The ring is full: its oldest record is placed, whose slot has had the longest time to arrive
    // in the cache.
    if (ahead_n_ == kAhead) {
      (void)h_->placeInMemory(ahead_[ahead_first_].r, ahead_[ahead_first_].hash);
      ahead_first_ = (ahead_first_ + 1) % kAhead;
      ahead_n_--;
    }
    h_->prefetchSlot(hash);
    // Reporting success before the record is placed is sound because the check above left a slot
    // for it.
    ahead_[(ahead_first_ + ahead_n_) % kAhead] = Ahead{r, hash};
    ahead_n_++;
    return true;
  }
  uint64_t small_before = h_->buffer_ ? h_->buffer_->small() : 0;
  auto ok = h_->insertLocked(ctx, r);
  if (!ok) {
    err_ = ok.error();
    return errs::Unexpected(err_);
  }
  if (h_->buffer_ && h_->buffer_->small() > small_before) {
    // Counts appends in a row that each pushed out a page holding one new record; an append that
    // does not sets it back to 0. At ten the buffer is flushed and dropped, and insertLocked
    // writes single records from then on.
    if (++smalls_ >= 10) {
      // Inserts scatter: a whole page write per record costs more than writing records alone.
      errs::Error err = h_->buffer_->Flush();
      h_->buffer_.reset();
      if (err) {
        err_ = err;
        return errs::Unexpected(err_);
      }
    }
  } else {
    smalls_ = 0;
  }
  return *ok;
}

void HashTblConstructor::Cancel() {
  // After Done or an earlier Cancel there is no table here, and the call does nothing.
  if (h_) {
    if (h_->image_) {
      // The file keeps what was appended, as it does when built through the page buffers.
      placeAhead();
      (void)h_->writeImage(h_->image_, 0, h_->numSlots_, false);
      h_->image_.Reset();
    }
    if (h_->spill_) {
      // Building the ranges also cuts the chunks off the end of the file; if it fails, the cut is
      // still tried below.
      if (h_->buildSpilled()) {
        // Not past the table's end at least.
        (void)h_->fh_->Truncate(static_cast<int64_t>(kHeaderSize + kRecordSize * h_->numSlots_));
      }
      h_->spill_.reset();
    }
    (void)h_->Close();
    h_.reset();
  }
}

// Brings the file up to date from whichever of buffer, image or spill is in use, then gives the
// table away. A failure is kept in err_, so calling again returns the same error instead of a
// half-written table.
errs::Result<std::unique_ptr<Tbl>> HashTblConstructor::Done(const context::Context&) {
  if (err_) return errs::Unexpected(err_);
  if (!h_) return errs::Unexpected(kError.New("constructor already done"));
  if (h_->buffer_) {
    errs::Error err = h_->buffer_->Flush();
    h_->buffer_.reset();
    if (err) {
      err_ = err;
      return errs::Unexpected(err_);
    }
  }
  if (h_->image_) {
    // Records in the ring are not in the image yet and would be missing from the file.
    placeAhead();
    if (errs::Error err = h_->writeImage(h_->image_, 0, h_->numSlots_, false)) {
      err_ = err;  // the image stays, so nothing is lost before the caller gives up
      return errs::Unexpected(err_);
    }
    h_->image_.Reset();
  }
  if (h_->spill_) {
    if (errs::Error err = h_->buildSpilled()) {
      err_ = err;
      return errs::Unexpected(err_);
    }
  }
  // The marks served only the build; the finished table is read from its file.
  h_->fresh_.Clear();
  // h_ is empty after the move, so a later Append or Done reports that the constructor is already
  // done.
  return std::unique_ptr<Tbl>(std::move(h_));
}

}  // namespace hashstore
