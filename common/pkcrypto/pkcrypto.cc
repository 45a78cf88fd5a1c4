#include "common/pkcrypto/pkcrypto.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>

#include "common/pkcrypto/der.h"
#include "common/pkcrypto/legacy_ec.h"
#include "common/pkcrypto/pem.h"

#include <mutex>

namespace pkcrypto {

const errs::Class kErrParse("unable to parse");
const errs::Class kErrUnsupportedKey("unsupported key type");
const errs::Class kErrVerifySignature("signature verification");
const errs::Class kErrSign("unable to generate signature");

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, PkeyFree()); }

const errs::Error& InvalidSignature() {
  static const errs::Error err = kErrVerifySignature.New("signature is not valid");
  return err;
}

Bytes NormalizeECDSADigest(ByteView digest) {
  if (digest.empty()) return Bytes{0};
  return Bytes(digest.begin(), digest.end());
}

}  // namespace

std::string OpenSSLErrorText(std::string_view fallback) {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    // Keep the reason, the part after the last ':'.
    std::string_view s(buf);
    size_t colon = s.rfind(':');
    out += colon == std::string_view::npos ? s : s.substr(colon + 1);
  }
  return out.empty() ? std::string(fallback) : out;
}

std::array<uint8_t, 32> SHA256(ByteView data) {
  std::array<uint8_t, 32> out;
  ::SHA256(data.data(), data.size(), out.data());
  return out;
}

// ---- keys -----------------------------------------------------------------------------------

bool PublicKey::IsECDSA() const { return pkey_ && EVP_PKEY_get_base_id(pkey_.get()) == EVP_PKEY_EC; }
bool PublicKey::IsRSA() const {
  if (!pkey_) return false;
  int id = EVP_PKEY_get_base_id(pkey_.get());
  return id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS;
}

std::string PublicKey::TypeName() const {
  if (!pkey_) return "<nil>";
  const char* name = EVP_PKEY_get0_type_name(pkey_.get());
  if (name != nullptr) return name;
  return OBJ_nid2sn(EVP_PKEY_get_base_id(pkey_.get()));
}

errs::Result<Bytes> PublicKey::MarshalPKIX() const {
  if (!pkey_) return errs::Unexpected(kErrUnsupportedKey.New("<nil>"));
  if (spki_) return *spki_;
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(pkey_.get(), &buf);
  if (n <= 0) return errs::Unexpected(errs::New(OpenSSLErrorText("unable to encode public key")));
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

bool PublicKey::Equal(const PublicKey& other) const {
  if (!pkey_ || !other.pkey_) return pkey_ == other.pkey_;
  return EVP_PKEY_eq(pkey_.get(), other.pkey_.get()) == 1;
}

errs::Result<PrivateKey> GeneratePrivateKey() {
  EVP_PKEY* p = EVP_EC_gen("P-256");
  if (p == nullptr) return errs::Unexpected(errs::New(OpenSSLErrorText("unable to generate key")));
  return PrivateKey(Own(p));
}

errs::Result<Bytes> MarshalPKCS8(const PrivateKey& key) {
  if (!key) return errs::Unexpected(errs::New("x509: unknown key type while marshaling PKCS#8: <nil>"));
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  if (info == nullptr) {
    return errs::Unexpected(errs::Newf("x509: unknown key type while marshaling PKCS#8: {}: {}",
                                       key.TypeName(), OpenSSLErrorText("unsupported")));
  }
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &buf);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return errs::Unexpected(errs::New(OpenSSLErrorText("unable to encode PKCS#8")));
  Bytes out(buf, buf + n);
  OPENSSL_clear_free(buf, static_cast<size_t>(n));
  return out;
}

errs::Error WritePrivateKeyPEM(std::string& out, const PrivateKey& key) {
  auto der = MarshalPKCS8(key);
  if (!der) return der.error();
  EncodePEM(out, "PRIVATE KEY", *der);
  OPENSSL_cleanse(der->data(), der->size());
  return errs::Error();
}

