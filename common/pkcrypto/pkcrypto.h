// Keys and certificates: PEM and DER codecs, node key generation, and the SHA-256
// hash-and-sign / hash-and-verify operations every signature in the system goes through.
//
// Keys and certificates are immutable values over OpenSSL objects, shared by reference count,
// so they are cheap to copy and safe to read from any number of threads. Nothing here keeps
// mutable state.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace pkcrypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

extern const errs::Class kErrParse;            // "unable to parse"
extern const errs::Class kErrUnsupportedKey;   // "unsupported key type"
extern const errs::Class kErrVerifySignature;  // "signature verification"
extern const errs::Class kErrSign;             // "unable to generate signature"

// A public key of any kind OpenSSL reads; signing and verifying support ECDSA and RSA.
class PublicKey {
 public:
  PublicKey() = default;
  // Takes one reference of pkey.
  explicit PublicKey(std::shared_ptr<EVP_PKEY> pkey) : pkey_(std::move(pkey)) {}
  // With its DER SubjectPublicKeyInfo known already (as a certificate carries it).
  PublicKey(std::shared_ptr<EVP_PKEY> pkey, std::shared_ptr<const Bytes> spki)
      : pkey_(std::move(pkey)), spki_(std::move(spki)) {}

  explicit operator bool() const { return pkey_ != nullptr; }
  EVP_PKEY* get() const { return pkey_.get(); }
  const std::shared_ptr<EVP_PKEY>& shared() const { return pkey_; }

  bool IsECDSA() const;
  bool IsRSA() const;
  // A short name of the key's kind, such as "ED25519"; "<nil>" without a key.
  std::string TypeName() const;
  // DER SubjectPublicKeyInfo (RFC 5280).
  errs::Result<Bytes> MarshalPKIX() const;
  bool Equal(const PublicKey& other) const;

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
  std::shared_ptr<const Bytes> spki_;  // may be absent
};

// A private key; it also serves as its own public key.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(std::shared_ptr<EVP_PKEY> pkey) : pkey_(std::move(pkey)) {}

  explicit operator bool() const { return pkey_ != nullptr; }
  EVP_PKEY* get() const { return pkey_.get(); }
  const std::shared_ptr<EVP_PKEY>& shared() const { return pkey_; }

  PublicKey Public() const { return PublicKey(pkey_); }
  std::string TypeName() const { return Public().TypeName(); }

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
};

// One X.509 extension as a certificate carries it.
struct Extension {
  std::string id;  // dotted object identifier, e.g. "2.999.1.2"
  bool critical = false;
  Bytes value;
};

// A parsed X.509 certificate with the pieces verification needs precomputed: the raw DER, the
// raw to-be-signed bytes, the signature bytes, the public key and the extensions in order.
class Certificate {
 public:
  Certificate() = default;

  // Parses one DER certificate; trailing bytes are an error. The pieces verification needs are
  // read directly; the OpenSSL object is made on first use of get().
  static errs::Result<Certificate> FromDER(ByteView der);

  explicit operator bool() const { return rep_ != nullptr; }
  const Bytes& Raw() const;
  const Bytes& RawTBS() const;
  const Bytes& Signature() const;
  const PublicKey& Public() const;
  const std::vector<Extension>& Extensions() const;
  int Version() const;
  // Dotted OID of the algorithm the issuer declares it signed with.
  const std::string& SignatureAlgorithm() const;
  // The OpenSSL object, owned by this certificate; nullptr when OpenSSL refuses the DER.
  X509* get() const;

  bool operator==(const Certificate& other) const { return Raw() == other.Raw(); }

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// Parses every "CERTIFICATE" block of the PEM text, skipping other blocks and text between.
errs::Result<std::vector<Certificate>> CertsFromPEM(std::string_view pem);
// Parses each DER string in order; the first failure gives "unable to parse certificate at
// index %d".
errs::Result<std::vector<Certificate>> CertsFromDER(std::span<const Bytes> der);

// Appends one "CERTIFICATE" block per certificate.
errs::Error WriteCertPEM(std::string& out, std::span<const Certificate> certs);
// Reads the first PEM block: "PRIVATE KEY" (PKCS#8) or "EC PRIVATE KEY" (RFC 5915).
errs::Result<PrivateKey> PrivateKeyFromPEM(std::string_view pem);
// Appends one "PRIVATE KEY" block holding the key in PKCS#8.
errs::Error WritePrivateKeyPEM(std::string& out, const PrivateKey& key);
// PKCS#8 DER of a private key.
errs::Result<Bytes> MarshalPKCS8(const PrivateKey& key);

// A new ECDSA key on NIST P-256.
errs::Result<PrivateKey> GeneratePrivateKey();

errs::Result<Bytes> HashAndSign(const PrivateKey& key, ByteView data);
errs::Result<Bytes> SignWithoutHashing(const PrivateKey& key, ByteView digest);
errs::Error HashAndVerifySignature(const PublicKey& key, ByteView data, ByteView signature);
errs::Error VerifySignatureWithoutHashing(const PublicKey& key, ByteView digest, ByteView signature);

// SHA-256 of data.
std::array<uint8_t, 32> SHA256(ByteView data);

// The text of the most recent OpenSSL errors of this thread, which are cleared; `fallback`
// when there are none.
std::string OpenSSLErrorText(std::string_view fallback);

}  // namespace pkcrypto
