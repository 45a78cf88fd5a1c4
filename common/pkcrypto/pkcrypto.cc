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

#include "common/pkcrypto/pem.h"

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

// Reads one DER TLV header at data[pos]; returns the header length and sets *len to the
// content length. Only definite lengths are accepted (DER).
bool ReadTLV(ByteView data, size_t pos, uint8_t* tag, size_t* header, size_t* len) {
  if (pos + 2 > data.size()) return false;
  *tag = data[pos];
  uint8_t first = data[pos + 1];
  size_t h = 2;
  size_t l = 0;
  if (first < 0x80) {
    l = first;
  } else {
    size_t n = first & 0x7f;
    if (n == 0 || n > 4 || pos + 2 + n > data.size()) return false;
    for (size_t i = 0; i < n; i++) l = (l << 8) | data[pos + 2 + i];
    h += n;
  }
  if (pos + h + l > data.size()) return false;
  *header = h;
  *len = l;
  return true;
}

// The raw tbsCertificate of a DER certificate: the first element of the outer SEQUENCE.
bool ExtractTBS(ByteView der, Bytes* tbs) {
  uint8_t tag;
  size_t h, l;
  if (!ReadTLV(der, 0, &tag, &h, &l) || tag != 0x30) return false;
  size_t th, tl;
  if (!ReadTLV(der, h, &tag, &th, &tl) || tag != 0x30) return false;
  tbs->assign(der.begin() + static_cast<ptrdiff_t>(h), der.begin() + static_cast<ptrdiff_t>(h + th + tl));
  return true;
}

std::string ObjText(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof(buf), obj, 1);
  if (n <= 0) return std::string();
  if (static_cast<size_t>(n) < sizeof(buf)) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  OBJ_obj2txt(big.data(), n + 1, obj, 1);
  big.resize(static_cast<size_t>(n));
  return big;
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
  X509* x509 = nullptr;
  Bytes raw;
  Bytes tbs;
  Bytes signature;
  PublicKey key;
  std::vector<Extension> extensions;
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
X509* Certificate::get() const { return rep_ ? rep_->x509 : nullptr; }

errs::Result<Certificate> Certificate::FromDER(ByteView der) {
  auto fail = [] { return errs::Unexpected(errs::New(OpenSSLErrorText("malformed certificate"))); };
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return fail();
  auto rep = std::make_shared<Rep>();
  rep->x509 = x;
  if (p != der.data() + der.size()) {
    return errs::Unexpected(errs::New("x509: trailing data"));
  }
  rep->raw.assign(der.begin(), der.end());
  if (!ExtractTBS(der, &rep->tbs)) return errs::Unexpected(errs::New("x509: malformed tbs certificate"));
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x);
  if (sig != nullptr) {
    const unsigned char* d = ASN1_STRING_get0_data(sig);
    rep->signature.assign(d, d + ASN1_STRING_length(sig));
  }
  if (EVP_PKEY* pk = X509_get0_pubkey(x); pk != nullptr) {
    EVP_PKEY_up_ref(pk);
    rep->key = PublicKey(Own(pk));
  } else {
    ERR_clear_error();
  }
  int n = X509_get_ext_count(x);
  rep->extensions.reserve(static_cast<size_t>(n > 0 ? n : 0));
  for (int i = 0; i < n; i++) {
    X509_EXTENSION* ext = X509_get_ext(x, i);
    Extension e;
    e.id = ObjText(X509_EXTENSION_get_object(ext));
    e.critical = X509_EXTENSION_get_critical(ext) > 0;
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
    const unsigned char* d = ASN1_STRING_get0_data(v);
    e.value.assign(d, d + ASN1_STRING_length(v));
    rep->extensions.push_back(std::move(e));
  }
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
