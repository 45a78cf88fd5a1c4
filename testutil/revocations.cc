/*
 * Names the revoked key by the double SHA-256 hash of its public key and packs the signed record
 * into an extension.
 */
#include "common/peertls/extensions/revocation.h"
#include "common/peertls/peertls.h"
#include "testutil/certs.h"

namespace testutil {

pkcrypto::Extension RevocationExtension(const pkcrypto::PrivateKey& signer, int64_t timestamp,
                                        const pkcrypto::PublicKey& revoked_key) {
  auto hash = peertls::DoubleSHA256PublicKey(revoked_key);
  extensions::Revocation rev{timestamp, pkcrypto::Bytes(hash->begin(), hash->end()), {}};
  (void)rev.Sign(signer);
  // Marshalled after Sign, so that the bytes include the signature.
  return pkcrypto::Extension{kRevocationOID, false, rev.Marshal()};
}

}  // namespace testutil
