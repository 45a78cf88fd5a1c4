#include "hashstore/hashtbl.h"

#include <xxhash.h>

#include <bit>
#include <cstdlib>

#include <sys/mman.h>
#include <cstring>

namespace hashstore {
namespace internal {

namespace {
constexpr uint64_t kMaxTrackedLogSlots = 30;  // 16 MiB of page bits
constexpr size_t kPageSlots = 8;
constexpr size_t kPageBytes = kPageSlots * kRecordSize;

int64_t SlotOffset(uint64_t slot) { return static_cast<int64_t>(kHeaderSize + kRecordSize * slot); }

std::span<std::byte, kRecordSize> Block(std::byte* p) { return std::span<std::byte, kRecordSize>(p, kRecordSize); }
}  // namespace

void FreshPages::Reset(uint64_t num_slots) {
  bits_.clear();
  if (num_slots == 0 || std::bit_width(num_slots) - 1 > static_cast<int>(kMaxTrackedLogSlots)) return;
  bits_.assign((num_slots / kPageSlots + 63) / 64, 0);
}

bool FreshPages::Untouched(uint64_t first_slot, uint64_t num) const {
  if (bits_.empty()) return false;
  for (uint64_t page = first_slot / kPageSlots; page <= (first_slot + num - 1) / kPageSlots; page++) {
    if (bits_[page >> 6] & (uint64_t{1} << (page & 63))) return false;
  }
  return true;
}

errs::Error RWBigPageCache::Load(int64_t k) {
  if (k == i_) return {};
  if (auto err = Flush()) return err;
  i_ = -1;
  uint64_t first = static_cast<uint64_t>(k) * kSlots;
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
  if (fresh_ != nullptr) fresh_->Touch(slot);
  dirty_++;
  return {};
}

errs::Error RWBigPageCache::Flush() {
  if (i_ < 0 || dirty_ == 0) return {};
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
  if (fresh_ != nullptr) fresh_->Touch(slot);
  auto err = fh_->WriteAt(b, SlotOffset(slot));
  if (static_cast<int64_t>(slot / kPageSlots) == i_) {
    if (err) {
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


}  // namespace

HashTbl::~HashTbl() = default;

bool HashTbl::Image::Allocate(size_t n) {
  Reset();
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

errs::Error HashTbl::writeImage() {
  // Runs of touched 512-byte pages, written in pieces of at most 1 MiB; the rest is still zero.
  constexpr uint64_t kPage = 512, kMaxRun = 2048;  // pages
  uint64_t pages = numSlots_ / 8;
  uint64_t pg = 0;
  while (pg < pages) {
    if (fresh_.Untouched(pg * 8, 8)) {
      pg++;
      continue;
    }
    uint64_t end = pg + 1;
    while (end < pages && end - pg < kMaxRun && !fresh_.Untouched(end * 8, 8)) end++;
    std::span<const std::byte> run(image_.get() + pg * kPage, (end - pg) * kPage);
    if (auto err = fh_->WriteAt(run, static_cast<int64_t>(kHeaderSize + pg * kPage))) return kError.Wrap(err);
    pg = end;
  }
  return {};
}

uint64_t HashTbl::slotForKey(const PieceID& key) const {
  uint64_t h;
  if (header_.HashKey) {
    h = XXH3_64bits(key.data(), key.size());
  } else {
    h = 0;
    for (int i = 0; i < 8; i++) h = (h << 8) | key[i];
  }
  return logSlots_ == 0 ? 0 : h >> (64 - logSlots_);
}

errs::Result<bool> HashTbl::insertLocked(const context::Context& ctx, Record r) {
  std::optional<internal::RWPageCache> small;
  if (!buffer_ && !image_) small.emplace(fh_.get(), fresh_.Tracking() ? &fresh_ : nullptr);
  auto read = [&](uint64_t slot, Record& out) -> errs::Result<bool> {
    if (image_) return out.ReadFrom(std::span<const std::byte, kRecordSize>(image_.get() + slot * kRecordSize, kRecordSize));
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
      r.Expires = MaxExpiration(r.Expires, stored.Expires);
      found = true;
      break;
    }
    s = (s + 1) & slotMask_;
  }
  if (!found) return false;
  if (image_) {
    r.WriteTo(std::span<std::byte, kRecordSize>(image_.get() + s * kRecordSize, kRecordSize));
    fresh_.Touch(s);
    return true;
  }
  errs::Error err = buffer_ ? buffer_->WriteRecord(s, r) : small->WriteRecord(s, r);
  if (err) return errs::Unexpected(err);
  return true;
}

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
    if (h->fresh_.Tracking() && kRecordSize * h->numSlots_ <= image_budget) {
      // Without the memory, build through the page buffers.
      (void)h->image_.Allocate(h->numSlots_ * kRecordSize);
    }
    if (!h->image_) {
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
    for (auto& [log, tail] : tails) tail.Sort();
    return std::make_pair(std::move(h), std::move(tails));
  });
}

HashTblConstructor::~HashTblConstructor() = default;

errs::Result<bool> HashTblConstructor::Append(const context::Context& ctx, const Record& r) {
  if (err_) return errs::Unexpected(err_);
  if (!h_) return errs::Unexpected(kError.New("constructor already done"));
  uint64_t small_before = h_->buffer_ ? h_->buffer_->small() : 0;
  auto ok = h_->insertLocked(ctx, r);
  if (!ok) {
    err_ = ok.error();
    return errs::Unexpected(err_);
  }
  if (h_->buffer_ && h_->buffer_->small() > small_before) {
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
  if (h_) {
    (void)h_->Close();
    h_.reset();
  }
}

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
    if (errs::Error err = h_->writeImage()) {
      err_ = err;  // the image stays, so nothing is lost before the caller gives up
      return errs::Unexpected(err_);
    }
    h_->image_.Reset();
  }
  h_->fresh_.Clear();
  return std::unique_ptr<Tbl>(std::move(h_));
}

}  // namespace hashstore
