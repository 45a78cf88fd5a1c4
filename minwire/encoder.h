// Encoder: writes one protobuf message forward into a growing buffer.
//
// A message encodes itself by calling one method per field, in field-number order, with
// references to its own storage. Nested messages and packed varint lists get a 2-byte length
// placeholder that is widened or narrowed once their contents are known, so nothing is sized in
// advance. The encoder validates nothing (field numbers, UTF-8) and cannot fail.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "minwire/wire.h"

namespace minwire {

class Encoder {
 public:
  Encoder() = default;
  // Continues an existing buffer (for appending to a caller's buffer).
  explicit Encoder(minwire::Buffer buffer) : buffer_(std::move(buffer)) {}

  const minwire::Buffer& Buffer() const { return buffer_; }
  minwire::Buffer Take() { return std::move(buffer_); }

  // Plain forms: left out when the value is the kind's zero.
  void Bool(FieldNumber n, const bool& v) { if (v) AlwaysBool(n, v); }
  void Int32(FieldNumber n, const int32_t& v) { if (v != 0) AlwaysInt32(n, v); }
  void Int64(FieldNumber n, const int64_t& v) { if (v != 0) AlwaysInt64(n, v); }
  void Uint32(FieldNumber n, const uint32_t& v) { if (v != 0) AlwaysUint32(n, v); }
  void Uint64(FieldNumber n, const uint64_t& v) { if (v != 0) AlwaysUint64(n, v); }
  void Sint32(FieldNumber n, const int32_t& v) { if (v != 0) AlwaysSint32(n, v); }
  void Sint64(FieldNumber n, const int64_t& v) { if (v != 0) AlwaysSint64(n, v); }
  void Fixed32(FieldNumber n, const uint32_t& v) { if (v != 0) AlwaysFixed32(n, v); }
  void Fixed64(FieldNumber n, const uint64_t& v) { if (v != 0) AlwaysFixed64(n, v); }
  void Sfixed32(FieldNumber n, const int32_t& v) { if (v != 0) AlwaysSfixed32(n, v); }
  void Sfixed64(FieldNumber n, const int64_t& v) { if (v != 0) AlwaysSfixed64(n, v); }
  // Negative zero compares equal to 0.0 and is left out; NaN compares unequal and is written.
  void Float(FieldNumber n, const float& v) { if (v != 0.0f) AlwaysFloat(n, v); }
  void Double(FieldNumber n, const double& v) { if (v != 0.0) AlwaysDouble(n, v); }
  void String(FieldNumber n, const std::string& v) { if (!v.empty()) AlwaysString(n, v); }
  void Bytes(FieldNumber n, const std::vector<uint8_t>& v) { if (!v.empty()) AlwaysBytes(n, v); }

  // Always forms: written whatever the value.
  void AlwaysBool(FieldNumber n, const bool& v) { varintField(n, v ? 1 : 0); }
  void AlwaysInt32(FieldNumber n, const int32_t& v) { varintField(n, static_cast<uint64_t>(static_cast<int64_t>(v))); }
  void AlwaysInt64(FieldNumber n, const int64_t& v) { varintField(n, static_cast<uint64_t>(v)); }
  void AlwaysUint32(FieldNumber n, const uint32_t& v) { varintField(n, v); }
  void AlwaysUint64(FieldNumber n, const uint64_t& v) { varintField(n, v); }
  void AlwaysSint32(FieldNumber n, const int32_t& v) { varintField(n, encodeZigZag32(v)); }
  void AlwaysSint64(FieldNumber n, const int64_t& v) { varintField(n, EncodeZigZag(v)); }
  void AlwaysFixed32(FieldNumber n, const uint32_t& v) { appendTag(buffer_, n, kFixed32Type); AppendFixed32(buffer_, v); }
  void AlwaysFixed64(FieldNumber n, const uint64_t& v) { appendTag(buffer_, n, kFixed64Type); AppendFixed64(buffer_, v); }
  void AlwaysSfixed32(FieldNumber n, const int32_t& v) { AlwaysFixed32(n, static_cast<uint32_t>(v)); }
  void AlwaysSfixed64(FieldNumber n, const int64_t& v) { AlwaysFixed64(n, static_cast<uint64_t>(v)); }
  void AlwaysFloat(FieldNumber n, const float& v) { AlwaysFixed32(n, std::bit_cast<uint32_t>(v)); }
  void AlwaysDouble(FieldNumber n, const double& v) { AlwaysFixed64(n, std::bit_cast<uint64_t>(v)); }
  void AlwaysString(FieldNumber n, const std::string& v) { appendTag(buffer_, n, kBytesType); AppendString(buffer_, v); }
  void AlwaysBytes(FieldNumber n, const std::vector<uint8_t>& v) { appendTag(buffer_, n, kBytesType); AppendBytes(buffer_, v); }

