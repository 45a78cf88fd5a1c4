// Hex text for byte-level test vectors: golden encodings are written as hex, spaces allowed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// Lower-case hex of the bytes.
inline std::string ToHex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * b.size());
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// The bytes of hex text; spaces are skipped, a trailing odd digit is dropped. Test input only:
// a non-hex digit throws (std::stoi).
inline std::vector<uint8_t> FromHex(std::string_view hex) {
  std::string d;
  for (char c : hex)
    if (c != ' ') d.push_back(c);
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < d.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(d.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace testutil
