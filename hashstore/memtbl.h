// MemTbl: the append-only table kind of the hash store, indexed in memory.
//
// The file is the 4096-byte header (kind MemTbl) followed by record blocks appended one after
// another; record k is the block at 4096 + 64*k. Records are never changed in place: a key
// stored again is appended again and the index points at the newer block. The index is rebuilt
// from the file on every open: a fixed-size open-addressing map from a 5-byte fragment of the
// key (bytes 27..31) to the record index, with a side map for keys whose fragments clash.
//
// Ownership: the table owns its file handle from creation or opening until Close. While it is
// built, the MemTblConstructor owns the table and inserts run unlocked; opMu_ makes Close wait
// for lock holders and close_ serialises closes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "hashstore/file.h"
#include "hashstore/hashtbl.h"
#include "hashstore/record.h"
#include "hashstore/rwmutex.h"
#include "hashstore/table.h"
#include "platform/context/context.h"
#include "vrel/vrelsignal/signal.h"

namespace hashstore {

using memtblIdx = uint32_t;
inline constexpr memtblIdx kCollisionMarker = 0xffffffffu;

namespace internal {

// Bytes 27..31 of a key.
struct ShortKey {
  std::array<uint8_t, 5> b{};
  static ShortKey Of(const PieceID& key) {
    ShortKey k;
    std::copy(key.begin() + 27, key.end(), k.b.begin());
    return k;
  }
  uint64_t Start() const {
    uint64_t v = 0;
    for (int i = 4; i >= 0; i--) v = (v << 8) | b[i];
    return v;
  }
  uint8_t Control() const { return b[4] | 0x80; }
};

// 80 bytes: 8 control bytes, then 8 entries of 5 key bytes and a 4-byte little-endian index.
struct flatGroup {
  std::array<uint8_t, 80> bytes;

  // The matching entry (exists) or the next free one, or none when the group is full.
  std::pair<std::optional<int>, bool> find(const ShortKey& k) const;
  uint32_t Value(int j) const;
  void SetValue(int j, uint32_t v);
  int Used() const;
};
static_assert(sizeof(flatGroup) == 80);

struct flatOp {
  flatGroup* group = nullptr;
  std::optional<int> entry;
  ShortKey key;
  bool Exists = false;

  uint32_t Value() const { return group->Value(*entry); }
  void set(uint32_t value);
};

// The index: G = 2^logSlots / 8 groups in one zeroed allocation; it never grows.
class flatMap {
 public:
  static errs::Result<flatMap> Make(uint64_t logSlots);
  flatOp find(const ShortKey& k);
  uint64_t Groups() const { return groups_; }
  const flatGroup& Group(uint64_t i) const { return data_.get()[i]; }

 private:
  struct Free {
    void operator()(flatGroup* p) const { std::free(p); }
  };
  std::unique_ptr<flatGroup, Free> data_;
  uint64_t groups_ = 0;
};

struct PieceIDHash {
  size_t operator()(const PieceID& k) const {
    uint64_t v;
    std::memcpy(&v, k.data(), 8);
    return static_cast<size_t>(v);
  }
};

}  // namespace internal

class MemTbl : public Tbl {
 public:
  ~MemTbl() override;

  errs::Result<bool> insertLocked(const context::Context& ctx, Record r);
  errs::Error readRecord(const context::Context& ctx, memtblIdx k, Record& r);
  using RangeIdxFunc = std::function<errs::Result<bool>(const context::Context&, memtblIdx, const Record&)>;
  errs::Error rangeWithIdxLocked(const context::Context& ctx, const RangeIdxFunc& f);
  // Syncs and closes the file; records still waiting in the buffer are not written.
  errs::Error Close() override;

  const TblHeader& Header() const { return header_; }
  uint64_t NextIdx() const { return idx_; }
  // For tests: what the index holds for a key (the marker for clashing fragments).
  std::optional<memtblIdx> IndexValue(const PieceID& key);
  std::optional<memtblIdx> CollisionValue(const PieceID& key) const;

 private:
  friend class MemTblConstructor;
  friend errs::Result<std::unique_ptr<class MemTblConstructor>> CreateMemTbl(const context::Context&,
                                                                            std::shared_ptr<File>, uint64_t,
                                                                            uint32_t, bool, bool);
  friend errs::Result<std::pair<std::unique_ptr<MemTbl>, RecordTails>> OpenMemTbl(const context::Context&,
                                                                                     std::shared_ptr<File>, bool,
                                                                                     bool);
  MemTbl() = default;

  errs::Error flush();
  errs::Error realign();
  errs::Error load(const context::Context& ctx, RecordTails& tails);

  std::shared_ptr<File> fh_;
  TblHeader header_;
  MmapCfg cfg_;
  RWMutex opMu_;
  uint64_t idx_ = 0;
  bool align_ = false;
  internal::flatMap entries_;
  std::unordered_map<PieceID, memtblIdx, internal::PieceIDHash> collisions_;
  internal::CloseState close_;  // closed signal, first close result, close mutex
  std::vector<std::byte> buffer_;
  size_t bufferCap_ = kRecordSize;
};

class MemTblConstructor : public TblConstructor {
 public:
  ~MemTblConstructor() override;
  errs::Result<bool> Append(const context::Context& ctx, const Record& r) override;
  void Cancel() override;
  errs::Result<std::unique_ptr<Tbl>> Done(const context::Context& ctx) override;

  MemTbl* table() const { return m_.get(); }

 private:
  friend errs::Result<std::unique_ptr<MemTblConstructor>> CreateMemTbl(const context::Context&,
                                                                        std::shared_ptr<File>, uint64_t, uint32_t,
                                                                        bool, bool);
  explicit MemTblConstructor(std::unique_ptr<MemTbl> m) : m_(std::move(m)) {}
  std::unique_ptr<MemTbl> m_;
  errs::Error err_;
};

errs::Result<std::unique_ptr<MemTblConstructor>> CreateMemTbl(const context::Context& ctx,
                                                              std::shared_ptr<File> fh, uint64_t logSlots,
                                                              uint32_t created, bool mmap, bool mlock);
// Opens a table file, cutting off a trailing partial block, and rebuilds the index. On failure
// the caller's handle stays open.
errs::Result<std::pair<std::unique_ptr<MemTbl>, RecordTails>> OpenMemTbl(const context::Context& ctx,
                                                                           std::shared_ptr<File> fh, bool mmap,
                                                                           bool mlock);

}  // namespace hashstore