  // Repeated forms: nothing for an empty list; numbers and flags packed into one field.
  void RepeatedBool(FieldNumber n, const std::vector<bool>& v) { if (!v.empty()) AlwaysRepeatedBool(n, v); }
  void RepeatedInt32(FieldNumber n, const std::vector<int32_t>& v) { if (!v.empty()) AlwaysRepeatedInt32(n, v); }
  void RepeatedInt64(FieldNumber n, const std::vector<int64_t>& v) { if (!v.empty()) AlwaysRepeatedInt64(n, v); }
  void RepeatedUint32(FieldNumber n, const std::vector<uint32_t>& v) { if (!v.empty()) AlwaysRepeatedUint32(n, v); }
  void RepeatedUint64(FieldNumber n, const std::vector<uint64_t>& v) { if (!v.empty()) AlwaysRepeatedUint64(n, v); }
  void RepeatedSint32(FieldNumber n, const std::vector<int32_t>& v) { if (!v.empty()) AlwaysRepeatedSint32(n, v); }
  void RepeatedSint64(FieldNumber n, const std::vector<int64_t>& v) { if (!v.empty()) AlwaysRepeatedSint64(n, v); }
  void RepeatedFixed32(FieldNumber n, const std::vector<uint32_t>& v) { if (!v.empty()) AlwaysRepeatedFixed32(n, v); }
  void RepeatedFixed64(FieldNumber n, const std::vector<uint64_t>& v) { if (!v.empty()) AlwaysRepeatedFixed64(n, v); }
  void RepeatedSfixed32(FieldNumber n, const std::vector<int32_t>& v) { if (!v.empty()) AlwaysRepeatedSfixed32(n, v); }
  void RepeatedSfixed64(FieldNumber n, const std::vector<int64_t>& v) { if (!v.empty()) AlwaysRepeatedSfixed64(n, v); }
  void RepeatedFloat(FieldNumber n, const std::vector<float>& v) { if (!v.empty()) AlwaysRepeatedFloat(n, v); }
  void RepeatedDouble(FieldNumber n, const std::vector<double>& v) { if (!v.empty()) AlwaysRepeatedDouble(n, v); }
  void RepeatedString(FieldNumber n, const std::vector<std::string>& v) { for (const auto& s : v) AlwaysString(n, s); }
  void RepeatedBytes(FieldNumber n, const std::vector<std::vector<uint8_t>>& v) { for (const auto& s : v) AlwaysBytes(n, s); }

  // Always-repeated forms: an empty packed list still writes its tag and length 0. Text and
  // byte lists behave as the repeated form.
  void AlwaysRepeatedBool(FieldNumber n, const std::vector<bool>& v) {
    appendTag(buffer_, n, kBytesType);
    AppendVarint(buffer_, v.size());
    for (bool b : v) buffer_.push_back(b ? 1 : 0);
  }
  void AlwaysRepeatedInt32(FieldNumber n, const std::vector<int32_t>& v) {
    packedVarints(n, v, [](int32_t x) { return static_cast<uint64_t>(static_cast<int64_t>(x)); });
  }
  void AlwaysRepeatedInt64(FieldNumber n, const std::vector<int64_t>& v) {
    packedVarints(n, v, [](int64_t x) { return static_cast<uint64_t>(x); });
  }
  void AlwaysRepeatedUint32(FieldNumber n, const std::vector<uint32_t>& v) {
    packedVarints(n, v, [](uint32_t x) { return static_cast<uint64_t>(x); });
  }
  void AlwaysRepeatedUint64(FieldNumber n, const std::vector<uint64_t>& v) {
    packedVarints(n, v, [](uint64_t x) { return x; });
  }
  void AlwaysRepeatedSint32(FieldNumber n, const std::vector<int32_t>& v) {
    packedVarints(n, v, [](int32_t x) { return encodeZigZag32(x); });
  }
  void AlwaysRepeatedSint64(FieldNumber n, const std::vector<int64_t>& v) {
    packedVarints(n, v, [](int64_t x) { return EncodeZigZag(x); });
  }
  void AlwaysRepeatedFixed32(FieldNumber n, const std::vector<uint32_t>& v) {
    packedFixed32(n, v, [](uint32_t x) { return x; });
  }
  void AlwaysRepeatedSfixed32(FieldNumber n, const std::vector<int32_t>& v) {
    packedFixed32(n, v, [](int32_t x) { return static_cast<uint32_t>(x); });
  }
  void AlwaysRepeatedFloat(FieldNumber n, const std::vector<float>& v) {
    packedFixed32(n, v, [](float x) { return std::bit_cast<uint32_t>(x); });
  }
  void AlwaysRepeatedFixed64(FieldNumber n, const std::vector<uint64_t>& v) {
    packedFixed64(n, v, [](uint64_t x) { return x; });
  }
  void AlwaysRepeatedSfixed64(FieldNumber n, const std::vector<int64_t>& v) {
    packedFixed64(n, v, [](int64_t x) { return static_cast<uint64_t>(x); });
  }
  void AlwaysRepeatedDouble(FieldNumber n, const std::vector<double>& v) {
    packedFixed64(n, v, [](double x) { return std::bit_cast<uint64_t>(x); });
  }
  void AlwaysRepeatedString(FieldNumber n, const std::vector<std::string>& v) { RepeatedString(n, v); }
  void AlwaysRepeatedBytes(FieldNumber n, const std::vector<std::vector<uint8_t>>& v) { RepeatedBytes(n, v); }

