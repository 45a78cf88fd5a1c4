/*
 * Appends records to a file through a write buffer and keeps an in-memory index from a key
 * fragment to the record's position. An insert looks up the fragment, reads back any record
 * already indexed there to tell a repeated key from a clash, buffers the new block and then
 * repoints the index. Opening goes the other way: it trims the file, scans it from the front and
 * replays each valid record into the same index. A failed write empties the buffer and sets
 * align_, so the file is cut back to a block boundary before the next write.
 */
#include "hashstore/memtbl.h"

#include <unistd.h>

#include <bit>
#include <cstring>

namespace hashstore {
namespace internal {

namespace {
// Masks that treat a 64-bit word as eight separate bytes. Multiplying kOnes by a byte value copies
// that value into all eight.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
constexpr uint64_t kLows = 0x7f7f7f7f7f7f7f7full;

// Assembled by shifts so that control byte i lands in bits 8i to 8i+7 on any host byte order; find
// relies on this to turn a bit position into a slot number.
uint64_t ControlWord(const flatGroup& g) {
  uint64_t w = 0;
  for (int i = 7; i >= 0; i--) w = (w << 8) | g.bytes[i];
  return w;
}
}  // namespace

// Every stored control byte has its high bit set and an empty one is zero, so counting high bits
// counts entries. Slots fill from 0 without gaps, which makes the count the next free slot as
// well.
int flatGroup::Used() const { return std::popcount(ControlWord(*this) & kHighs); }

// Each entry takes 9 bytes after the 8 control bytes, with the index behind the 5 key bytes. For j
// = 2 it starts at 8 + 18 + 5 = 31; for j = 7 it ends at byte 79, the last of the group. j must be
// 0 to 7.
uint32_t flatGroup::Value(int j) const {
  const uint8_t* p = bytes.data() + 8 + 9 * j + 5;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void flatGroup::SetValue(int j, uint32_t v) {
  uint8_t* p = bytes.data() + 8 + 9 * j + 5;
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::pair<std::optional<int>, bool> flatGroup::find(const ShortKey& k) const {
  uint64_t ctrl = ControlWord(*this);
  // Exact zero-byte test on ctrl XOR the repeated control byte: high bit set per matching byte.
  uint64_t y = ctrl ^ (kOnes * k.Control());
  // Per byte, 0x00 gives 0x7f, whose clear high bit marks a match after the inversion, while 0x01
  // gives 0x80 and does not. The masked sum is at most 0xfe, so no carry reaches the neighbouring
  // byte.
  uint64_t match = ~(((y & kLows) + kLows) | y) & kHighs;
  while (match != 0) {
    int j = std::countr_zero(match) / 8;
    // The control byte overwrites the top bit of the fragment's last byte, so a match there is
    // only a candidate until all 5 bytes compare equal.
    if (std::memcmp(bytes.data() + 8 + 9 * j, k.b.data(), 5) == 0) return {j, true};
    match &= match - 1;
  }
  int n = std::popcount(ctrl & kHighs);
  // A free slot proves the key absent from later groups too, because entries are never removed.
  // Only a full group sends the caller on to the next one.
  if (n < 8) return {n, false};
  return {std::nullopt, false};
}

// Needs an op whose entry is set. A new entry gets its key bytes and control byte first; an
// existing one has only its index replaced.
void flatOp::set(uint32_t value) {
  if (!Exists) {
    int n = group->Used();
    std::memcpy(group->bytes.data() + 8 + 9 * *entry, key.b.data(), 5);
    // n equals *entry as long as nothing else was inserted since the find, so the control byte and
    // the key bytes describe the same slot.
    if (n < 8) group->bytes[n] = key.Control();
    Exists = true;
  }
  group->SetValue(*entry, value);
}

// logSlots = 10 gives (1024 + 7) / 8 = 128 groups, or 10240 bytes.
errs::Result<flatMap> flatMap::Make(uint64_t logSlots) {
  uint64_t groups = ((uint64_t{1} << logSlots) + 7) / 8;
  // Zeroed memory is what marks all slots empty, and calloc pairs with the std::free in the map's
  // deleter.
  void* p = std::calloc(groups, sizeof(flatGroup));
  if (p == nullptr) {
    return errs::Unexpected(kError.Newf("unable to allocate memtbl index: logSlots={} bytes={}", logSlots,
                                        groups * sizeof(flatGroup)));
  }
  flatMap m;
  m.data_.reset(static_cast<flatGroup*>(p));
  m.groups_ = groups;
  return m;
}

// Probes group by group from the fragment's low bits, wrapping at the end: with 128 groups, a
// first fragment byte of 0x85 starts at group 5. An op without an entry means every group is full
// and the key is absent. The op points into the map's own storage.
flatOp flatMap::find(const ShortKey& k) {
  flatOp op;
  op.key = k;
  uint64_t start = k.Start();
  uint64_t mask = groups_ - 1;  // a power of two for every allowed logSlots
  for (uint64_t i = 0; i < groups_; i++) {
    flatGroup* g = data_.get() + ((start + i) & mask);
    auto [entry, exists] = g->find(k);
    if (entry) {
      op.group = g;
      op.entry = entry;
      op.Exists = exists;
      return op;
    }
  }
  return op;
}

}  // namespace internal

namespace {

constexpr size_t kBuildBuffer = 131072;
constexpr size_t kScanBuffer = 1 << 20;

}  // namespace

MemTbl::~MemTbl() = default;

errs::Error MemTbl::realign() {
  return internal::Measured("realign", [&]() -> errs::Error {
    auto size = fh_->Size();
    if (!size) return ClassErr("unable to determine file size", size.error());
    // The header is a whole number of blocks long, so rounding the file size down also lands on a
    // record boundary: 4200 becomes 4160, the header plus one record.
    int64_t a = *size - *size % static_cast<int64_t>(kRecordSize);
    // Truncating does not move the file position, and flush writes without an offset, so the
    // position has to be set here.
    if (auto pos = fh_->Seek(a, SEEK_SET); !pos) return ClassErr("unable to seek to aligned size", pos.error());
    if (auto err = fh_->Truncate(a)) return ClassErr("unable to truncate to aligned size", err);
    align_ = false;
    return {};
  });
}

errs::Error MemTbl::flush() {
  if (align_) {
    if (auto err = realign()) return err;
  }
  errs::Error err = fh_->Write(buffer_);
  // Emptied even when the write failed, so those records are not retried. align_ then makes the
  // next flush or insert trim any partial block first.
  buffer_.clear();
  align_ = static_cast<bool>(err);
  return err;
}

// The index may already point at a record that is still in the buffer, and ReadAt sees only the
// file, hence the flush first.
errs::Error MemTbl::readRecord(const context::Context&, memtblIdx k, Record& r) {
  if (!buffer_.empty()) {
    if (auto err = flush()) return err;
  }
  std::array<std::byte, kRecordSize> b;
  if (auto err = fh_->ReadAt(b, static_cast<int64_t>(kHeaderSize + kRecordSize * uint64_t{k}))) {
    return ClassErr(fmt::format("unable to read record {}", k), err);
  }
  if (!r.ReadFrom(b)) return kError.Newf("record {} checksum failed", k);
  return {};
}

// Returns false when there is no room, with the record not stored; errors are reserved for failed
// I/O or bad records. Repeated keys use up room too, since idx_ counts records and not distinct
// keys.
errs::Result<bool> MemTbl::insertLocked(const context::Context& ctx, Record r) {
  if (align_) {
    if (auto err = realign()) return errs::Unexpected(err);
  }
  if (idx_ >= kCollisionMarker || idx_ > (uint64_t{1} << header_.LogSlots)) return false;
  auto op = entries_.find(internal::ShortKey::Of(r.Key));
  if (!op.entry) return false;

  if (op.Exists) {
    memtblIdx v = op.Value();
    if (v == kCollisionMarker) {
      if (auto it = collisions_.find(r.Key); it != collisions_.end()) {
        Record stored;
        if (auto err = readRecord(ctx, it->second, stored)) return errs::Unexpected(kError.Wrap(err));
        // r is a copy, so the merged expiry goes into the newly appended block and the older block
        // stays as it was.
        r.Expires = MaxExpiration(r.Expires, stored.Expires);
      }
    } else {
      Record stored;
      if (auto err = readRecord(ctx, v, stored)) return errs::Unexpected(kError.Wrap(err));
      if (stored.Key == r.Key) {
        r.Expires = MaxExpiration(r.Expires, stored.Expires);
      } else {
        // Two different keys share the fragment, so both move to the side map. If A is record 3
        // and B arrives as record 7, the slot gets the marker, A maps to 3 here and B to 7 further
        // down.
        collisions_[stored.Key] = v;
        op.set(kCollisionMarker);
      }
    }
  }

  size_t at = buffer_.size();
  buffer_.resize(at + kRecordSize);
  r.WriteTo(std::span<std::byte, kRecordSize>(buffer_.data() + at, kRecordSize));
  // Flushes once another block would not fit: after 2048 records with the 131072-byte build
  // buffer, or after each record when the capacity is a single block.
  if (bufferCap_ - buffer_.size() < kRecordSize) {
    if (auto err = flush()) return errs::Unexpected(err);
  }

  memtblIdx idx = static_cast<memtblIdx>(idx_);
  if (op.Exists && op.Value() == kCollisionMarker) {
    collisions_[r.Key] = idx;
  } else {
    op.set(idx);
  }
  idx_++;
  return true;
}

// Visits the blocks in file order, straight from the file, so records still in the buffer are not
// seen. The callback ends the scan early by returning false, which is not an error.
errs::Error MemTbl::rangeWithIdxLocked(const context::Context& ctx, const RangeIdxFunc& f) {
  return internal::Measured("rangeWithIdxLocked", [&]() -> errs::Error {
    auto size = fh_->Size();
    if (!size) return ClassErr("unable to determine file size", size.error());
    if (*size < static_cast<int64_t>(kHeaderSize)) return kError.Newf("file too small: size={}", *size);

    std::vector<std::byte> buf(kScanBuffer);
    int64_t pos = kHeaderSize;
    uint64_t k = 0;
    while (pos < *size) {
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), *size - pos));
      auto n = fh_->ReadAtMost(std::span(buf.data(), want), pos);
      if (!n) return ClassErr("unable to read record", n.error());
      if (*n == 0) break;  // the file shrank under us: its end is here
      size_t whole = *n - *n % kRecordSize;
      for (size_t off = 0; off < whole; off += kRecordSize, k++) {
        Record r;
        // A block that fails its check is skipped, but k still advances, so later records keep the
        // index that matches their position.
        if (!r.ReadFrom(std::span<const std::byte, kRecordSize>(buf.data() + off, kRecordSize))) continue;
        if (k >= kCollisionMarker) return kError.New("memtbl memory map filled up on load");
        auto more = f(ctx, static_cast<memtblIdx>(k), r);
        if (!more) return more.error();
        if (!*more) return {};
      }
      if (whole != *n) {
        // A read may end inside a block. At the end of the file that is an error; elsewhere the
        // scan moves on by whole blocks only and reads the rest again. After 100 bytes it advances
        // 64 and rereads 36.
        if (pos + static_cast<int64_t>(*n) >= *size) {
          return ClassErr("unable to read record", errs::New("unexpected EOF"));
        }
        pos += static_cast<int64_t>(whole);
        continue;
      }
      pos += static_cast<int64_t>(*n);
    }
    return {};
  });
}

