// Wire primitives of the protobuf binary format: appending to a growable buffer and reading back
// from a span.
//
// These are the one base every protobuf message of the system is written and read with. Readers
// never fail by text: they return the number of bytes consumed, or a negative error value (see
// ReadError). Readers never read past the span they are given and allocate nothing; byte values
// are returned as views into that span. Writers cannot fail.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace minwire {

// The growable byte buffer writers append to.
using Buffer = std::vector<uint8_t>;
// A read-only view of part of an input.
using Span = std::span<const uint8_t>;

// A field number as it appears in a tag. Valid numbers are 1 to 2^29 - 1.
struct FieldNumber {
  int32_t value = 0;

  constexpr FieldNumber() = default;
  constexpr FieldNumber(int32_t v) : value(v) {}  // NOLINT: numbers read naturally as field numbers
  constexpr operator int32_t() const { return value; }

  static constexpr int32_t kMax = (1 << 29) - 1;
  constexpr bool IsValid() const { return value >= 1 && value <= kMax; }
  std::string String() const { return std::to_string(value); }
};

// Wire types: the low three bits of a tag.
using WireType = int8_t;
inline constexpr WireType kVarintType = 0;
inline constexpr WireType kFixed64Type = 1;
inline constexpr WireType kBytesType = 2;
inline constexpr WireType kStartGroupType = 3;
inline constexpr WireType kEndGroupType = 4;
inline constexpr WireType kFixed32Type = 5;

// Negative results of the reading functions.
enum ReadError : int {
  kErrTruncated = -1,       // the span ends before the value does
  kErrFieldNumber = -2,     // field number below 1 or beyond 31 bits
  kErrOverflow = -3,        // varint longer than 64 bits
  kErrReserved = -4,        // wire type 6 or 7
  kErrEndGroup = -5,        // stray or mismatched end-group tag
  kErrRecursionDepth = -6,  // groups nested deeper than the allowance
};

// Group nesting a skipped group may hold below itself.
inline constexpr int kDefaultRecursionLimit = 10000;

// --- sizing ---

inline constexpr int SizeVarint(uint64_t v) { return static_cast<int>((9 * std::bit_width(v) + 64) / 64); }

inline constexpr uint64_t EncodeTag(FieldNumber num, WireType typ) {
  // Sign-extended on purpose: a negative number yields a ten-byte tag.
  return (static_cast<uint64_t>(static_cast<int64_t>(num.value)) << 3) | static_cast<uint64_t>(typ & 7);
}
inline constexpr int SizeTag(FieldNumber num) { return SizeVarint(EncodeTag(num, 0)); }

