// HashTbl: the fixed-size hash table kind of the hash store.
//
// The file is the 4096-byte header (kind HashTbl) followed by 2^logSlots slots of 64 bytes; slot
// s is the record block at 4096 + 64*s. A record lives in the slot its key hashes to, or the next
// free one after it (linear probing, wrapping to slot 0). A slot whose block is not valid is
// empty. The file size is exactly 4096 + 64*2^logSlots.
//
// Ownership: the table owns its file handle from creation or opening until Close. While it is
// built, the HashTblConstructor owns the table and inserts run unlocked; afterwards Range and
// Close may be called from several threads: opMu_ lets scans share the table and makes Close
// wait for them, close_ serialises closes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "hashstore/file.h"
#include "hashstore/record.h"
#include "hashstore/rwmutex.h"
#include "hashstore/table.h"
#include "platform/context/context.h"
#include "vrel/vrelsignal/signal.h"

namespace hashstore {

class HashTbl;

using RecordTails = std::map<uint64_t, RecordTail>;

// The most memory a build of a fresh table may take (see HashTbl::image_ and HashTbl::spill_).
// Tables whose image fits are built in memory; larger ones are built range by range from
// records spilled past the table's end, in about the same memory whatever the table's size.
inline constexpr uint64_t kImageBudget = uint64_t{64} << 20;
// What the in-memory build of a table of num_slots slots may take at most: a slot word each,
// and a record each once every slot is filled.
inline constexpr uint64_t ImageBytes(uint64_t num_slots) { return num_slots * (sizeof(uint64_t) + sizeof(Record)); }

namespace internal {

// Which 512-byte pages of a freshly created table have been written; pages never written are
// known to be zero and are not read back. Tracks nothing for tables too large to track.
class FreshPages {
 public:
  void Reset(uint64_t num_slots);
  bool Tracking() const { return !bits_.empty(); }
  bool Untouched(uint64_t first_slot, uint64_t num) const;  // every 8-slot page in range
  void Touch(uint64_t slot) {
    if (!bits_.empty()) bits_[slot >> 9] |= uint64_t{1} << ((slot >> 3) & 63);
  }
  void Clear() { bits_.clear(); }

 private:
  std::vector<uint64_t> bits_;
};

// The 131072-byte page buffer (2048 slots) used while a table is built.
class RWBigPageCache {
 public:
  static constexpr size_t kSlots = 2048;
  static constexpr size_t kBytes = kSlots * kRecordSize;

  RWBigPageCache(File* fh, FreshPages* fresh) : fh_(fh), fresh_(fresh), p_(kBytes) {}
  errs::Result<bool> ReadRecord(uint64_t slot, Record& r);
  errs::Error WriteRecord(uint64_t slot, const Record& r);
  errs::Error Flush();

  int64_t held() const { return i_; }
  uint64_t small() const { return small_; }

 private:
  errs::Error Load(int64_t k);

  File* fh_;
  FreshPages* fresh_;
  int64_t i_ = -1;
  std::vector<std::byte> p_;
  uint64_t dirty_ = 0;
  uint64_t small_ = 0;
};

// A 512-byte page buffer (8 slots) made for one insert once the big buffer is dropped.
class RWPageCache {
 public:
  RWPageCache(File* fh, FreshPages* fresh) : fh_(fh), fresh_(fresh) {}
  errs::Result<bool> ReadRecord(uint64_t slot, Record& r);
  errs::Error WriteRecord(uint64_t slot, const Record& r);

 private:
  File* fh_;
  FreshPages* fresh_;
  int64_t i_ = -1;
  std::array<std::byte, 512> page_{};
};

}  // namespace internal

class HashTbl : public Tbl {
 public:
  ~HashTbl() override;

  // Calls f for each valid record in slot order; f answers whether to go on.
  using RangeFunc = std::function<errs::Result<bool>(const context::Context&, const Record&)>;
  errs::Error Range(const context::Context& ctx, const RangeFunc& f);

  // The caller holds the table exclusively (the constructor does while building).
  errs::Result<bool> insertLocked(const context::Context& ctx, Record r);

  // Syncs and closes the file; every close returns the first one's result.
  errs::Error Close() override;

  uint64_t slotForKey(const PieceID& key) const;
  uint64_t keyHash(const PieceID& key) const;  // slotForKey's top bits come from it

  uint64_t LogSlots() const { return logSlots_; }
  const TblHeader& Header() const { return header_; }

 private:
  friend class HashTblConstructor;
  friend errs::Result<std::unique_ptr<class HashTblConstructor>> CreateHashTbl(
      const context::Context&, std::shared_ptr<File>, uint64_t, uint32_t, bool, bool, uint64_t);
  friend errs::Result<std::pair<std::unique_ptr<HashTbl>, RecordTails>> OpenHashTbl(const context::Context&,
                                                                                       std::shared_ptr<File>, bool,
                                                                                       bool);
  HashTbl() = default;

  std::shared_ptr<File> fh_;
  uint64_t logSlots_ = 0;
  uint64_t numSlots_ = 0;
  uint64_t slotMask_ = 0;
  TblHeader header_;
  RWMutex opMu_;
  internal::CloseState close_;  // closed signal, first close result, close mutex
  std::unique_ptr<internal::RWBigPageCache> buffer_;  // while built; owned by the constructor's thread
  internal::FreshPages fresh_;                         // while built from a fresh file

  // Anonymous zero pages, on large pages where the system offers them.
  struct Image {
    std::byte* data = nullptr;
    size_t size = 0;
    Image() = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image() { Reset(); }
    // Reserves n bytes; pages cost memory only once touched. False when not to be had.
    bool Allocate(size_t n);
    void Reset();
    explicit operator bool() const { return data != nullptr; }
    std::byte* get() const { return data; }
  };

