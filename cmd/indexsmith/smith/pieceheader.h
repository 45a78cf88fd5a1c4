// The piece header at the start of every piece's 512-byte footer, decoded as far as the log
// scan needs: the expected hash and the hash algorithm. The whole message is checked on the way,
// the order limit included, so a header whose identifiers have the wrong length fails.
//
// This is a decode-only reader of the piece-store schema's PieceHeader (with OrderLimit,
// NodeAddress and NoiseInfo inside), kept here until the shared message package carries them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/errs/errs.h"

namespace smith {

enum PieceHashAlgorithm : int32_t { SHA256 = 0, BLAKE3 = 1 };

struct PieceHeader {
  int32_t format_version = 0;
  std::vector<uint8_t> hash;
  int32_t hash_algorithm = SHA256;

  // Decodes a proto3 PieceHeader; fields are merged into this one as protobuf does.
  errs::Error Unmarshal(std::span<const uint8_t> data);
};

}  // namespace smith
