/*
 * Converts 16-byte identifiers to and from text, JSON, database values and raw bytes. The decoders
 * meet in FromBytes, which checks the length, and FromString, which checks length, dashes and
 * digits. The methods store a result after those checks pass, so a failed call leaves the old
 * value, except in Unmarshal, which resets it. Text output goes through Format.
 */
#include "common/uuid/uuid.h"

#include "platform/baseenc/baseenc.h"

namespace uuid {

const errs::Class kError("uuid");

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Maps each byte value to its digit value, or -1 for a non-digit, at compile time; 'b' and 'B'
// both give 11.
constexpr std::array<int8_t, 256> MakeHexTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 10; i++) t['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; i++) {
    t['a' + i] = static_cast<int8_t>(10 + i);
    t['A' + i] = static_cast<int8_t>(10 + i);
  }
  return t;
}
constexpr std::array<int8_t, 256> kHexValue = MakeHexTable();

// Decodes 2*n hex digits into n bytes; false on a non-hex character.
bool DecodeHex(const char* text, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; i++) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    int hi = kHexValue[static_cast<unsigned char>(text[2 * i])];
    int lo = kHexValue[static_cast<unsigned char>(text[2 * i + 1])];
    // -1 has the sign bit set, so the OR is negative when either digit is bad.
    if ((hi | lo) < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

void UUID::Format(char out[36]) const {
  size_t pos = 0;
  for (size_t i = 0; i < kSize; i++) {
    // Dashes precede bytes 4, 6, 8 and 10, landing at positions 8, 13, 18 and 23. With the 32
    // digits they fill the 36 characters, and no terminating zero is written.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = kHex[b_[i] >> 4];
    out[pos++] = kHex[b_[i] & 0xf];
  }
}

std::string UUID::String() const {
  std::string out(36, '-');
  Format(out.data());
  return out;
}

bool UUID::IsZero() const {
  uint64_t a, b;
  std::memcpy(&a, b_.data(), 8);
  std::memcpy(&b, b_.data() + 8, 8);
  return (a | b) == 0;
}

int UUID::Compare(const UUID& other) const {
  int c = std::memcmp(b_.data(), other.b_.data(), kSize);
  // memcmp promises just the sign, so the result is reduced to -1, 0 or 1.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

errs::Error UUID::UnmarshalText(std::string_view text) {
  auto u = FromString(text);
  if (!u) return kError.Wrap(u.error());
  *this = *u;
  return {};
}

std::string UUID::MarshalJSON() const {
  // Filled with quotes so that the first and last remain once Format writes the 36 characters
  // between them.
  std::string out(38, '"');
  Format(out.data() + 1);
  return out;
}

errs::Error UUID::UnmarshalJSON(std::string_view json) {
  // 32 or 36 characters plus two quotes; checking here also makes front() and back() valid.
  if (json.size() != 34 && json.size() != 38) {
    return kError.Newf("bytes have wrong length {} expected {} or {}", json.size(), 34, 38);
  }
  if (json.front() != '"' || json.back() != '"') return kError.New("expected quotes around string");
  auto u = FromString(json.substr(1, json.size() - 2));
  if (!u) return kError.Wrap(u.error());
  *this = *u;
  return {};
}

size_t UUID::MarshalTo(std::span<uint8_t> buf) const {
  // A short buffer gets the leading bytes without an error; the returned count is the sign of it.
  const size_t n = std::min(buf.size(), kSize);
  std::memcpy(buf.data(), b_.data(), n);
  return n;
}

errs::Error UUID::Unmarshal(std::span<const uint8_t> data) {
  auto u = FromBytes(data);
  *this = u.value_or(UUID());
  return u ? errs::Error() : u.error();
}

errs::Error UUID::Scan(const sqlvalue::Value& value) {
  errs::Result<UUID> u;
  if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&value)) {
    u = FromBytes(*bytes);
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    u = FromString(*text);
  } else {
    return kError.Newf("unable to scan {} into UUID", sqlvalue::TypeName(value));
  }
  if (!u) return kError.Wrap(u.error());
  *this = *u;
  return {};
}

errs::Error UUID::DecodeSpanner(const sqlvalue::Value& value) {
  // Text here is base64 of the 16 bytes, unlike in Scan, where it is hex. A base64 failure is
  // passed on without the uuid class.
  if (const auto* text = std::get_if<std::string>(&value)) {
    auto bytes = baseenc::Base64Decode(*text);
    if (!bytes) return bytes.error();
    auto u = FromBytes(*bytes);
    if (!u) return kError.Wrap(u.error());
    *this = *u;
    return {};
  }
  return Scan(value);
}

errs::Result<UUID> FromBytes(std::span<const uint8_t> data) {
  if (data.size() != UUID::kSize) {
    return errs::Unexpected(kError.Newf("bytes have wrong length {} expected {}", data.size(), UUID::kSize));
  }
  std::array<uint8_t, UUID::kSize> a;
  std::memcpy(a.data(), data.data(), UUID::kSize);
  return UUID(a);
}

errs::Result<UUID> FromString(std::string_view text) {
  std::array<uint8_t, UUID::kSize> a;
  if (text.size() == 32) {
    if (!DecodeHex(text.data(), 16, a.data())) return errs::Unexpected(kError.New("invalid string"));
    return UUID(a);
  }
  if (text.size() == 36) {
    const char* s = text.data();
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
      return errs::Unexpected(kError.New("invalid string"));
    }
    // Each group after the first starts one past a dash, and 4 + 2 + 2 + 2 + 6 bytes make 16.
    if (!DecodeHex(s, 4, a.data()) || !DecodeHex(s + 9, 2, a.data() + 4) || !DecodeHex(s + 14, 2, a.data() + 6) ||
        !DecodeHex(s + 19, 2, a.data() + 8) || !DecodeHex(s + 24, 6, a.data() + 10)) {
      return errs::Unexpected(kError.New("invalid string"));
    }
    return UUID(a);
  }
  return errs::Unexpected(kError.Newf(
      "invalid string length {} expected 32 or 36 depending if it's formatted with dashes", text.size()));
}

}  // namespace uuid