inline constexpr uint64_t EncodeZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline constexpr int64_t DecodeZigZag(uint64_t u) {
  return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1)));
}
inline constexpr uint64_t encodeZigZag32(int32_t v) {
  return static_cast<uint32_t>((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
}
inline constexpr int32_t decodeZigZag32(uint64_t u) {
  uint32_t x = static_cast<uint32_t>(u);
  return static_cast<int32_t>((x >> 1) ^ (0 - (x & 1)));
}

// --- writing ---

// Writes v's varint into the front of `out`, which must hold SizeVarint(v) bytes. Returns the
// count written.
inline int PutUvarint(uint8_t* out, uint64_t v) {
  int i = 0;
  while (v >= 0x80) {
    out[i++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  out[i++] = static_cast<uint8_t>(v);
  return i;
}
inline int PutUvarint(std::span<uint8_t> out, uint64_t v) { return PutUvarint(out.data(), v); }

inline void AppendVarint(Buffer& b, uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  b.push_back(static_cast<uint8_t>(v));
}
inline void AppendTag(Buffer& b, FieldNumber num, WireType typ) { AppendVarint(b, EncodeTag(num, typ)); }
inline void appendTag(Buffer& b, FieldNumber num, WireType typ) { AppendTag(b, num, typ); }
inline void AppendFixed32(Buffer& b, uint32_t v) {
  uint8_t tmp[4];
  for (int i = 0; i < 4; i++) tmp[i] = static_cast<uint8_t>(v >> (8 * i));
  b.insert(b.end(), tmp, tmp + 4);
}
inline void AppendFixed64(Buffer& b, uint64_t v) {
  uint8_t tmp[8];
  for (int i = 0; i < 8; i++) tmp[i] = static_cast<uint8_t>(v >> (8 * i));
  b.insert(b.end(), tmp, tmp + 8);
}
inline void AppendBytes(Buffer& b, Span v) {
  AppendVarint(b, v.size());
  b.insert(b.end(), v.begin(), v.end());
}
inline void AppendString(Buffer& b, std::string_view v) {
  AppendVarint(b, v.size());
  b.insert(b.end(), v.begin(), v.end());
}

// --- reading ---

struct VarintResult {
  uint64_t value = 0;
  int n = 0;
};

inline VarintResult ConsumeVarint(Span b) {
  uint64_t v = 0;
  const size_t len = b.size();
  for (size_t i = 0; i < 10; i++) {
    if (i >= len) return {0, kErrTruncated};
    uint64_t y = b[i];
    if (i == 9) {
      if (y > 1) return {0, kErrOverflow};
      return {v | (y << 63), 10};
    }
    v |= (y & 0x7f) << (7 * i);
    if (y < 0x80) return {v, static_cast<int>(i + 1)};
  }
  return {0, kErrOverflow};  // not reached
}

struct TagResult {
  FieldNumber num;
  WireType typ = 0;
  int n = 0;
};

// Splits a tag value. A number beyond 31 bits reads as -1.
inline TagResult DecodeTag(uint64_t x) {
  TagResult r;
  if ((x >> 3) > static_cast<uint64_t>(INT32_MAX)) {
    r.num = -1;
  } else {
    r.num = static_cast<int32_t>(x >> 3);
  }
  r.typ = static_cast<WireType>(x & 7);
  return r;
}

// Reads a tag. Field numbers above 2^29 - 1 and reserved wire types are returned as read.
inline TagResult ConsumeTag(Span b) {
  VarintResult v = ConsumeVarint(b);
  if (v.n < 0) return {0, 0, v.n};
  TagResult r = DecodeTag(v.value);
  if (r.num < 1) return {0, 0, kErrFieldNumber};
  r.n = v.n;
  return r;
}

struct Fixed32Result {
  uint32_t value = 0;
  int n = 0;
};
struct Fixed64Result {
  uint64_t value = 0;
  int n = 0;
};

inline Fixed32Result ConsumeFixed32(Span b) {
  if (b.size() < 4) return {0, kErrTruncated};
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(b[i]) << (8 * i);
  return {v, 4};
}
inline Fixed64Result ConsumeFixed64(Span b) {
  if (b.size() < 8) return {0, kErrTruncated};
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return {v, 8};
}

struct BytesResult {
  Span value;
  int n = 0;
};
struct StringResult {
  std::string_view value;
  int n = 0;
};

inline BytesResult ConsumeBytes(Span b) {
  VarintResult m = ConsumeVarint(b);
  if (m.n < 0) return {{}, m.n};
  if (m.value > b.size() - static_cast<size_t>(m.n)) return {{}, kErrTruncated};
  // The length is below the span's size here, so n fits in an int for any span under 2 GiB;
  // longer inputs are refused as truncated rather than overflowing the count.
  if (m.value > static_cast<uint64_t>(INT32_MAX - m.n)) return {{}, kErrTruncated};
  return {b.subspan(static_cast<size_t>(m.n), static_cast<size_t>(m.value)), m.n + static_cast<int>(m.value)};
}
inline StringResult ConsumeString(Span b) {
  BytesResult r = ConsumeBytes(b);
  return {std::string_view(reinterpret_cast<const char*>(r.value.data()), r.value.size()), r.n};
}

// Measures the value of a field whose tag was already read: the result counts everything after
// the tag. Groups are skipped with an explicit loop, so crafted nesting cannot exhaust the stack;
// `depth` bounds how many groups may be open below the first one.
int consumeFieldValueD(FieldNumber num, WireType typ, Span b, int depth);

inline int ConsumeFieldValue(FieldNumber num, WireType typ, Span b) {
  return consumeFieldValueD(num, typ, b, kDefaultRecursionLimit);
}

inline Span AsSpan(std::string_view s) { return Span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace minwire
