/*
 * Turns bytes into base32 and base64 text and back. Base32 streams bits through an accumulator,
 * while base64 works on groups of three bytes and four characters. Both decoders look characters
 * up in tables built at compile time, where -1 marks a character outside the alphabet, and give up
 * at the first fault with an error from Corrupt.
 */
#include "platform/baseenc/baseenc.h"

#include <array>

namespace baseenc {
namespace {

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

template <size_t N>
constexpr std::array<int8_t, 256> MakeTable(const char (&alphabet)[N]) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  // The bound leaves out the literal's closing NUL, so byte 0 stays at -1.
  for (size_t i = 0; i + 1 < N; i++) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kBase32Values = MakeTable(kBase32);
constexpr auto kBase64Values = MakeTable(kBase64);

errs::Error Corrupt(std::string_view kind, size_t pos) {
  return errs::Newf("illegal {} data at input byte {}", kind, pos);
}

}  // namespace

std::string Base32Encode(std::span<const uint8_t> data) {
  std::string out;
  // Rounds up to whole characters: one byte gives (8 + 4) / 5 = 2.
  out.reserve((data.size() * 8 + 4) / 5);
  uint64_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // Bits already written stay in acc and drift out at the top; the mask with 31 keeps them out
    // of the result.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32[(acc >> bits) & 31]);
    }
  }
  // Zero bits fill up the last character: "f" is 01100110, so 01100 gives M and the remaining 110
  // becomes 11000, which is Y.
  if (bits > 0) out.push_back(kBase32[(acc << (5 - bits)) & 31]);
  return out;
}

errs::Result<std::vector<uint8_t>> Base32Decode(std::string_view text) {
  // A trailing group of 1, 3 or 6 characters cannot come from whole bytes.
  const size_t tail = text.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) {
    // An illegal character takes precedence over the bad length, which is reported at the start of
    // the trailing group.
    for (size_t i = 0; i < text.size(); i++) {
      if (kBase32Values[static_cast<unsigned char>(text[i])] < 0) return errs::Unexpected(Corrupt("base32", i));
    }
    return errs::Unexpected(Corrupt("base32", text.size() - tail));
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    int8_t v = kBase32Values[static_cast<unsigned char>(text[i])];
    if (v < 0) return errs::Unexpected(Corrupt("base32", i));
    acc = (acc << 5) | static_cast<uint64_t>(v);
    bits += 5;
    // Two characters carry 10 bits: one byte goes out and the 2 bits left at the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero: a lone 0x66 gives the values 25 and 32, so "Zg", and then two
    // pads.
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

errs::Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  // Positions in errors count the characters kept after dropping line breaks.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  std::vector<uint8_t> out;
  out.reserve(clean.size() / 4 * 3);
  size_t i = 0;
  while (i < clean.size()) {
    uint32_t v = 0;
    int got = 0;
    size_t pads = 0;
    for (int k = 0; k < 4; k++, i++) {
      if (i >= clean.size()) {
        // A quantum cut short without padding.
        return errs::Unexpected(Corrupt("base64", clean.size()));
      }
      char c = clean[i];
      if (c == '=') {
        // Padding only in the last two places of the final quantum.
        if (k < 2) return errs::Unexpected(Corrupt("base64", i));
        pads++;
        if (k == 2) {
          // A pad in third place needs another right after it, so "Zg=" fails at position 3.
          if (i + 1 >= clean.size() || clean[i + 1] != '=') return errs::Unexpected(Corrupt("base64", i + 1));
        }
        // A pad shifts in six zero bits, so the data bytes keep their places within the 24 bits of
        // v.
        v <<= 6;
        continue;
      }
      if (pads > 0) return errs::Unexpected(Corrupt("base64", i));
      int8_t d = kBase64Values[static_cast<unsigned char>(c)];
      if (d < 0) return errs::Unexpected(Corrupt("base64", i));
      v = (v << 6) | static_cast<uint32_t>(d);
      got++;
    }
    // Padding must end the text: "Zg==Zg==" fails at position 4.
    if (pads > 0 && i != clean.size()) return errs::Unexpected(Corrupt("base64", i));
    out.push_back(static_cast<uint8_t>(v >> 16));
    // Two data characters yield one byte, three yield two and four yield three.
    if (got >= 3) out.push_back(static_cast<uint8_t>(v >> 8));
    if (got >= 4) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace baseenc