  // While a fresh table whose image fits the budget is built, the slots live in memory instead of
  // the page buffers, and Done (or Cancel) writes out the pages that were touched: the same file,
  // byte for byte, without a system call per scattered insert. The slot array is 8 bytes a slot so that
  // probing stays in cache; the records lie in insertion order, touched once each.
  struct Build {
    Image slots;    // uint64_t per slot: 0 empty, else key tag << 32 | (record number + 1)
    Image records;  // Record per filled slot, in insertion order, fields as stored
    uint64_t count = 0;
    explicit operator bool() const { return static_cast<bool>(slots); }
    void Reset() {
      slots.Reset();
      records.Reset();
      count = 0;
    }
  };
  Build image_;
  errs::Result<bool> insertInMemory(const context::Context& ctx, Record r);
  // The in-memory insert itself, for a record whose key hashes to hash; false when full.
  bool placeInMemory(Record r, uint64_t hash);
  void prefetchSlot(uint64_t hash) const;
  enum class Placed { kPlaced, kRanOff, kFull };
  // Places r in image slots [0, n) from slot s on, wrapping at n when wrap is set; without it a
  // record that finds the slots up to n taken runs off the end.
  static Placed placeIn(Build& b, uint64_t n, bool wrap, uint64_t s, Record r, uint64_t tag);
  // Writes the image of slots [base, base + n): the touched pages, or every page when all is set.
  errs::Error writeImage(const Build& b, uint64_t base, uint64_t n, bool all);

  // A fresh table too large for its image is built in two passes. Appends are numbered and
  // spilled by the slot range of their home, in chunks written past the table's end; building
  // then places each range's records in memory in append order, merged with the records that
  // ran off the end of the range before it, and writes the range out. Records that run off the
  // last range wrap to range 0, which is built again with them until nothing changes. The result
  // is the file the page buffers write, byte for byte. Spilling stops before the record that could
  // find the table full: the spilled records are built and later appends use the page buffers.
  struct Spill {
    struct Entry {
      uint64_t seq;  // append number
      Record r;      // as appended
    };
    struct Chunk {
      int64_t off;
      uint64_t n;  // entries
    };
    uint64_t range_slots = 0;  // a power of two, at most half the table
    uint64_t ranges = 0;
    size_t capacity = 0;  // entries a range keeps in memory before spilling them
    uint64_t count = 0;   // records appended
    int64_t end = 0;      // where the next chunk goes
    std::vector<std::vector<Entry>> pending;  // per range, not yet written
    std::vector<std::vector<Chunk>> chunks;   // per range, in append order
  };
  std::unique_ptr<Spill> spill_;
  void startSpill(uint64_t budget);
  errs::Error spillAppend(const Record& r, uint64_t hash);
  // Builds every range from what was spilled, cuts the file back to the table and drops the spill.
  errs::Error buildSpilled();
  // Places range k's spilled records merged with incoming (append order); those that run off its
  // end go to outgoing.
  errs::Error buildRange(uint64_t k, Build& img, const std::vector<Spill::Entry>& incoming,
                         std::vector<Spill::Entry>& outgoing, bool all);
};

class HashTblConstructor : public TblConstructor {
 public:
  ~HashTblConstructor() override;
  errs::Result<bool> Append(const context::Context& ctx, const Record& r) override;
  void Cancel() override;
  errs::Result<std::unique_ptr<Tbl>> Done(const context::Context& ctx) override;

  // For tests: the table while it is built, and whether the big page buffer is still attached.
  HashTbl* table() const { return h_.get(); }
  bool buffered() const { return h_ && h_->buffer_ != nullptr; }
  bool in_memory() const { return h_ && static_cast<bool>(h_->image_); }
  bool spilled() const { return h_ && h_->spill_ != nullptr; }

 private:
  friend errs::Result<std::unique_ptr<HashTblConstructor>> CreateHashTbl(const context::Context&,
                                                                          std::shared_ptr<File>, uint64_t,
                                                                          uint32_t, bool, bool, uint64_t);
  explicit HashTblConstructor(std::unique_ptr<HashTbl> h) : h_(std::move(h)) {}
  void placeAhead();  // places every queued record

  std::unique_ptr<HashTbl> h_;
  errs::Error err_;
  int smalls_ = 0;

  // Built in memory, each record waits here a few appends while its home slot is fetched from
  // memory. Only records that are certain to find a slot wait, so Append's answer stays exact.
  struct Ahead {
    Record r;
    uint64_t hash;
  };
  static constexpr size_t kAhead = 16;
  std::array<Ahead, kAhead> ahead_;
  size_t ahead_first_ = 0, ahead_n_ = 0;
};

// Truncates the file to a fresh table of 2^logSlots empty slots and returns its constructor.
// A table whose image (ImageBytes) takes at most image_budget bytes is built in memory (see
// HashTbl::image_), a larger one range by range in about image_budget bytes (HashTbl::spill_);
// a budget of 0 builds through the page buffers.
errs::Result<std::unique_ptr<HashTblConstructor>> CreateHashTbl(const context::Context& ctx,
                                                                std::shared_ptr<File> fh, uint64_t logSlots,
                                                                uint32_t created, bool mmap, bool mlock,
                                                                uint64_t image_budget = kImageBudget);
// Opens a table file and collects the record tails of every log. On failure the caller's handle
// stays open. The mapping flags have no effect here.
errs::Result<std::pair<std::unique_ptr<HashTbl>, RecordTails>> OpenHashTbl(const context::Context& ctx,
                                                                             std::shared_ptr<File> fh, bool mmap,
                                                                             bool mlock);

}  // namespace hashstore
