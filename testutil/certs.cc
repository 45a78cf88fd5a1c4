/*
 * Builds X.509 certificates and whole chains for tests with OpenSSL. MakeCert does the real work:
 * it fills in, signs and encodes one certificate, then parses the encoding into the project's own
 * type. NewRoot, NewChain and NewLeaf call it with fresh keys, issuers before the certificates
 * they sign. Failures that are detected abort the process, so callers get no error to handle.
 */
#include "testutil/certs.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace testutil {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "testutil: %s: %s\n", what, pkcrypto::OpenSSLErrorText("failed").c_str());
  std::abort();
}

// Stores the value bytes unchanged as the extension's content, so tests can also supply malformed
// ones. The 1 passed to OBJ_txt2obj accepts dotted numbers only, not names.
void AddExtension(X509* x, const pkcrypto::Extension& e) {
  ASN1_OBJECT* obj = OBJ_txt2obj(e.id.c_str(), 1);
  if (obj == nullptr) Die("OBJ_txt2obj");
  ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(data, e.value.data(), static_cast<int>(e.value.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, e.critical ? 1 : 0, data);
  if (ext == nullptr || X509_add_ext(x, ext, -1) != 1) Die("X509_add_ext");
  // OpenSSL copied the extension into the certificate, and the object and data into the extension,
  // so all three are still owned here.
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(data);
  ASN1_OBJECT_free(obj);
}

}  // namespace

pkcrypto::PrivateKey NewKey() {
  auto key = pkcrypto::GeneratePrivateKey();
  if (!key) Die("GeneratePrivateKey");
  return *key;
}

// Extensions are added before signing because the signature covers them; anything changed
// afterwards would invalidate it.
pkcrypto::Certificate MakeCert(const pkcrypto::PrivateKey& subject, const pkcrypto::PrivateKey& issuer_key,
                               const pkcrypto::Certificate* issuer, const CertOptions& options) {
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), options.serial);
  // Starting an hour in the past tolerates small clock differences. The end is 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  // This points into the certificate, so the entry added below changes its subject directly.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1, 0);
  if (issuer != nullptr) {
    X509_set_issuer_name(x, X509_get_subject_name(issuer->get()));
  } else {
    // The certificate names itself as issuer whichever key signs it.
    X509_set_issuer_name(x, name);
  }
  X509_set_pubkey(x, subject.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer->get() : x, x, nullptr, nullptr, 0);
  auto add_conf = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) Die("X509V3_EXT_conf_nid");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  // An empty option selects the standard value, "none" omits the extension and any other text
  // replaces the standard.
  auto add_or_default = [&](int nid, const std::string& given, const char* standard) {
    if (given == "none") return;
    add_conf(nid, given.empty() ? standard : given.c_str());
  };
  if (options.is_ca) {
    add_or_default(NID_basic_constraints, options.basic_constraints, "critical,CA:TRUE");
    add_or_default(NID_key_usage, options.key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    add_or_default(NID_basic_constraints, options.basic_constraints, "critical,CA:FALSE");
    add_or_default(NID_key_usage, options.key_usage, "critical,digitalSignature,keyEncipherment");
    // Both usages let one leaf act as either end of a TLS connection.
    add_conf(NID_ext_key_usage, "serverAuth,clientAuth");
  }
  for (const auto& e : options.extensions) AddExtension(x, e);
  if (X509_sign(x, issuer_key.get(), options.digest != nullptr ? options.digest : EVP_sha256()) <= 0) {
    Die("X509_sign");
  }
  // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  X509_free(x);
  if (n <= 0) Die("i2d_X509");
  auto cert = pkcrypto::Certificate::FromDER(pkcrypto::ByteView(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  if (!cert) Die("Certificate::FromDER");
  return *cert;
}

pkcrypto::Extension IDVersionExtension(std::vector<uint8_t> value) {
  return pkcrypto::Extension{kIDVersionOID, false, std::move(value)};
}

std::vector<pkcrypto::Certificate> Chain::Certs() const {
  // Leaf first, then its issuer, the order in which TLS peers present a chain.
  std::vector<pkcrypto::Certificate> out{leaf, ca};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<pkcrypto::Bytes> Chain::Raw() const {
  std::vector<pkcrypto::Bytes> out;
  for (const auto& c : Certs()) out.push_back(c.Raw());
  return out;
}

std::string Root::PEM() const {
  std::string out;
  (void)pkcrypto::WriteCertPEM(out, std::span<const pkcrypto::Certificate>(&cert, 1));
  return out;
}

Root NewRoot() {
  Root r;
  r.key = NewKey();
  CertOptions opts;
  opts.is_ca = true;
  opts.common_name = "test root";
  r.cert = MakeCert(r.key, r.key, nullptr, opts);
  return r;
}

std::string Chain::ChainPEM() const {
  std::string out;
  std::vector<pkcrypto::Certificate> certs = Certs();
  (void)pkcrypto::WriteCertPEM(out, certs);
  return out;
}

std::string Chain::KeyPEM() const {
  std::string out;
  (void)pkcrypto::WritePrivateKeyPEM(out, leaf_key);
  return out;
}

Chain NewChain(const ChainOptions& options) {
  Chain c;
  c.ca_key = NewKey();
  CertOptions ca_opts;
  ca_opts.is_ca = true;
  ca_opts.common_name = "test CA";
  ca_opts.extensions = options.ca_extensions;
  if (options.root != nullptr) {
    // A given root takes precedence over ca_signer. The chain then reads leaf, CA, root.
    c.ca = MakeCert(c.ca_key, options.root->key, &options.root->cert, ca_opts);
    c.rest.push_back(options.root->cert);
  } else {
    // With ca_signer set, the CA still names itself as issuer although another key made the
    // signature, so it does not verify under its own key.
    c.ca = MakeCert(c.ca_key, options.ca_signer ? options.ca_signer : c.ca_key, nullptr, ca_opts);
  }
  c.leaf_key = NewKey();
  CertOptions leaf_opts;
  leaf_opts.extensions = options.leaf_extensions;
  leaf_opts.serial = 2;
  c.leaf = MakeCert(c.leaf_key, c.ca_key, &c.ca, leaf_opts);
  return c;
}

// Works on a copy, so the given chain keeps its leaf. CA and rest are shared by value, and both
// leaves verify under the same CA.
Chain NewLeaf(const Chain& ca, std::vector<pkcrypto::Extension> leaf_extensions) {
  Chain c = ca;
  c.leaf_key = NewKey();
  CertOptions leaf_opts;
  leaf_opts.extensions = std::move(leaf_extensions);
  // Differs from the 2 that NewChain gives its leaf under the same CA.
  leaf_opts.serial = 3;
  c.leaf = MakeCert(c.leaf_key, c.ca_key, &c.ca, leaf_opts);
  return c;
}

}  // namespace testutil
