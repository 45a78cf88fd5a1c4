// PEM blocks (RFC 7468): the label and the base64 body between "-----BEGIN label-----" and
// "-----END label-----". Headers inside a block are skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/pkcrypto/pkcrypto.h"

namespace pkcrypto {

struct PEMBlock {
  std::string label;
  Bytes der;
};

// Decodes the first well-formed block of `data`; `rest` is set to the text after it. Malformed
// blocks are skipped. None found: nullopt.
std::optional<PEMBlock> DecodePEM(std::string_view data, std::string_view* rest);

// Appends one block with 64-column base64 lines.
void EncodePEM(std::string& out, std::string_view label, ByteView der);

}  // namespace pkcrypto
