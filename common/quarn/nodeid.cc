/*
 * Converts 32-byte node IDs to and from text, raw bytes and database values, and decides which
 * identity versions exist and are allowed. Text parsing and the binary reader both end in
 * NodeIDFromBytes, so the length rule sits in one place, and the idform helpers store the result.
 * Byte 31 of an ID selects an entry of the version registry, which String, the certificate lookup
 * and the "latest" check also consult.
 */
#include "common/quarn/nodeid.h"

#include <bit>

#include "common/base58/base58.h"
#include "common/quarn/idform.h"
#include "platform/baseenc/baseenc.h"
#include "platform/strconv/strconv.h"

namespace quarn {

const errs::Class kErrNodeID("node ID");
const errs::Class kErrNodeIDVersion("node ID version");

// The map is built on the first call, so static initialisers elsewhere can use it whatever the
// initialisation order. References into it stay valid because it is const and lives until exit.
const std::map<IDVersionNumber, IDVersion>& IDVersions() {
  static const std::map<IDVersionNumber, IDVersion> registry = {
      {0, IDVersion{0, [] { return pkcrypto::GeneratePrivateKey(); }}},
  };
  return registry;
}

const IDVersion& IDVersionEntry(IDVersionNumber n) {
  // Both possible results have static storage, so the returned reference cannot dangle. The zero
  // entry also has Number 0; only its empty NewPrivateKey tells it from the real version 0.
  static const IDVersion zero;
  const auto& registry = IDVersions();
  auto it = registry.find(n);
  return it == registry.end() ? zero : it->second;
}

const IDVersion& LatestIDVersion() {
  // Relies on the numbers running from 0 without gaps: one entry gives 1 - 1 = 0. With a gap the
  // lookup could miss and return the zero IDVersion.
  return IDVersionEntry(static_cast<IDVersionNumber>(IDVersions().size() - 1));
}

bool NodeID::IsZero() const { return idform::AllZero(id_); }

int NodeID::Compare(const NodeID& other) const {
  auto c = id_ <=> other.id_;
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

const IDVersion& NodeID::Version() const {
  const uint8_t b = id_[kSize - 1];
  // With only version 0 registered, a byte 31 of 5 reads as version 0.
  if (b != 0 && IDVersions().count(b) != 0) return IDVersionEntry(b);
  return IDVersionEntry(0);
}

std::string NodeID::String() const {
  // Works on a copy so the ID keeps its byte 31. IDs that differ only in an unregistered byte 31
  // therefore share one text.
  std::array<uint8_t, kSize> payload = id_;
  payload[kSize - 1] = 0;
  return base58::CheckEncode(payload, Version().Number);
}

errs::Result<uint16_t> NodeID::Difficulty() const {
  // Starts at byte 30, as byte 31 is the version and not part of the hash.
  for (int i = static_cast<int>(kSize) - 2; i >= 0; i--) {
    const uint8_t b = id_[static_cast<size_t>(i)];
    if (b != 0) {
      // For i = 28 and b = 0x02 this is 8 * 3 + 1 = 25. The largest result, at i = 0 and b = 0x80,
      // is 248 + 7 = 255.
      return static_cast<uint16_t>(8 * (31 - i) + std::countr_zero(b));
    }
  }
  return errs::Unexpected(kErrNodeID.Newf("difficulty matches id hash length: {}; hash (hex): {:02x}", kSize,
                                          fmt::join(id_, " ")));
}

size_t NodeID::MarshalTo(std::span<uint8_t> buf) const { return idform::CopyOut(id_, buf); }

errs::Error NodeID::Unmarshal(std::span<const uint8_t> data) {
  return idform::StoreOrZero(*this, NodeIDFromBytes(data));
}

errs::Error NodeID::UnmarshalText(std::string_view text) { return idform::StoreOrZero(*this, NodeIDFromString(text)); }

errs::Error NodeID::Scan(const sqlvalue::Value& value) { return idform::ScanBytes(*this, value, kErrNodeID, "NodeID"); }

errs::Error NodeID::DecodeSpanner(const sqlvalue::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    auto bytes = baseenc::Base64Decode(*text);
    // Bad base64 returns before Scan, so the ID keeps its old value and the error carries no node
    // ID class.
    if (!bytes) return bytes.error();
    return Scan(std::move(*bytes));
  }
  return Scan(value);
}

errs::Result<NodeID> NodeIDFromBytes(std::span<const uint8_t> data) {
  return idform::FromFixedBytes<NodeID>(data, kErrNodeID, "node id");
}

errs::Result<NodeID> NodeIDFromString(std::string_view text) {
  auto decoded = base58::CheckDecode(text);
  if (!decoded) return errs::Unexpected(kErrNodeID.Wrap(decoded.error()));
  auto id = NodeIDFromBytes(decoded->payload);
  if (!id) return id;
  // The version travels in the version byte only; an unregistered one reads as 0.
  (*id)[NodeID::kSize - 1] = IDVersionEntry(decoded->version).Number;
  return id;
}

errs::Result<IDVersion> IDVersionFromCert(const pkcrypto::Certificate& cert) {
  for (const pkcrypto::Extension& ext : cert.Extensions()) {
    if (ext.id != kIDVersionExtensionOID) continue;
    // Guards the value[0] read below. Bytes after the first are ignored, and the first extension
    // with this OID decides.
    if (ext.value.empty()) return errs::Unexpected(kErrNodeIDVersion.New("empty version extension"));
    const auto& registry = IDVersions();
    auto it = registry.find(ext.value[0]);
    if (it == registry.end()) return errs::Unexpected(kErrNodeIDVersion.New("unknown version"));
    return it->second;
  }
  return IDVersionEntry(0);
}

namespace {

// One element of the allowed-versions list: true when it allows the version.
errs::Result<bool> ElementAllows(IDVersionNumber version, std::string_view element, std::string_view allowed) {
  if (element.find('-') == std::string_view::npos) {
    auto n = strconv::Atoi(element);
    if (!n) return errs::Unexpected(kErrNodeIDVersion.Wrap(n.error()));
    // Only the low 8 bits count, so "256" allows version 0.
    return static_cast<uint8_t>(*n) == version;
  }
  const size_t dash = element.find('-');
  // A second dash is refused, so a range cannot have a negative bound. A lone "-1" has one dash
  // and fails below on its empty lower bound.
  if (element.find('-', dash + 1) != std::string_view::npos) {
    return errs::Unexpected(kErrNodeIDVersion.Newf("malformed PeerIDVersions string: {}", allowed));
  }
  auto lo = strconv::Atoi(element.substr(0, dash));
  if (!lo) return errs::Unexpected(kErrNodeIDVersion.Wrap(lo.error()));
  auto hi = strconv::Atoi(element.substr(dash + 1));
  if (!hi) return errs::Unexpected(kErrNodeIDVersion.Wrap(hi.error()));
  // A reversed range such as "3-1" allows nothing but is no error; the subtraction below needs hi
  // >= lo.
  if (*hi < *lo) return false;
  // Decided arithmetically: the first integer >= lo with the wanted low byte is
  // lo + ((version - lo) mod 256); the range allows the version when that one is <= hi.
  const uint64_t span = static_cast<uint64_t>(*hi) - static_cast<uint64_t>(*lo);
  // Version 5 in "250-261": 5 - 250 wraps to 11 and span is 11, so it is allowed, through 261,
  // whose low byte is 5.
  const uint8_t step = static_cast<uint8_t>(version - static_cast<uint8_t>(*lo));
  return step <= span;
}

}  // namespace

errs::Error IDVersionInVersions(IDVersionNumber version, std::string_view allowed) {
  if (allowed.empty()) return kErrNodeIDVersion.New("no allowed peer identity versions specified");
  if (allowed == "*") return {};
  if (allowed == "latest") {
    if (version == LatestIDVersion().Number) return {};
  } else {
    std::string_view rest = allowed;
    while (true) {
      const size_t comma = rest.find(',');
      // On the last element comma is npos, and substr then takes all that is left.
      auto ok = ElementAllows(version, rest.substr(0, comma), allowed);
      if (!ok) return ok.error();
      // The first match ends the search, so later elements are not parsed: "0,x" allows version 0
      // despite the bad "x".
      if (*ok) return {};
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return kErrNodeIDVersion.Newf("version {} not in versions {}", version, allowed);
}

}  // namespace quarn
