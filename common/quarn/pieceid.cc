/*
 * Implements piece IDs, serial numbers, piece public keys and placement values: their text, byte
 * and database forms, the derivation of per-node piece IDs, and Ed25519 signature checks. The two
 * ID types share the idform helpers for length checks and storing. The two ways to derive a piece
 * ID meet in DeriveWith and differ only in where the keyed HMAC state comes from.
 */
#include "common/quarn/pieceid.h"

#include <openssl/evp.h>

#include <cstring>
#include <limits>
#include <memory>

#include "common/quarn/idform.h"
#include "platform/baseenc/baseenc.h"
#include "platform/strconv/strconv.h"
#include "platform/strfmt/strfmt.h"

namespace quarn {

const errs::Class kErrPieceID("piece ID");
const errs::Class kErrSerialNumber("serial number");
const errs::Class kErrPieceKey("piece key");

namespace {

// Writes the derivation message into an already keyed state and takes the first 32 bytes.
PieceID DeriveWith(hmacsha512::Partial& mac, const NodeID& node, int32_t num) {
  // The message is the 32 node ID bytes followed by num as 4 big-endian bytes, 36 in all. Changing
  // this layout would change every derived ID.
  uint8_t msg[NodeID::kSize + 4];
  std::memcpy(msg, node.data(), NodeID::kSize);
  // Made unsigned so that the shifts work on the plain bit pattern: 258 gives 00 00 01 02 and -1
  // gives ff ff ff ff.
  const uint32_t u = static_cast<uint32_t>(num);
  msg[32] = static_cast<uint8_t>(u >> 24);
  msg[33] = static_cast<uint8_t>(u >> 16);
  msg[34] = static_cast<uint8_t>(u >> 8);
  msg[35] = static_cast<uint8_t>(u);
  mac.Write(msg);
  uint8_t sum[hmacsha512::kSize];
  mac.SumAndReset(sum);
  std::array<uint8_t, PieceID::kSize> out;
  // HMAC-SHA512 yields 64 bytes; the second half is discarded.
  std::memcpy(out.data(), sum, PieceID::kSize);
  return PieceID(out);
}

}  // namespace

// PieceID

std::string PieceID::String() const { return baseenc::Base32Encode(id_); }
bool PieceID::IsZero() const { return idform::AllZero(id_); }
size_t PieceID::MarshalTo(std::span<uint8_t> buf) const { return idform::CopyOut(id_, buf); }

errs::Error PieceID::Unmarshal(std::span<const uint8_t> data) {
  // On failure the helper stores the zero ID, so the old value does not outlive a bad read.
  return idform::StoreOrZero(*this, PieceIDFromBytes(data));
}

errs::Error PieceID::UnmarshalText(std::string_view text) {
  return idform::StoreOrZero(*this, PieceIDFromString(text));
}

errs::Error PieceID::Scan(const sqlvalue::Value& value) {
  return idform::ScanBytes(*this, value, kErrPieceID, "PieceID");
}

errs::Error PieceID::DecodeSpanner(const sqlvalue::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    auto bytes = baseenc::Base64Decode(*text);
    if (!bytes) return bytes.error();
    auto id = PieceIDFromBytes(*bytes);
    // This differs from Scan, which zeroes the ID when given bytes of the wrong length.
    if (!id) return id.error();  // already in the class; the value stays as it was
    *this = *id;
    return {};
  }
  return Scan(value);
}

PieceID PieceID::Derive(const NodeID& node, int32_t num) const {
  // The piece ID is the HMAC key and is set up afresh on each call. To derive IDs for many nodes
  // from one piece, Deriver keeps the keyed state instead.
  hmacsha512::Partial mac(id_);
  return DeriveWith(mac, node, num);
}

PieceIDDeriver PieceID::Deriver() const { return PieceIDDeriver(*this); }

PieceID PieceIDDeriver::Derive(const NodeID& node, int32_t num) const {
  // Works on a copy, as DeriveWith writes to the state it is given. The stored one stays freshly
  // keyed, and each call starts from the same point.
  hmacsha512::Partial mac = mac_;
  return DeriveWith(mac, node, num);
}

errs::Result<PieceID> PieceIDFromBytes(std::span<const uint8_t> data) {
  return idform::FromFixedBytes<PieceID>(data, kErrPieceID, "piece ID");
}

errs::Result<PieceID> PieceIDFromString(std::string_view text) {
  auto bytes = baseenc::Base32Decode(text);
  // Decoding errors get the class here; length errors get it in PieceIDFromBytes, so both kinds
  // can be tested alike.
  if (!bytes) return errs::Unexpected(kErrPieceID.Wrap(bytes.error()));
  return PieceIDFromBytes(*bytes);
}

// SerialNumber

std::string SerialNumber::String() const { return baseenc::Base32Encode(id_); }
bool SerialNumber::IsZero() const { return idform::AllZero(id_); }
size_t SerialNumber::MarshalTo(std::span<uint8_t> buf) const { return idform::CopyOut(id_, buf); }

errs::Error SerialNumber::Unmarshal(std::span<const uint8_t> data) {
  return idform::StoreOrZero(*this, SerialNumberFromBytes(data));
}

errs::Error SerialNumber::UnmarshalText(std::string_view text) {
  return idform::StoreOrZero(*this, SerialNumberFromString(text));
}

errs::Error SerialNumber::Scan(const sqlvalue::Value& value) {
  return idform::ScanBytes(*this, value, kErrSerialNumber, "SerialNumber");
}

