/*
 * Turns piece records and table headers into their file bytes and back, and holds small rules the
 * tables share: merging expirations, naming kinds and keeping a log's highest records. Records are
 * little-endian with a checksum in the last 8 of 64 bytes; headers are big-endian with one in the
 * last 8 of 4096. Both checksums cover all the bytes before them, so they are computed after the
 * fields are in place. A mismatch makes reading a record return false and reading a header return
 * an error.
 */
#include "hashstore/record.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/strfmt/strfmt.h"


namespace hashstore {

const errs::Class kError("hashstore");

// The message goes around the cause and the class around both, as in "hashstore: unable to read
// header: EOF".
errs::Error ClassErr(std::string_view msg, const errs::Error& cause) {
  return kError.Wrap(errs::Wrap(msg, cause));
}

namespace {

void PutLE(std::byte* p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = static_cast<std::byte>(v >> (8 * i));
}
uint64_t GetLE(const std::byte* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
void PutBE(std::byte* p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = static_cast<std::byte>(v >> (8 * (n - 1 - i)));
}
uint64_t GetBE(const std::byte* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | static_cast<uint64_t>(p[i]);
  return v;
}

std::string DateText(uint32_t day) {
  auto ymd = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(DateToTime(day)));
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace

std::chrono::sys_seconds DateToTime(uint32_t day) {
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<int64_t>(day) * 86400));
}

Expiration MaxExpiration(Expiration a, Expiration b) {
  if (a.value == 0 || b.value == 0) return {};
  // Once the flags agree, the raw values order like the days: days 10 and 20 are 20 and 40, or 21
  // and 41 as trash.
  if (a.Trash() != b.Trash()) return a.Trash() ? a : b;
  return a.value > b.value ? a : b;
}

uint64_t RecordChecksum(std::span<const std::byte, kRecordSize> block) {
  return XXH3_64bits(block.data(), 56) >> 1;
}

bool RecordValid(std::span<const std::byte, kRecordSize> block) {
  // Empty slots are all zero and never valid; telling them apart needs no hash.
  uint64_t any = 0;
  for (size_t i = 0; i < kRecordSize; i += 8) {
    uint64_t w;
    std::memcpy(&w, block.data() + i, 8);
    any |= w;
  }
  if (any == 0) return false;
  return GetLE(block.data() + 56, 8) == RecordChecksum(block);
}

void Record::WriteTo(std::span<std::byte, kRecordSize> b) const {
  std::memcpy(b.data(), Key.data(), 32);
  PutLE(b.data() + 32, Offset, 6);
  PutLE(b.data() + 38, Log, 8);
  PutLE(b.data() + 46, Length, 4);
  // The mask drops bit 23, which three bytes could hold: 2^23 + 1 is written as 1. Offset and
  // Expires lose only the bits above their 6 and 3 bytes.
  PutLE(b.data() + 50, Created & 0x7fffff, 3);
  PutLE(b.data() + 53, Expires.value, 3);
  // Must come last, because the checksum reads bytes 0 to 55 of this same block.
  PutLE(b.data() + 56, RecordChecksum(b), 8);
}

bool Record::ReadFrom(std::span<const std::byte, kRecordSize> b) {
  std::memcpy(Key.data(), b.data(), 32);
  Offset = GetLE(b.data() + 32, 6);
  Log = GetLE(b.data() + 38, 8);
  Length = static_cast<uint32_t>(GetLE(b.data() + 46, 4));
  Created = static_cast<uint32_t>(GetLE(b.data() + 50, 3));
  Expires.value = static_cast<uint32_t>(GetLE(b.data() + 53, 3));
  return RecordValid(b);
}

std::string Record::String() const {
  std::string key;
  key.reserve(64);
  for (uint8_t c : Key) fmt::format_to(std::back_inserter(key), "{:02x}", c);
  return fmt::format("{{key:{} offset:{} log:{} length:{} created:{} ({}) expires:{} ({}) trash:{}}}", key,
                     Offset, Log, Length, Created, DateText(Created), Expires.Day(), DateText(Expires.Day()),
                     Expires.Trash());
}

std::string String(TableKind k) {
  switch (k) {
    case TableKind::HashTbl:
      return "HashTbl";
    case TableKind::MemTbl:
      return "MemTbl";
  }
  // Reached by a value outside the enum. ReadTblHeader can produce one, as it casts the kind byte
  // as it stands and leaves refusing a kind to its caller.
  return fmt::format("TableKind({})", static_cast<unsigned>(k));
}

errs::Error TableKindCfg::Set(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "hashtbl") {
    Kind = TableKind::HashTbl;
  } else if (lower == "memtbl") {
    Kind = TableKind::MemTbl;
  } else {
    // Kind keeps its old value, and the message quotes the text as given, not lowered.
    return errs::Newf("unknown table kind {}: want HashTbl or MemTbl", strfmt::Quote(text));
  }
  return {};
}

