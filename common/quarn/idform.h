// Pieces the identifiers' byte, text and SQL forms share (NodeID, PieceID, SerialNumber and
// PiecePublicKey); for their .cc files only.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/sqlvalue/sqlvalue.h"

namespace quarn::idform {

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

// MarshalTo: as many bytes as fit into buf; returns how many were written.
template <size_t N>
size_t CopyOut(const std::array<uint8_t, N>& a, std::span<uint8_t> buf) {
  const size_t n = std::min(buf.size(), N);
  std::copy_n(a.begin(), n, buf.begin());
  return n;
}

// Stores the parsed value, or the zero value when parsing failed, and returns the failure: what
// Unmarshal and UnmarshalText do.
template <class T>
errs::Error StoreOrZero(T& out, errs::Result<T> parsed) {
  if (!parsed) {
    out = T();
    return parsed.error();
  }
  out = std::move(*parsed);
  return {};
}

// An identifier of exactly T::kSize bytes; other lengths fail in `cls` with
// "not enough bytes to make a <noun>; have <n>, need <size>".
template <class T>
errs::Result<T> FromFixedBytes(std::span<const uint8_t> data, const errs::Class& cls, std::string_view noun) {
  if (data.size() != T::kSize) {
    return errs::Unexpected(cls.Newf("not enough bytes to make a {}; have {}, need {}", noun, data.size(), T::kSize));
  }
  std::array<uint8_t, T::kSize> a;
  std::copy(data.begin(), data.end(), a.begin());
  return T(a);
}

// Scan of a SQL value: only a byte string is taken, and it goes through out.Unmarshal; anything
// else fails in `cls` with "<type> Scan expects []byte".
template <class T>
errs::Error ScanBytes(T& out, const sqlvalue::Value& value, const errs::Class& cls, std::string_view type) {
  const auto* bytes = std::get_if<std::vector<uint8_t>>(&value);
  if (bytes == nullptr) return cls.Newf("{} Scan expects []byte", type);
  return out.Unmarshal(*bytes);
}

}  // namespace quarn::idform
