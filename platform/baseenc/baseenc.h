// The RFC 4648 text encodings identifiers use: unpadded standard base32 (upper case only) and
// padded standard base64. Decoders report the first bad input byte like
// "illegal base32 data at input byte 3".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"

namespace baseenc {

std::string Base32Encode(std::span<const uint8_t> data);
errs::Result<std::vector<uint8_t>> Base32Decode(std::string_view text);

std::string Base64Encode(std::span<const uint8_t> data);
// Carriage returns and line feeds are skipped, as in MIME bodies.
errs::Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace baseenc
