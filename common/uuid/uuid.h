// 16-byte identifiers (the stream ID of a segment). Any 16 bytes are a valid UUID: nothing here
// generates them or checks version bits. Text form: lower-case 8-4-4-4-12 hex; the parser also
// takes the 32 digits without dashes, in either case.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/sqlvalue/sqlvalue.h"

namespace uuid {

extern const errs::Class kError;  // "uuid"

// A plain 16-byte value: copied, compared and hashed as a whole.
class UUID {
 public:
  static constexpr size_t kSize = 16;

  constexpr UUID() = default;
  explicit constexpr UUID(const std::array<uint8_t, kSize>& bytes) : b_(bytes) {}

  uint8_t& operator[](size_t i) { return b_[i]; }
  uint8_t operator[](size_t i) const { return b_[i]; }
  const std::array<uint8_t, kSize>& Array() const { return b_; }
  const uint8_t* data() const { return b_.data(); }

  std::string String() const;
  // Writes the 36-character text form into out.
  void Format(char out[36]) const;
  std::vector<uint8_t> Bytes() const { return {b_.begin(), b_.end()}; }
  bool IsZero() const;
  bool Less(const UUID& other) const { return b_ < other.b_; }
  int Compare(const UUID& other) const;

  std::string MarshalText() const { return String(); }
  // Stores FromString of text; failures (class "uuid") leave the value unchanged.
  errs::Error UnmarshalText(std::string_view text);
  std::string MarshalJSON() const;
  errs::Error UnmarshalJSON(std::string_view json);

  std::vector<uint8_t> Marshal() const { return Bytes(); }
  size_t MarshalTo(std::span<uint8_t> buf) const;
  // Stores FromBytes of data; on failure the value becomes the zero UUID.
  errs::Error Unmarshal(std::span<const uint8_t> data);
  static constexpr size_t Size() { return kSize; }

  sqlvalue::Value Value() const { return Bytes(); }
  errs::Error Scan(const sqlvalue::Value& value);
  sqlvalue::Value EncodeSpanner() const { return Bytes(); }
  errs::Error DecodeSpanner(const sqlvalue::Value& value);

  friend constexpr auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, kSize> b_{};
};

static_assert(sizeof(UUID) == 16);

// Exactly 16 bytes: "bytes have wrong length %d expected 16".
errs::Result<UUID> FromBytes(std::span<const uint8_t> data);
// 32 hex digits, or the 36-character dashed form.
errs::Result<UUID> FromString(std::string_view text);

}  // namespace uuid

template <>
struct std::hash<uuid::UUID> {
  size_t operator()(const uuid::UUID& u) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, u.data(), 8);
    std::memcpy(&b, u.data() + 8, 8);
    return static_cast<size_t>((a ^ (b * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL);
  }
};

template <>
struct fmt::formatter<uuid::UUID> : fmt::formatter<std::string_view> {
  auto format(const uuid::UUID& u, fmt::format_context& ctx) const {
    char buf[36];
    u.Format(buf);
    return fmt::formatter<std::string_view>::format(std::string_view(buf, 36), ctx);
  }
};