errs::Error MemTbl::load(const context::Context& ctx, RecordTails& tails) {
  return internal::Measured("loadEntries", [&]() -> errs::Error {
    errs::Error err = rangeWithIdxLocked(ctx, [&](const context::Context&, memtblIdx k,
                                                  const Record& r) -> errs::Result<bool> {
      // Pushed before the index is consulted, so older versions of a repeated key reach the tails
      // as well.
      tails[r.Log].Push(r);
      auto op = entries_.find(internal::ShortKey::Of(r.Key));
      // Unlike an insert, which reports a full index as false, loading must fail here, or a stored
      // record would be unreachable.
      if (!op.entry) return errs::Unexpected(kError.New("memtbl memory map filled up on load"));
      if (!op.Exists) {
        op.set(k);
        return true;
      }
      memtblIdx v = op.Value();
      if (v == kCollisionMarker) {
        collisions_[r.Key] = k;
        return true;
      }
      Record stored;
      if (auto err = readRecord(ctx, v, stored)) return errs::Unexpected(kError.Wrap(err));
      if (stored.Key == r.Key) {
        // The scan runs from oldest to newest, so the last copy of a key wins. Expiry needs no
        // merging, as the insert already wrote the merged value.
        op.set(k);
      } else {
        collisions_[stored.Key] = v;
        op.set(kCollisionMarker);
        collisions_[r.Key] = k;
      }
      return true;
    });
    if (err) return err;
    for (auto& [log, tail] : tails) tail.Sort();
    return {};
  });
}

