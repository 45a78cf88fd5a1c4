#include "common/internal/hmacsha512/hmacsha512.h"

// The low-level SHA-512 interface is the one that exposes its state as a copyable struct,
// which is the point of this package; OpenSSL 3 marks it deprecated but keeps it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

namespace hmacsha512 {
namespace {

static_assert(sizeof(SHA512_CTX) <= 216, "Digest storage too small for SHA512_CTX");
static_assert(alignof(SHA512_CTX) <= 8, "Digest storage under-aligned for SHA512_CTX");

SHA512_CTX* Ctx(void* p) { return static_cast<SHA512_CTX*>(p); }

}  // namespace

Partial::Partial() { Init({}); }

void Partial::Init(std::span<const uint8_t> key) {
  uint8_t hashed[SHA512_DIGEST_LENGTH];
  if (key.size() > kBlockSize) {
    SHA512(key.data(), key.size(), hashed);
    key = std::span<const uint8_t>(hashed, sizeof hashed);
  }
  uint8_t ipad[kBlockSize] = {};
  uint8_t opad[kBlockSize] = {};
  if (!key.empty()) {
    std::memcpy(ipad, key.data(), key.size());
    std::memcpy(opad, key.data(), key.size());
  }
  for (size_t i = 0; i < kBlockSize; i++) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }
  SHA512_Init(Ctx(&inner()));
  SHA512_Update(Ctx(&inner()), ipad, kBlockSize);
  SHA512_Init(Ctx(&outer()));
  SHA512_Update(Ctx(&outer()), opad, kBlockSize);
  isave() = inner();
  osave() = outer();
}

void Partial::Write(std::span<const uint8_t> data) {
  if (!data.empty()) SHA512_Update(Ctx(&inner()), data.data(), data.size());
}

void Partial::SumAndReset(uint8_t out[kSize]) {
  uint8_t in_sum[SHA512_DIGEST_LENGTH];
  SHA512_Final(in_sum, Ctx(&inner()));
  inner() = isave();
  outer() = osave();
  SHA512_Update(Ctx(&outer()), in_sum, sizeof in_sum);
  SHA512_Final(out, Ctx(&outer()));
}

}  // namespace hmacsha512
