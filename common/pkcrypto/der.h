// A small DER reader for the parts of X.509 certificates that verification needs, so the hot
// path never goes through the TLS library's generic decoders.
#pragma once

#include <optional>
#include <string>

#include "common/pkcrypto/pkcrypto.h"

namespace pkcrypto::der {

struct TLV {
  uint8_t tag = 0;
  ByteView content;  // the value bytes
  ByteView whole;    // header and value
};

// Reads one element at the start of `in` and advances `in` past it. Only definite lengths in
// their shortest form are accepted.
std::optional<TLV> Read(ByteView& in);

// Dotted text of an OBJECT IDENTIFIER's content bytes; nullopt when malformed.
std::optional<std::string> OIDText(ByteView content);

struct CertificateParts {
  int version = 1;     // X.509 version: 1 without the [0] field, else its value plus one
  std::string signature_algorithm;  // dotted OID of the outer signatureAlgorithm
  ByteView tbs;        // the raw tbsCertificate element
  ByteView signature;  // the BIT STRING's bytes after its unused-bits byte
  ByteView spki;       // the raw SubjectPublicKeyInfo element
  std::vector<Extension> extensions;
};

// Splits a DER certificate; nullopt when it is not a well-formed certificate.
std::optional<CertificateParts> SplitCertificate(ByteView der);

}  // namespace pkcrypto::der