// Compares the fragment alone, so a key that was never stored can still return the index of
// another key.
std::optional<memtblIdx> MemTbl::IndexValue(const PieceID& key) {
  auto op = entries_.find(internal::ShortKey::Of(key));
  if (!op.entry || !op.Exists) return std::nullopt;
  return op.Value();
}

std::optional<memtblIdx> MemTbl::CollisionValue(const PieceID& key) const {
  auto it = collisions_.find(key);
  if (it == collisions_.end()) return std::nullopt;
  return it->second;
}

errs::Error MemTbl::Close() {
  static const errs::Error kClosed = kError.New("memtbl closed");
  return internal::CloseTable(close_, kClosed, opMu_, fh_);
}

errs::Result<std::pair<std::unique_ptr<MemTbl>, RecordTails>> OpenMemTbl(const context::Context& ctx,
                                                                           std::shared_ptr<File> fh, bool mmap,
                                                                           bool mlock) {
  return internal::Measured("OpenMemTbl", [&]() -> errs::Result<std::pair<std::unique_ptr<MemTbl>, RecordTails>> {
    auto size = fh->Seek(0, SEEK_END);
    if (!size) return errs::Unexpected(ClassErr("unable to determine memtbl size", size.error()));
    if (*size < static_cast<int64_t>(kHeaderSize)) {
      return errs::Unexpected(kError.Newf("memtbl size too small for header: size={}", *size));
    }
    auto header = ReadTblHeader(*fh);
    if (!header) return errs::Unexpected(kError.Wrap(header.error()));
    if (header->Kind != TableKind::MemTbl) {
      return errs::Unexpected(kError.Newf("invalid kind: {}", static_cast<unsigned>(header->Kind)));
    }
    // LogSlots comes from the file and sets both a shift and an allocation size in Make, so its
    // range is checked first.
    if (auto err = internal::CheckLogSlots(header->LogSlots)) return errs::Unexpected(err);
    auto entries = internal::flatMap::Make(header->LogSlots);
    if (!entries) return errs::Unexpected(entries.error());

    auto m = std::unique_ptr<MemTbl>(new MemTbl());
    m->fh_ = std::move(fh);
    m->header_ = *header;
    m->cfg_ = MmapCfg{.Mmap = mmap, .Mlock = mlock};
    m->entries_ = std::move(*entries);
    // The division drops a trailing partial block: a size of 4296 gives 200 / 64 = 3 records, and
    // the 8 bytes left over set align_.
    m->idx_ = static_cast<uint64_t>(*size - static_cast<int64_t>(kHeaderSize)) / kRecordSize;
    m->align_ = *size % static_cast<int64_t>(kRecordSize) != 0;

    auto fail = [&](const errs::Error& err) {
      m->fh_ = nullptr;  // the caller keeps its handle
      (void)m->Close();
      return errs::Unexpected(kError.Wrap(err));
    };
    // Has to come before load, whose scan treats a partial last block as an unexpected end of
    // file.
    if (m->align_) {
      if (auto err = m->realign()) return fail(err);
    }
    RecordTails tails;
    if (auto err = m->load(ctx, tails)) return fail(err);
    return std::make_pair(std::move(m), std::move(tails));
  });
}

