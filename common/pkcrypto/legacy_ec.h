// Fast paths for ECDSA public keys. OpenSSL 3.0 decodes public keys through its generic
// decoder framework, which costs far more than the signature check itself; certificates of
// this system carry EC keys on named curves, which these functions read and check directly.
#pragma once

#include "common/pkcrypto/pkcrypto.h"

namespace pkcrypto::legacy {

// An EC public key from a DER SubjectPublicKeyInfo on P-256, P-384 or P-521; nullptr for any
// other key or a point that is not on the curve.
EVP_PKEY* ECPublicKeyFromSPKI(ByteView spki);

// 1: the DER signature checks over the digest; 0: it does not; -1: not an EC key.
int ECDSAVerify(EVP_PKEY* key, ByteView digest, ByteView signature);

}  // namespace pkcrypto::legacy