errs::Result<PrivateKey> PrivateKeyFromPEM(std::string_view pem) {
  auto block = DecodePEM(pem, nullptr);
  if (!block) return errs::Unexpected(kErrParse.New("could not parse PEM encoding"));
  const unsigned char* p = block->der.data();
  long len = static_cast<long>(block->der.size());
  EVP_PKEY* pkey = nullptr;
  if (block->label == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info == nullptr || p != block->der.data() + block->der.size()) {
      PKCS8_PRIV_KEY_INFO_free(info);
      OPENSSL_cleanse(block->der.data(), block->der.size());
      return errs::Unexpected(errs::Newf("x509: failed to parse private key: {}", OpenSSLErrorText("malformed PKCS#8")));
    }
    pkey = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (pkey == nullptr) {
      OPENSSL_cleanse(block->der.data(), block->der.size());
      return errs::Unexpected(errs::Newf("x509: PKCS#8 wrapping contained private key with unknown algorithm: {}",
                                         OpenSSLErrorText("unknown algorithm")));
    }
  } else if (block->label == "EC PRIVATE KEY") {
    pkey = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
    if (pkey == nullptr) {
      OPENSSL_cleanse(block->der.data(), block->der.size());
      return errs::Unexpected(errs::Newf("x509: failed to parse EC private key: {}", OpenSSLErrorText("malformed")));
    }
  } else {
    std::string label = block->label;
    OPENSSL_cleanse(block->der.data(), block->der.size());
    // %q of the label; labels are printable ASCII in practice, so escaping quotes suffices.
    std::string quoted = "\"";
    for (char c : label) {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    quoted.push_back('"');
    return errs::Unexpected(kErrParse.Newf("can not parse private key from PEM block labeled {}", quoted));
  }
  OPENSSL_cleanse(block->der.data(), block->der.size());
  return PrivateKey(Own(pkey));
}

// ---- certificates ---------------------------------------------------------------------------

struct Certificate::Rep {
  Bytes raw;
  Bytes tbs;
  Bytes signature;
  PublicKey key;
  std::vector<Extension> extensions;
  int version = 1;
  std::string signature_algorithm;
  mutable std::once_flag x509_once;
  mutable X509* x509 = nullptr;
  ~Rep() { X509_free(x509); }
};

namespace {
const Bytes& EmptyBytes() {
  static const Bytes empty;
  return empty;
}
}  // namespace

const Bytes& Certificate::Raw() const { return rep_ ? rep_->raw : EmptyBytes(); }
const Bytes& Certificate::RawTBS() const { return rep_ ? rep_->tbs : EmptyBytes(); }
const Bytes& Certificate::Signature() const { return rep_ ? rep_->signature : EmptyBytes(); }
const PublicKey& Certificate::Public() const {
  static const PublicKey none;
  return rep_ ? rep_->key : none;
}
const std::vector<Extension>& Certificate::Extensions() const {
  static const std::vector<Extension> none;
  return rep_ ? rep_->extensions : none;
}

int Certificate::Version() const { return rep_ ? rep_->version : 0; }
const std::string& Certificate::SignatureAlgorithm() const {
  static const std::string none;
  return rep_ ? rep_->signature_algorithm : none;
}

X509* Certificate::get() const {
  if (!rep_) return nullptr;
  std::call_once(rep_->x509_once, [rep = rep_.get()] {
    const unsigned char* p = rep->raw.data();
    rep->x509 = d2i_X509(nullptr, &p, static_cast<long>(rep->raw.size()));
    if (rep->x509 == nullptr) ERR_clear_error();
  });
  return rep_->x509;
}

errs::Result<Certificate> Certificate::FromDER(ByteView der) {
  auto parts = der::SplitCertificate(der);
  if (!parts) return errs::Unexpected(errs::New("x509: malformed certificate"));
  auto rep = std::make_shared<Rep>();
  rep->raw.assign(der.begin(), der.end());
  rep->tbs.assign(parts->tbs.begin(), parts->tbs.end());
  rep->signature.assign(parts->signature.begin(), parts->signature.end());
  rep->extensions = std::move(parts->extensions);
  rep->version = parts->version;
  rep->signature_algorithm = std::move(parts->signature_algorithm);
  auto spki = std::make_shared<const Bytes>(parts->spki.begin(), parts->spki.end());
  EVP_PKEY* pk = legacy::ECPublicKeyFromSPKI(*spki);
  if (pk == nullptr) {
    // Other kinds go through OpenSSL's general decoder; a key it cannot read leaves the
    // certificate without a public key, which every signature check refuses.
    const unsigned char* p = spki->data();
    pk = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki->size()));
    if (pk == nullptr) ERR_clear_error();
  }
  if (pk != nullptr) rep->key = PublicKey(Own(pk), std::move(spki));
  Certificate c;
  c.rep_ = std::move(rep);
  return c;
}