errs::Result<std::unique_ptr<MemTblConstructor>> CreateMemTbl(const context::Context& ctx,
                                                              std::shared_ptr<File> fh, uint64_t logSlots,
                                                              uint32_t created, bool mmap, bool mlock) {
  return internal::Measured("CreateMemTbl", [&]() -> errs::Result<std::unique_ptr<MemTblConstructor>> {
    if (auto err = internal::CheckLogSlots(logSlots)) return errs::Unexpected(err);
    if (auto err = fh->Truncate(0)) return errs::Unexpected(ClassErr("unable to truncate memtbl to 0", err));
    if (auto err = fh->Truncate(kHeaderSize)) {
      return errs::Unexpected(ClassErr(fmt::format("unable to truncate memtbl to {}", kHeaderSize), err));
    }
    TblHeader header{.Created = created, .HashKey = true, .Kind = TableKind::MemTbl, .LogSlots = logSlots};
    if (auto err = WriteTblHeader(*fh, header)) return errs::Unexpected(kError.Wrap(err));
    auto opened = OpenMemTbl(ctx, std::move(fh), mmap, mlock);
    if (!opened) return errs::Unexpected(kError.Wrap(opened.error()));
    auto m = std::move(opened->first);
    // Only a table under construction gets the large buffer; one opened directly keeps the
    // one-block capacity and writes each insert at once.
    m->bufferCap_ = kBuildBuffer;
    m->buffer_.reserve(kBuildBuffer);
    return std::unique_ptr<MemTblConstructor>(new MemTblConstructor(std::move(m)));
  });
}

