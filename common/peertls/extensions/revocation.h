// The revocation record a CA signs to revoke one of its certificates, with its fixed binary
// encoding (the value of the 2.999.1.2 extension and of the revocation database's records).
#pragma once

#include <array>
#include <cstdint>

#include "common/pkcrypto/pkcrypto.h"
#include "platform/errs/errs.h"

namespace extensions {

extern const errs::Class kErrRevocation;  // "revocation processing"

struct Revocation {
  int64_t Timestamp = 0;      // of two revocations for one CA, the larger is the newer
  pkcrypto::Bytes KeyHash;    // double SHA-256 of the revoked public key
  pkcrypto::Bytes Signature;  // by the CA's key over TBSBytes

  // The 65-byte type description followed by the value message; never fails.
  pkcrypto::Bytes Marshal() const;
  // Replaces the record only on success; every failure is in "revocation processing".
  errs::Error Unmarshal(pkcrypto::ByteView data);
  // SHA-256 of KeyHash followed by the signed varint of Timestamp padded to 10 bytes.
  std::array<uint8_t, 32> TBSBytes() const;
  errs::Error Sign(const pkcrypto::PrivateKey& key);
  errs::Error Verify(const pkcrypto::Certificate& ca) const;

  bool operator==(const Revocation&) const = default;
};

}  // namespace extensions
