// The shared formats of the hash-store tables: the 4096-byte table header, the 64-byte piece
// record (also the trailer of every piece in a storage node's log files), expirations, day
// numbers, table kinds, per-log record tails and the table interfaces.
//
// Every byte layout here is a file format. All types are plain values.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "hashstore/file.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"

namespace hashstore {

// Every error of the package: "hashstore: <message>".
extern const errs::Class kError;

// The 32-byte piece identifier, compared bytewise.
using PieceID = std::array<std::uint8_t, 32>;

inline constexpr size_t kRecordSize = 64;
inline constexpr size_t kHeaderSize = 4096;

// Day numbers count whole days since 1970-01-01 UTC.
std::chrono::sys_seconds DateToTime(uint32_t day);

// 0: never expires; bit 0: trash flag; the bits above: the day number of expiry.
struct Expiration {
  uint32_t value = 0;

  bool Set() const { return value != 0; }
  bool Trash() const { return (value & 1) != 0; }
  uint32_t Day() const { return value >> 1; }
  std::chrono::sys_seconds Time() const { return DateToTime(Day()); }
  static Expiration New(uint32_t day, bool trash) { return {(day << 1) | (trash ? 1u : 0u)}; }
  friend bool operator==(Expiration, Expiration) = default;
};

// No expiry wins; then a lone trash flag; else the later value.
Expiration MaxExpiration(Expiration a, Expiration b);

struct Record {
  PieceID Key{};
  uint64_t Offset = 0;  // 48 bits stored
  uint64_t Log = 0;
  uint32_t Length = 0;
  uint32_t Created = 0;  // day number; 23 bits written, 24 read
  Expiration Expires;

  // Fills the 64-byte block, checksum included.
  void WriteTo(std::span<std::byte, kRecordSize> block) const;
  // Fills every field from the block whatever its checksum; true when the block is valid.
  bool ReadFrom(std::span<const std::byte, kRecordSize> block);

  std::string String() const;
  bool IsZero() const { return *this == Record{}; }
  friend bool operator==(const Record&, const Record&) = default;
};

// The checksum stored in bytes 56..63: XXH3-64 of bytes 0..55 shifted right by one bit.
uint64_t RecordChecksum(std::span<const std::byte, kRecordSize> block);
// True when the block's stored checksum matches its content (an all-zero block is not valid).
bool RecordValid(std::span<const std::byte, kRecordSize> block);

enum class TableKind : uint8_t { HashTbl = 0, MemTbl = 1 };
std::string String(TableKind k);

// The value of the kind flag; its zero value is HashTbl.
struct TableKindCfg {
  TableKind Kind = TableKind::HashTbl;
  std::string String() const { return hashstore::String(Kind); }
  // Accepts the kinds' text forms in any letter case.
  errs::Error Set(std::string_view text);
};

// Memory-mapping settings of one table kind; mapping is not available here, so they are kept
// but change nothing.
struct MmapCfg {
  bool Mmap = false;
  bool Mlock = true;
};

struct TblHeader {
  uint32_t Created = 0;
  bool HashKey = false;
  TableKind Kind = TableKind::HashTbl;
  uint64_t LogSlots = 0;
  friend bool operator==(const TblHeader&, const TblHeader&) = default;
};

// Builds the header block; exposed for tests that craft files.
std::array<std::byte, kHeaderSize> EncodeTblHeader(const TblHeader& h);
// Writes the header block at offset 0 without moving the file position.
errs::Error WriteTblHeader(File& fh, const TblHeader& h);
errs::Result<TblHeader> ReadTblHeader(const File& fh);

// The 5 records of one log with the greatest offsets; an all-zero entry holds no record.
struct RecordTail {
  std::array<Record, 5> entries{};
  void Push(const Record& r);
  // Descending offset, then descending key bytes; empty entries last.
  void Sort();
};

// An open table.
class Tbl {
 public:
  virtual ~Tbl() = default;
  virtual errs::Error Close() = 0;
};

// A table being built. Not thread-safe: the constructor owns its table.
class TblConstructor {
 public:
  virtual ~TblConstructor() = default;
  // false: the table has no room for the record.
  virtual errs::Result<bool> Append(const context::Context& ctx, const Record& r) = 0;
  // Abandons the build and closes the table.
  virtual void Cancel() = 0;
  // Hands over the finished table.
  virtual errs::Result<std::unique_ptr<Tbl>> Done(const context::Context& ctx) = 0;
};

// Little helpers shared by the table kinds.
errs::Error ClassErr(std::string_view msg, const errs::Error& cause);

}  // namespace hashstore
