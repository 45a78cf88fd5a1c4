#include "common/pkcrypto/pem.h"

#include <array>

namespace pkcrypto {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Standard base64 with padding; whitespace anywhere is ignored.
std::optional<Bytes> DecodeBase64(std::string_view text) {
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  int pad = 0;
  size_t count = 0;
  for (char c : text) {
    if (IsSpace(c)) continue;
    if (c == '=') {
      pad++;
      count++;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    int8_t v = kDecode[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    count++;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if (count % 4 != 0 || pad > 2) return std::nullopt;
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// The line starting at `pos`, without its line ending, and the position after it.
std::string_view LineAt(std::string_view data, size_t pos, size_t* next) {
  size_t nl = data.find('\n', pos);
  if (nl == std::string_view::npos) {
    *next = data.size();
    return data.substr(pos);
  }
  *next = nl + 1;
  std::string_view line = data.substr(pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<PEMBlock> DecodePEM(std::string_view data, std::string_view* rest) {
  size_t search = 0;
  while (true) {
    size_t start;
    if (search == 0 && data.starts_with(kBegin)) {
      start = 0;
    } else {
      size_t nl = data.find(std::string("\n").append(kBegin), search == 0 ? 0 : search - 1);
      if (nl == std::string_view::npos) {
        if (rest != nullptr) *rest = std::string_view();
        return std::nullopt;
      }
      start = nl + 1;
    }
    size_t after_begin;
    std::string_view line = TrimRight(LineAt(data, start, &after_begin));
    search = after_begin;  // a malformed block is skipped from here on
    if (!line.ends_with(kDashes) || line.size() < kBegin.size() + kDashes.size()) continue;
    std::string_view label = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());

    std::string end_marker = std::string("\n").append(kEnd).append(label).append(kDashes);
    size_t end = data.find(end_marker, after_begin - 1);
    if (end == std::string_view::npos || end < after_begin - 1) continue;
    std::string_view body = data.substr(after_begin, end + 1 > after_begin ? end + 1 - after_begin : 0);

    // Skip RFC 1421 headers: leading lines with a colon, ended by a blank line.
    if (body.find(':') != std::string_view::npos) {
      size_t pos = 0;
      while (pos < body.size()) {
        size_t next;
        std::string_view l = LineAt(body, pos, &next);
        if (l.find(':') == std::string_view::npos) break;
        pos = next;
      }
      body = body.substr(pos);
    }
    std::optional<Bytes> der = DecodeBase64(body);
    if (!der) continue;

    size_t end_line_next;
    LineAt(data, end + 1, &end_line_next);
    if (rest != nullptr) *rest = data.substr(end_line_next);
    return PEMBlock{std::string(label), std::move(*der)};
  }
}

void EncodePEM(std::string& out, std::string_view label, ByteView der) {
  out.append(kBegin).append(label).append(kDashes).push_back('\n');
  size_t col = 0;
  auto put = [&](char c) {
    out.push_back(c);
    if (++col == 64) {
      out.push_back('\n');
      col = 0;
    }
  };
  size_t i = 0;
  for (; i + 3 <= der.size(); i += 3) {
    uint32_t v = (uint32_t{der[i]} << 16) | (uint32_t{der[i + 1]} << 8) | der[i + 2];
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  if (size_t left = der.size() - i; left > 0) {
    uint32_t v = uint32_t{der[i]} << 16;
    if (left == 2) v |= uint32_t{der[i + 1]} << 8;
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  if (col != 0) out.push_back('\n');
  out.append(kEnd).append(label).append(kDashes).push_back('\n');
}

}  // namespace pkcrypto