std::array<std::byte, kHeaderSize> EncodeTblHeader(const TblHeader& h) {
  // Zeroed first, so that the unused bytes 18 to 4087 are fixed and the checksum over them is
  // repeatable.
  std::array<std::byte, kHeaderSize> b{};
  std::memcpy(b.data(), "HTBL", 4);
  PutBE(b.data() + 4, h.Created, 4);
  b[8] = std::byte{h.HashKey ? uint8_t{1} : uint8_t{0}};
  b[9] = static_cast<std::byte>(h.Kind);
  PutBE(b.data() + 10, h.LogSlots, 8);
  PutBE(b.data() + kHeaderSize - 8, XXH3_64bits(b.data(), kHeaderSize - 8), 8);
  return b;
}

errs::Error WriteTblHeader(File& fh, const TblHeader& h) {
  auto b = EncodeTblHeader(h);
  return kError.Wrap(fh.WriteAt(b, 0));
}

errs::Result<TblHeader> ReadTblHeader(const File& fh) {
  std::array<std::byte, kHeaderSize> b;
  if (auto err = fh.ReadAt(b, 0)) return errs::Unexpected(ClassErr("unable to read header", err));
  // Checked before the checksum, so a file of another sort is reported by its first four bytes.
  if (std::memcmp(b.data(), "HTBL", 4) != 0) {
    return errs::Unexpected(
        kError.Newf("invalid header: {}", strfmt::Quote(std::string_view(reinterpret_cast<const char*>(b.data()), 4))));
  }
  uint64_t stored = GetBE(b.data() + kHeaderSize - 8, 8);
  uint64_t computed = XXH3_64bits(b.data(), kHeaderSize - 8);
  if (stored != computed) {
    return errs::Unexpected(kError.Newf("invalid header checksum: {:x} != {:x}", stored, computed));
  }
  TblHeader h;
  h.Created = static_cast<uint32_t>(GetBE(b.data() + 4, 4));
  h.HashKey = b[8] != std::byte{0};
  h.Kind = static_cast<TableKind>(b[9]);
  h.LogSlots = GetBE(b.data() + 10, 8);
  return h;
}

void RecordTail::Push(const Record& r) {
  size_t cand = 0;
  uint64_t m = entries[0].Offset;
  for (size_t i = 1; i < entries.size(); i++) {
    if (entries[i].IsZero()) {
      // An empty entry sets m to 0, which no offset is below, so only a later empty entry can
      // still change the choice: the last one wins.
      cand = i;
      m = 0;
    } else if (entries[i].Offset < m) {
      cand = i;
      m = entries[i].Offset;
    }
  }
  // With offsets 10, 20, 10, 30, 40, a push of 10 replaces entry 0, as the strict comparison above
  // keeps the first smallest; a push of 9 is dropped.
  if (r.Offset >= m) entries[cand] = r;
}

void RecordTail::Sort() {
  std::sort(entries.begin(), entries.end(), [](const Record& a, const Record& b) {
    bool az = a.IsZero(), bz = b.IsZero();
    if (az != bz) return bz;  // empty entries last
    if (a.Offset != b.Offset) return a.Offset > b.Offset;
    return a.Key > b.Key;
  });
}

}  // namespace hashstore
