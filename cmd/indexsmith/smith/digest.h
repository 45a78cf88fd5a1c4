// Piece digests: SHA-256 (OpenSSL) or unkeyed BLAKE3 with 32-byte output.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace smith {

class Digest {
 public:
  virtual ~Digest() = default;
  virtual void Update(std::span<const uint8_t> data) = 0;
  virtual std::vector<uint8_t> Sum() = 0;
};

// BLAKE3 for algorithm 1, SHA-256 for every other value, named by the enum or not.
std::unique_ptr<Digest> NewHashFromAlgorithm(int32_t algorithm);

}  // namespace smith
