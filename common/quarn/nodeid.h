// Node identifiers and identity versions.
//
// A NodeID is 32 bytes: 31 derived from the node's CA key, and byte 31 holding the number of the
// identity version the ID was made under. Its text form is base58check with that version as the
// version byte and byte 31 zeroed in the payload. The registry of identity versions is fixed at
// start-up (only version 0 exists) and read without locks afterwards.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkcrypto/pkcrypto.h"
#include "platform/errs/errs.h"
#include "platform/sqlvalue/sqlvalue.h"

namespace quarn {

extern const errs::Class kErrNodeID;       // "node ID"
extern const errs::Class kErrNodeIDVersion;  // "node ID version"

// The certificate extension whose first value byte holds the identity version.
inline constexpr std::string_view kIDVersionExtensionOID = "2.999.2.1";

using IDVersionNumber = uint8_t;

struct IDVersion {
  IDVersionNumber Number = 0;
  // Makes the CA and identity keys of this version; empty in the zero IDVersion.
  std::function<errs::Result<pkcrypto::PrivateKey>()> NewPrivateKey;
};

// The registry: number -> version. Never changes after start-up.
const std::map<IDVersionNumber, IDVersion>& IDVersions();
// The registry's entry for n, or the zero IDVersion when n is not registered.
const IDVersion& IDVersionEntry(IDVersionNumber n);
// The entry numbered registry size - 1.
const IDVersion& LatestIDVersion();

class NodeID {
 public:
  static constexpr size_t kSize = 32;

  constexpr NodeID() = default;
  explicit constexpr NodeID(const std::array<uint8_t, kSize>& bytes) : id_(bytes) {}

  uint8_t& operator[](size_t i) { return id_[i]; }
  uint8_t operator[](size_t i) const { return id_[i]; }
  const std::array<uint8_t, kSize>& Array() const { return id_; }
  const uint8_t* data() const { return id_.data(); }

  // Base58check text; about 50 characters, starting with "1" for version 0.
  std::string String() const;
  std::vector<uint8_t> Bytes() const { return {id_.begin(), id_.end()}; }
  bool IsZero() const;
  bool Less(const NodeID& other) const { return id_ < other.id_; }
  int Compare(const NodeID& other) const;
  // The version byte 31 names, falling back to version 0 when it names none.
  const IDVersion& Version() const;
  // Trailing zero bits of bytes 0..30 read big-endian, plus 8 for the version byte.
  errs::Result<uint16_t> Difficulty() const;

  std::vector<uint8_t> Marshal() const { return Bytes(); }
  size_t MarshalTo(std::span<uint8_t> buf) const;
  // Stores NodeIDFromBytes of data (the zero ID on failure) and returns its error.
  errs::Error Unmarshal(std::span<const uint8_t> data);
  static constexpr size_t Size() { return kSize; }
  std::string MarshalText() const { return String(); }
  // Stores NodeIDFromString of text (the zero ID on failure) and returns its error.
  errs::Error UnmarshalText(std::string_view text);

  sqlvalue::Value Value() const { return Bytes(); }
  errs::Error Scan(const sqlvalue::Value& value);
  sqlvalue::Value EncodeSpanner() const { return Bytes(); }
  errs::Error DecodeSpanner(const sqlvalue::Value& value);

  friend constexpr auto operator<=>(const NodeID&, const NodeID&) = default;

 private:
  std::array<uint8_t, kSize> id_{};
};

errs::Result<NodeID> NodeIDFromString(std::string_view text);
// Exactly 32 bytes; anything else fails with
// "not enough bytes to make a node id; have %d, need 32".
errs::Result<NodeID> NodeIDFromBytes(std::span<const uint8_t> data);

// The version a certificate's version extension names; version 0 without the extension.
errs::Result<IDVersion> IDVersionFromCert(const pkcrypto::Certificate& cert);

// Whether `version` is in the allowed-versions text: "*", "latest", or comma-separated
// numbers and "lo-hi" ranges compared on their low 8 bits. No error means allowed.
errs::Error IDVersionInVersions(IDVersionNumber version, std::string_view allowed);

}  // namespace quarn

template <>
struct std::hash<quarn::NodeID> {
  size_t operator()(const quarn::NodeID& id) const noexcept {
    // Node IDs are hashes already; their first bytes spread well.
    size_t h;
    static_assert(sizeof h <= quarn::NodeID::kSize);
    __builtin_memcpy(&h, id.data(), sizeof h);
    return h;
  }
};

template <>
struct fmt::formatter<quarn::NodeID> : fmt::formatter<std::string_view> {
  auto format(const quarn::NodeID& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.String(), ctx);
  }
};