  // Nested messages. `encode` is the nested message's encode operation: bool(Encoder&), false
  // for a null message.
  template <class F>
  void Message(FieldNumber n, F&& encode) {
    anyBytes(n, [&] { return encode(*this); });
  }
  template <class F>
  void PresentMessage(FieldNumber n, F&& encode) {
    anyBytes(n, [&] {
      size_t before = buffer_.size();
      encode(*this);
      return buffer_.size() != before;
    });
  }
  template <class F>
  void AlwaysMessage(FieldNumber n, F&& encode) {
    alwaysAnyBytes(n, [&] { encode(*this); });
  }

  // A packed list of `count` enum values given by value(i).
  template <class F>
  void RepeatedEnum(FieldNumber n, size_t count, F&& value) {
    if (count == 0) return;
    alwaysAnyBytes(n, [&] {
      for (size_t i = 0; i < count; i++) {
        AppendVarint(buffer_, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value(i)))));
      }
    });
  }

  // A length-delimited field whose contents `write` appends to this encoder directly.
  template <class F>
  bool AlwaysAnyBytes(FieldNumber n, F&& write) {
    alwaysAnyBytes(n, [&] { write(*this); });
    return true;
  }

  // Fields a decoder kept as unrecognised, already in wire form.
  void UnrecognizedFields(Span bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

 private:
  void varintField(FieldNumber n, uint64_t v) {
    appendTag(buffer_, n, kVarintType);
    AppendVarint(buffer_, v);
  }

  template <class T, class F>
  void packedVarints(FieldNumber n, const std::vector<T>& v, F conv) {
    alwaysAnyBytes(n, [&] {
      for (const T& x : v) AppendVarint(buffer_, conv(x));
    });
  }
  template <class T, class F>
  void packedFixed32(FieldNumber n, const std::vector<T>& v, F conv) {
    appendTag(buffer_, n, kBytesType);
    AppendVarint(buffer_, 4 * static_cast<uint64_t>(v.size()));
    for (const T& x : v) AppendFixed32(buffer_, conv(x));
  }
  template <class T, class F>
  void packedFixed64(FieldNumber n, const std::vector<T>& v, F conv) {
    appendTag(buffer_, n, kBytesType);
    AppendVarint(buffer_, 8 * static_cast<uint64_t>(v.size()));
    for (const T& x : v) AppendFixed64(buffer_, conv(x));
  }

  // Writes tag and placeholder, runs `write`, then fixes the length; when `write` reports false
  // everything since the tag is taken back.
  template <class F>
  bool anyBytes(FieldNumber n, F&& write) {
    size_t start = buffer_.size();
    appendTag(buffer_, n, kBytesType);
    size_t len_pos = buffer_.size();
    buffer_.push_back(0);
    buffer_.push_back(0);
    if (!write()) {
      buffer_.resize(start);
      return false;
    }
    fixLength(len_pos);
    return true;
  }
  template <class F>
  void alwaysAnyBytes(FieldNumber n, F&& write) {
    appendTag(buffer_, n, kBytesType);
    size_t len_pos = buffer_.size();
    buffer_.push_back(0);
    buffer_.push_back(0);
    write();
    fixLength(len_pos);
  }
  void fixLength(size_t len_pos);

  minwire::Buffer buffer_;
};

}  // namespace minwire