errs::Result<SerialNumber> SerialNumberFromBytes(std::span<const uint8_t> data) {
  return idform::FromFixedBytes<SerialNumber>(data, kErrSerialNumber, "serial number");
}

errs::Result<SerialNumber> SerialNumberFromString(std::string_view text) {
  auto bytes = baseenc::Base32Decode(text);
  if (!bytes) return errs::Unexpected(kErrSerialNumber.Wrap(bytes.error()));
  return SerialNumberFromBytes(*bytes);
}

// PiecePublicKey

errs::Result<PiecePublicKey> PiecePublicKeyFromBytes(std::span<const uint8_t> data) {
  // A raw Ed25519 public key is 32 bytes. Only the length is checked here; whether OpenSSL accepts
  // the key shows up in Verify.
  if (data.size() != 32) return errs::Unexpected(kErrPieceKey.Newf("invalid public key length {}", data.size()));
  PiecePublicKey key;
  key.pub_.assign(data.begin(), data.end());
  return key;
}

errs::Error PiecePublicKey::Verify(std::span<const uint8_t> data, std::span<const uint8_t> signature) const {
  // A default-made or cleared key holds no bytes and is turned away here, before OpenSSL sees it.
  if (pub_.size() != 32) return kErrPieceKey.Newf("invalid public key length {}", pub_.size());
  // The smart pointers free the key and context on every return path. Ed25519 hashes internally,
  // so the init call below passes no digest and the whole message goes through the one-shot
  // EVP_DigestVerify.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub_.data(), pub_.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // A key OpenSSL refuses cannot have made any signature.
  if (pkey == nullptr || ctx == nullptr || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) != 1) {
    return kErrPieceKey.New("invalid signature");
  }
  return {};
}

size_t PiecePublicKey::MarshalTo(std::span<uint8_t> buf) const {
  const size_t n = std::min(buf.size(), pub_.size());
  // An empty vector or span may have a null data pointer, which memcpy must not get even for zero
  // bytes.
  if (n > 0) std::memcpy(buf.data(), pub_.data(), n);
  return n;
}

errs::Error PiecePublicKey::Unmarshal(std::span<const uint8_t> data) {
  // No bytes means no key and is accepted, so an empty key survives Marshal and Unmarshal.
  // PiecePublicKeyFromBytes alone would refuse it.
  if (data.empty()) {
    pub_.clear();
    return {};
  }
  return idform::StoreOrZero(*this, PiecePublicKeyFromBytes(data));
}

std::string PiecePublicKey::MarshalText() const { return baseenc::Base32Encode(pub_); }

errs::Error PiecePublicKey::UnmarshalText(std::string_view text) {
  auto bytes = baseenc::Base32Decode(text);
  // A decoding error returns before anything is stored, so the key stays as it was.
  if (!bytes) return bytes.error();
  return Unmarshal(*bytes);
}

errs::Error PiecePublicKey::Scan(const sqlvalue::Value& value) {
  const auto* bytes = std::get_if<std::vector<uint8_t>>(&value);
  if (bytes == nullptr) return kErrPieceKey.New("PiecePublicKey Scan expects []byte");
  // Goes straight to the length check, so an empty byte value is an error here, though Unmarshal
  // accepts it.
  return idform::StoreOrZero(*this, PiecePublicKeyFromBytes(*bytes));
}

// PlacementConstraint

errs::Error PlacementConstraint::Scan(const sqlvalue::Value& v) {
  // A database NULL reads as placement 0.
  if (std::holds_alternative<std::monostate>(v)) {
    value = 0;
    return {};
  }
  if (const auto* n = std::get_if<int64_t>(&v)) {
    if (*n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
      return errs::Newf("converting driver.Value type int64 (\"{}\") to a int32: value out of range", *n);
    }
    // The check above admits any int32, and only the low 16 bits are kept: -1 becomes 65535 and
    // 65536 becomes 0. DecodeSpanner refuses both.
    value = static_cast<uint16_t>(static_cast<uint64_t>(*n) & 0xffff);
    return {};
  }
  return errs::Newf("unable to scan {} into PlacementConstraint", sqlvalue::TypeName(v));
}

errs::Error PlacementConstraint::DecodeSpanner(const sqlvalue::Value& v) {
  const std::string* text = std::get_if<std::string>(&v);
  // A nullable text that holds a value joins the plain text path below; one without a value means
  // placement 0. The pointer refers into v, so nothing is copied.
  if (const auto* ns = std::get_if<sqlvalue::NullString>(&v)) {
    if (!ns->valid) {
      value = 0;
      return {};
    }
    text = &ns->value;
  }
  if (text == nullptr) {
    // The value in its quoted default form; only texts are expected here.
    std::string shown = std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          // Each variant type needs its own branch at compile time, because the bodies would not
          // compile for every type.
          if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double> || std::is_same_v<T, bool>) {
            return fmt::format("{}", x);
          } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            return std::string(x.begin(), x.end());
          } else if constexpr (std::is_same_v<T, timeutil::Time>) {
            return x.String();
          } else {
            return "<nil>";
          }
        },
        v);
    return errs::Newf("unable to decode {} to PlacementConstraint", strfmt::Quote(shown));
  }
  auto n = strconv::ParseInt(*text, 10, 64);
  if (!n) return n.error();
  // Parsed as 64 bits first, so that 65536 is reported as out of bounds and not wrapped to 0. The
  // member is written only after both checks, so a failure leaves it unchanged.
  if (*n < 0 || *n > 65535) return errs::Newf("value out of bounds for PlacementConstraint: {}", *n);
  value = static_cast<uint16_t>(*n);
  return {};
}

}  // namespace quarn
