// Base58 text of byte strings, and base58check: a version byte, a payload and four check bytes
// (the start of a double SHA-256) encoded together. Node IDs and Noise keys in node URLs use it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"

namespace base58 {

using Bytes = std::vector<uint8_t>;

// "invalid format: version and/or checksum bytes missing"
const errs::Error& ErrInvalidFormat();
// "checksum error"
const errs::Error& ErrChecksum();

// One "1" per leading zero byte, then the remaining bytes as a base-58 number.
std::string Encode(std::span<const uint8_t> data);
// The inverse of Encode; a character outside the alphabet gives the empty byte string.
Bytes Decode(std::string_view text);

// Appends Encode(data) to out (no allocation beyond out's growth).
void AppendEncode(std::string& out, std::span<const uint8_t> data);
// Decodes into out, which is cleared first; false for a character outside the alphabet.
bool DecodeInto(std::string_view text, Bytes& out);

std::string CheckEncode(std::span<const uint8_t> payload, uint8_t version);

struct Checked {
  Bytes payload;
  uint8_t version = 0;
};
// Fails with ErrInvalidFormat (fewer than 5 bytes) or ErrChecksum.
errs::Result<Checked> CheckDecode(std::string_view text);

}  // namespace base58