MemTblConstructor::~MemTblConstructor() = default;

// The first error is kept and returned by every later Append and by Done. A false result for a
// full table is not kept.
errs::Result<bool> MemTblConstructor::Append(const context::Context& ctx, const Record& r) {
  if (err_) return errs::Unexpected(err_);
  if (!m_) return errs::Unexpected(kError.New("constructor already done"));
  auto ok = m_->insertLocked(ctx, r);
  if (!ok) {
    err_ = ok.error();
    return errs::Unexpected(err_);
  }
  return *ok;
}

// Does nothing once Done has handed the table over, because m_ is then null.
void MemTblConstructor::Cancel() {
  if (m_) {
    (void)m_->Close();
    m_.reset();
  }
}

errs::Result<std::unique_ptr<Tbl>> MemTblConstructor::Done(const context::Context&) {
  if (err_) return errs::Unexpected(err_);
  if (!m_) return errs::Unexpected(kError.New("constructor already done"));
  if (!m_->buffer_.empty()) {
    if (auto err = m_->flush()) {
      err_ = err;
      return errs::Unexpected(err_);
    }
  }
  // From here on each insert is flushed immediately, and the empty build buffer can give its
  // memory back.
  m_->bufferCap_ = kRecordSize;
  m_->buffer_.shrink_to_fit();
  return std::unique_ptr<Tbl>(std::move(m_));
}

}  // namespace hashstore