errs::Result<std::vector<Certificate>> CertsFromDER(std::span<const Bytes> der) {
  std::vector<Certificate> out;
  out.reserve(der.size());
  for (size_t i = 0; i < der.size(); i++) {
    auto c = Certificate::FromDER(der[i]);
    if (!c) {
      ERR_clear_error();
      return errs::Unexpected(kErrParse.Newf("unable to parse certificate at index {}", i));
    }
    out.push_back(std::move(*c));
  }
  return out;
}

errs::Result<std::vector<Certificate>> CertsFromPEM(std::string_view pem) {
  std::vector<Bytes> der;
  std::string_view rest = pem;
  while (auto block = DecodePEM(rest, &rest)) {
    if (block->label == "CERTIFICATE") der.push_back(std::move(block->der));
  }
  return CertsFromDER(der);
}

errs::Error WriteCertPEM(std::string& out, std::span<const Certificate> certs) {
  if (certs.empty()) return errs::New("no certs to encode");
  for (const Certificate& c : certs) EncodePEM(out, "CERTIFICATE", c.Raw());
  return errs::Error();
}

// ---- signatures -----------------------------------------------------------------------------

errs::Result<Bytes> SignWithoutHashing(const PrivateKey& key, ByteView digest) {
  PublicKey pub = key.Public();
  if (!pub.IsECDSA() && !pub.IsRSA()) return errs::Unexpected(kErrUnsupportedKey.New(key.TypeName()));
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) {
    return errs::Unexpected(kErrSign.New(OpenSSLErrorText("sign init failed")));
  }
  Bytes input;
  if (pub.IsECDSA()) {
    input = NormalizeECDSADigest(digest);
  } else {
    input.assign(digest.begin(), digest.end());
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_MAX) <= 0) {
      return errs::Unexpected(errs::New(OpenSSLErrorText("crypto/rsa: unable to set up PSS")));
    }
  }
  size_t n = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &n, input.data(), input.size()) <= 0) {
    auto text = OpenSSLErrorText("signing failed");
    if (pub.IsECDSA()) return errs::Unexpected(kErrSign.New(text));
    return errs::Unexpected(errs::New(text));
  }
  Bytes sig(n);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, input.data(), input.size()) <= 0) {
    auto text = OpenSSLErrorText("signing failed");
    if (pub.IsECDSA()) return errs::Unexpected(kErrSign.New(text));
    return errs::Unexpected(errs::New(text));
  }
  sig.resize(n);
  return sig;
}

errs::Result<Bytes> HashAndSign(const PrivateKey& key, ByteView data) {
  auto digest = SHA256(data);
  auto sig = SignWithoutHashing(key, digest);
  if (!sig) return errs::Unexpected(kErrSign.Wrap(sig.error()));
  return sig;
}

errs::Error VerifySignatureWithoutHashing(const PublicKey& key, ByteView digest, ByteView signature) {
  if (!key.IsECDSA() && !key.IsRSA()) return kErrUnsupportedKey.New(key.TypeName());
  if (key.IsECDSA()) {
    Bytes normalized = NormalizeECDSADigest(digest);
    int fast = legacy::ECDSAVerify(key.get(), normalized, signature);
    if (fast == 1) return errs::Error();
    if (fast == 0) return InvalidSignature();
  }
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) {
    ERR_clear_error();
    return InvalidSignature();
  }
  Bytes normalized;
  ByteView input = digest;
  if (key.IsECDSA()) {
    normalized = NormalizeECDSADigest(digest);
    input = normalized;
  } else if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) <= 0 ||
             EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0 ||
             EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0 ||
             EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO) <= 0) {
    ERR_clear_error();
    return InvalidSignature();
  }
  int ok = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), input.data(), input.size());
  if (ok != 1) {
    ERR_clear_error();
    return InvalidSignature();
  }
  return errs::Error();
}

errs::Error HashAndVerifySignature(const PublicKey& key, ByteView data, ByteView signature) {
  auto digest = SHA256(data);
  return VerifySignatureWithoutHashing(key, digest, signature);
}

}  // namespace pkcrypto
