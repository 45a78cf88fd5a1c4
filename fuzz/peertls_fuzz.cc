// Decoders of peer-supplied bytes: certificates, PEM, revocation records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/peertls/extensions/revocation.h"
#include "common/peertls/peertls.h"
#include "common/pkcrypto/pkcrypto.h"

// Each decoder gets the same whole input, and a rejected input just moves on to the next one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pkcrypto::ByteView in(data, size);
  // Only input that parses as DER reaches the signature check, which uses the certificate's own
  // key.
  if (auto cert = pkcrypto::Certificate::FromDER(in)) {
    (void)pkcrypto::HashAndVerifySignature(cert->Public(), cert->RawTBS(), cert->Signature());
    (void)peertls::DoubleSHA256PublicKey(cert->Public());
  }
  (void)pkcrypto::CertsFromPEM(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)pkcrypto::PrivateKeyFromPEM(std::string_view(reinterpret_cast<const char*>(data), size));
  extensions::Revocation rev;
  // Unmarshal returns an error that is true on failure, so only a decoded record is encoded again.
  if (!rev.Unmarshal(in)) (void)rev.Marshal();
  return 0;
}
