// Piece, serial and piece-key identifiers, placement numbers and piece ID derivation.
//
// PieceID (32 bytes) and SerialNumber (16 bytes) are plain values printed as unpadded base32.
// Per-node piece IDs are the first 32 bytes of HMAC-SHA512 keyed with the root piece ID over the
// node ID and the big-endian piece number; a PieceIDDeriver keeps the keyed state so each
// derivation costs two finalisations and no heap.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/internal/hmacsha512/hmacsha512.h"
#include "common/quarn/nodeid.h"
#include "platform/errs/errs.h"
#include "platform/sqlvalue/sqlvalue.h"

namespace quarn {

extern const errs::Class kErrPieceID;       // "piece ID"
extern const errs::Class kErrSerialNumber;  // "serial number"
extern const errs::Class kErrPieceKey;      // "piece key"

class PieceIDDeriver;

class PieceID {
 public:
  static constexpr size_t kSize = 32;

  constexpr PieceID() = default;
  explicit constexpr PieceID(const std::array<uint8_t, kSize>& bytes) : id_(bytes) {}

  uint8_t& operator[](size_t i) { return id_[i]; }
  uint8_t operator[](size_t i) const { return id_[i]; }
  const std::array<uint8_t, kSize>& Array() const { return id_; }
  const uint8_t* data() const { return id_.data(); }

  std::string String() const;
  std::vector<uint8_t> Bytes() const { return {id_.begin(), id_.end()}; }
  bool IsZero() const;

  std::vector<uint8_t> Marshal() const { return Bytes(); }
  size_t MarshalTo(std::span<uint8_t> buf) const;
  errs::Error Unmarshal(std::span<const uint8_t> data);
  static constexpr size_t Size() { return kSize; }
  std::string MarshalText() const { return String(); }
  errs::Error UnmarshalText(std::string_view text);

  sqlvalue::Value Value() const { return Bytes(); }
  errs::Error Scan(const sqlvalue::Value& value);
  sqlvalue::Value EncodeSpanner() const { return Bytes(); }
  errs::Error DecodeSpanner(const sqlvalue::Value& value);

  // The piece ID of piece number `num` on node `node`, derived from this root ID.
  PieceID Derive(const NodeID& node, int32_t num) const;
  PieceIDDeriver Deriver() const;

  friend constexpr auto operator<=>(const PieceID&, const PieceID&) = default;

 private:
  std::array<uint8_t, kSize> id_{};
};

errs::Result<PieceID> PieceIDFromString(std::string_view text);
errs::Result<PieceID> PieceIDFromBytes(std::span<const uint8_t> data);

// Derives piece IDs from one root without re-keying. Immutable once made, so one deriver may be
// used from many threads: every Derive works on its own stack copy of the keyed state.
class PieceIDDeriver {
 public:
  explicit PieceIDDeriver(const PieceID& root) : mac_(root.Array()) {}
  PieceID Derive(const NodeID& node, int32_t num) const;

 private:
  hmacsha512::Partial mac_;
};

class SerialNumber {
 public:
  static constexpr size_t kSize = 16;

  constexpr SerialNumber() = default;
  explicit constexpr SerialNumber(const std::array<uint8_t, kSize>& bytes) : id_(bytes) {}

  uint8_t& operator[](size_t i) { return id_[i]; }
  uint8_t operator[](size_t i) const { return id_[i]; }
  const std::array<uint8_t, kSize>& Array() const { return id_; }

  std::string String() const;
  std::vector<uint8_t> Bytes() const { return {id_.begin(), id_.end()}; }
  bool IsZero() const;
  bool Less(const SerialNumber& other) const { return id_ < other.id_; }

  std::vector<uint8_t> Marshal() const { return Bytes(); }
  size_t MarshalTo(std::span<uint8_t> buf) const;
  errs::Error Unmarshal(std::span<const uint8_t> data);
  static constexpr size_t Size() { return kSize; }
  std::string MarshalText() const { return String(); }
  errs::Error UnmarshalText(std::string_view text);

  sqlvalue::Value Value() const { return Bytes(); }
  errs::Error Scan(const sqlvalue::Value& value);

  friend constexpr auto operator<=>(const SerialNumber&, const SerialNumber&) = default;

 private:
  std::array<uint8_t, kSize> id_{};
};

errs::Result<SerialNumber> SerialNumberFromString(std::string_view text);
errs::Result<SerialNumber> SerialNumberFromBytes(std::span<const uint8_t> data);

// An Ed25519 public key that signs piece orders: empty (the zero key) or exactly 32 bytes.
class PiecePublicKey {
 public:
  PiecePublicKey() = default;

  // Plain Ed25519 (RFC 8032) verification of signature over data.
  errs::Error Verify(std::span<const uint8_t> data, std::span<const uint8_t> signature) const;
  // The key bytes themselves, not a copy; valid while the key is.
  const std::vector<uint8_t>& Bytes() const { return pub_; }
  bool IsZero() const { return pub_.empty(); }

  const std::vector<uint8_t>& Marshal() const { return pub_; }
  size_t MarshalTo(std::span<uint8_t> buf) const;
  // Empty input clears the key; otherwise PiecePublicKeyFromBytes (empty on failure).
  errs::Error Unmarshal(std::span<const uint8_t> data);
  size_t Size() const { return pub_.size(); }
  std::string MarshalText() const;
  errs::Error UnmarshalText(std::string_view text);

  sqlvalue::Value Value() const { return pub_; }
  errs::Error Scan(const sqlvalue::Value& value);

  friend bool operator==(const PiecePublicKey&, const PiecePublicKey&) = default;

 private:
  friend errs::Result<PiecePublicKey> PiecePublicKeyFromBytes(std::span<const uint8_t> data);
  std::vector<uint8_t> pub_;
};

// Exactly 32 bytes, copied: "invalid public key length %v" otherwise.
errs::Result<PiecePublicKey> PiecePublicKeyFromBytes(std::span<const uint8_t> data);

// The 16-bit placement number, the key of every job queue.
struct PlacementConstraint {
  uint16_t value = 0;

  constexpr PlacementConstraint() = default;
  constexpr PlacementConstraint(uint16_t v) : value(v) {}  // NOLINT: a number in a wrapper
  constexpr operator uint16_t() const { return value; }   // NOLINT

  sqlvalue::Value Value() const { return int64_t{value}; }
  // NULL stores 0; an int64 within the int32 range stores its low 16 bits.
  errs::Error Scan(const sqlvalue::Value& v);
  sqlvalue::Value EncodeSpanner() const { return int64_t{value}; }
  // Decimal text (or a present nullable text) within 0..65535; an absent one stores 0.
  errs::Error DecodeSpanner(const sqlvalue::Value& v);
};

}  // namespace quarn

template <>
struct std::hash<quarn::PieceID> {
  size_t operator()(const quarn::PieceID& id) const noexcept {
    size_t h;
    __builtin_memcpy(&h, id.data(), sizeof h);
    return h;
  }
};

template <>
struct std::hash<quarn::PlacementConstraint> {
  size_t operator()(quarn::PlacementConstraint p) const noexcept { return std::hash<uint16_t>()(p.value); }
};
