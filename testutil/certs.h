// Certificate chains for tests: CA and leaf certificates on P-256 keys, with any extensions
// (the 2.999.x identity extensions among them), signed the way the system checks signatures
// (ECDSA over SHA-256 of the to-be-signed bytes).
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "common/pkcrypto/pkcrypto.h"

namespace testutil {

// Object identifiers of the system's certificate extensions.
inline constexpr const char* kSignedLeafOID = "2.999.1.1";
inline constexpr const char* kRevocationOID = "2.999.1.2";
inline constexpr const char* kIDVersionOID = "2.999.2.1";

// A new ECDSA P-256 key; aborts the test binary on failure.
pkcrypto::PrivateKey NewKey();

struct CertOptions {
  bool is_ca = false;
  std::string common_name = "test";
  std::vector<pkcrypto::Extension> extensions;
  // Digest the issuer signs with; SHA-256 is what verification expects.
  const EVP_MD* digest = nullptr;  // nullptr: SHA-256
  long serial = 1;
  // In place of the standard basic-constraints and key-usage values (OpenSSL configuration
  // text such as "critical,CA:TRUE,pathlen:0"); "none" leaves the extension out.
  std::string basic_constraints = {};
  std::string key_usage = {};
};

// A certificate for `subject`'s public key, signed by `issuer_key` and naming `issuer` as its
// issuer (nullptr issuer: self-signed by `issuer_key`).
pkcrypto::Certificate MakeCert(const pkcrypto::PrivateKey& subject, const pkcrypto::PrivateKey& issuer_key,
                               const pkcrypto::Certificate* issuer, const CertOptions& options);

// The identity-version extension with the given value bytes.
pkcrypto::Extension IDVersionExtension(std::vector<uint8_t> value);

// A two-certificate chain: leaf signed by a self-signed CA.
struct Chain {
  pkcrypto::PrivateKey ca_key;
  pkcrypto::Certificate ca;
  pkcrypto::PrivateKey leaf_key;
  pkcrypto::Certificate leaf;
  std::vector<pkcrypto::Certificate> rest;  // e.g. the root that signed the CA

  // Leaf, CA, rest.
  std::vector<pkcrypto::Certificate> Certs() const;
  std::vector<pkcrypto::Bytes> Raw() const;
  std::string ChainPEM() const;
  std::string KeyPEM() const;
};

struct Root;

struct ChainOptions {
  std::vector<pkcrypto::Extension> ca_extensions;
  std::vector<pkcrypto::Extension> leaf_extensions;
  // When set, the CA is signed by this key instead of being self-signed.
  pkcrypto::PrivateKey ca_signer;
  // When set, the CA is signed by this root (key and certificate), which the chain carries as
  // its rest chain.
  const Root* root = nullptr;
};

// A self-signed root CA, e.g. for peer CA allow-lists.
struct Root {
  pkcrypto::PrivateKey key;
  pkcrypto::Certificate cert;
  std::string PEM() const;
};
Root NewRoot();

Chain NewChain(const ChainOptions& options = {});
// A new leaf (fresh key) under an existing CA.
Chain NewLeaf(const Chain& ca, std::vector<pkcrypto::Extension> leaf_extensions = {});

}  // namespace testutil

namespace testutil {

// The revocation extension (2.999.1.2) value: a revocation record of `revoked_key` at
// `timestamp`, signed by `signer` (normally the chain's CA key), in its binary encoding.
// Defined in testutil/revocations.cc, which links the extensions package.
pkcrypto::Extension RevocationExtension(const pkcrypto::PrivateKey& signer, int64_t timestamp,
                                        const pkcrypto::PublicKey& revoked_key);

}  // namespace testutil
