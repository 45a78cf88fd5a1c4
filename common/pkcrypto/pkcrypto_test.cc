#include "common/pkcrypto/pkcrypto.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "common/pkcrypto/pem.h"
#include "testutil/certs.h"

namespace pkcrypto {
namespace {

std::string CertPEM(const Certificate& c) {
  std::string out;
  EXPECT_FALSE(WriteCertPEM(out, std::span<const Certificate>(&c, 1)));
  return out;
}

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free); }

TEST(CertsFromPEM, SkipsOtherBlocksAndText) {
  testutil::Chain chain = testutil::NewChain();
  std::string pem = "leading text\n" + CertPEM(chain.leaf) + "between\n" + chain.KeyPEM() + CertPEM(chain.ca) + "trailing";
  auto certs = CertsFromPEM(pem);
  ASSERT_TRUE(certs) << certs.error().Text();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].Raw(), chain.leaf.Raw());
  EXPECT_EQ((*certs)[1].Raw(), chain.ca.Raw());

  auto none = CertsFromPEM("no blocks here");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(CertsFromPEM, DamagedCertificateNamesItsIndex) {
  testutil::Chain chain = testutil::NewChain();
  Bytes damaged = chain.ca.Raw();
  damaged.resize(damaged.size() / 2);
  std::string pem = CertPEM(chain.leaf) + CertPEM(chain.ca);
  EncodePEM(pem, "CERTIFICATE", damaged);
  auto certs = CertsFromPEM(pem);
  ASSERT_FALSE(certs);
  EXPECT_TRUE(kErrParse.Has(certs.error()));
  EXPECT_EQ(certs.error().Text(), "unable to parse: unable to parse certificate at index 2");

  // Trailing bytes after the certificate are damage too.
  Bytes trailing = chain.ca.Raw();
  trailing.push_back(0);
  std::vector<Bytes> der{trailing};
  EXPECT_FALSE(CertsFromDER(der));
}

TEST(Certificate, ExposesRawPieces) {
  testutil::ChainOptions opts;
  opts.leaf_extensions = {testutil::IDVersionExtension({7, 8})};
  testutil::Chain chain = testutil::NewChain(opts);
  const auto& exts = chain.leaf.Extensions();
  auto it = std::find_if(exts.begin(), exts.end(), [](const Extension& e) { return e.id == testutil::kIDVersionOID; });
  ASSERT_NE(it, exts.end());
  EXPECT_EQ(it->value, (Bytes{7, 8}));
  EXPECT_FALSE(it->critical);
  // The issuer's signature checks over the raw to-be-signed bytes.
  EXPECT_FALSE(HashAndVerifySignature(chain.ca.Public(), chain.leaf.RawTBS(), chain.leaf.Signature()));
  EXPECT_TRUE(chain.leaf.Public().Equal(chain.leaf_key.Public()));
}

TEST(WriteCertPEM, EmptyListFails) {
  std::string out;
  errs::Error err = WriteCertPEM(out, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "no certs to encode");
}

TEST(PrivateKeyFromPEM, LabelsAndFailures) {
  PrivateKey key = testutil::NewKey();
  std::string pem;
  ASSERT_FALSE(WritePrivateKeyPEM(pem, key));
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  auto back = PrivateKeyFromPEM(pem);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->Public().Equal(key.Public()));

  // RFC 5915 form.
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    std::string ec(data, static_cast<size_t>(n));
    ASSERT_TRUE(ec.starts_with("-----BEGIN EC PRIVATE KEY-----"));
    auto k = PrivateKeyFromPEM(ec);
    ASSERT_TRUE(k) << k.error().Text();
    EXPECT_TRUE(k->Public().Equal(key.Public()));
  }

  auto none = PrivateKeyFromPEM("nothing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "unable to parse: could not parse PEM encoding");

  // Only the first block is looked at.
  testutil::Chain chain = testutil::NewChain();
  auto cert_first = PrivateKeyFromPEM(CertPEM(chain.leaf) + pem);
  ASSERT_FALSE(cert_first);
  EXPECT_TRUE(kErrParse.Has(cert_first.error()));
  EXPECT_EQ(cert_first.error().Text(), "unable to parse: can not parse private key from PEM block labeled \"CERTIFICATE\"");

  std::string broken;
  EncodePEM(broken, "PRIVATE KEY", Bytes{1, 2, 3});
  auto bad = PrivateKeyFromPEM(broken);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(kErrParse.Has(bad.error()));
}

TEST(Signatures, ECDSAEmptyDigestIsOneZeroByte) {
  PrivateKey key = testutil::NewKey();
  auto sig = SignWithoutHashing(key, {});
  ASSERT_TRUE(sig) << sig.error().Text();
  Bytes zero{0};
  EXPECT_FALSE(VerifySignatureWithoutHashing(key.Public(), zero, *sig));
  auto sig0 = SignWithoutHashing(key, zero);
  ASSERT_TRUE(sig0);
  EXPECT_FALSE(VerifySignatureWithoutHashing(key.Public(), {}, *sig0));

  auto data = AsBytes("hello");
  auto hs = HashAndSign(key, data);
  ASSERT_TRUE(hs);
  EXPECT_FALSE(HashAndVerifySignature(key.Public(), data, *hs));
  errs::Error err = HashAndVerifySignature(key.Public(), AsBytes("hellO"), *hs);
  ASSERT_TRUE(err);
  EXPECT_TRUE(kErrVerifySignature.Has(err));
  EXPECT_EQ(err.Text(), "signature verification: signature is not valid");
  // Not DER at all.
  EXPECT_TRUE(kErrVerifySignature.Has(HashAndVerifySignature(key.Public(), data, AsBytes("junk"))));
}

TEST(Signatures, RSAUsesPSS) {
  auto rsa = Own(EVP_RSA_gen(2048));
  ASSERT_TRUE(rsa);
  PrivateKey key(rsa);
  auto data = AsBytes("payload");
  auto sig = HashAndSign(key, data);
  ASSERT_TRUE(sig) << sig.error().Text();
  EXPECT_FALSE(HashAndVerifySignature(key.Public(), data, *sig));

  // A PKCS#1 v1.5 signature over the same digest does not check.
  auto digest = SHA256(data);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(rsa.get(), nullptr), EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 1);
  size_t n = 0;
  ASSERT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()), 1);
  Bytes v15(n);
  ASSERT_EQ(EVP_PKEY_sign(ctx.get(), v15.data(), &n, digest.data(), digest.size()), 1);
  errs::Error err = VerifySignatureWithoutHashing(key.Public(), digest, v15);
  EXPECT_EQ(err.Text(), "signature verification: signature is not valid");
}

TEST(Signatures, UnsupportedKeyKind) {
  auto ed = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(ed);
  std::string pem;
  ASSERT_FALSE(WritePrivateKeyPEM(pem, PrivateKey(ed)));
  auto key = PrivateKeyFromPEM(pem);
  ASSERT_TRUE(key) << key.error().Text();

  auto sig = SignWithoutHashing(*key, AsBytes("x"));
  ASSERT_FALSE(sig);
  EXPECT_TRUE(kErrUnsupportedKey.Has(sig.error()));
  EXPECT_EQ(sig.error().Text(), "unsupported key type: ED25519");

  auto hs = HashAndSign(*key, AsBytes("x"));
  ASSERT_FALSE(hs);
  EXPECT_TRUE(kErrSign.Has(hs.error()));
  EXPECT_TRUE(kErrUnsupportedKey.Has(hs.error()));
  EXPECT_EQ(hs.error().Text(), "unable to generate signature: unsupported key type: ED25519");

  EXPECT_TRUE(kErrUnsupportedKey.Has(VerifySignatureWithoutHashing(key->Public(), AsBytes("x"), AsBytes("y"))));
  EXPECT_TRUE(kErrUnsupportedKey.Has(VerifySignatureWithoutHashing(PublicKey(), AsBytes("x"), AsBytes("y"))));
}

TEST(PEM, RoundTripAndMalformedBlocksSkipped) {
  Bytes der;
  for (int i = 0; i < 200; i++) der.push_back(static_cast<uint8_t>(i * 7));
  for (size_t len : {0, 1, 2, 3, 47, 48, 49, 200}) {
    std::string pem;
    EncodePEM(pem, "THING", ByteView(der.data(), len));
    std::string_view rest;
    auto block = DecodePEM(pem, &rest);
    ASSERT_TRUE(block) << len;
    EXPECT_EQ(block->label, "THING");
    EXPECT_EQ(block->der, Bytes(der.begin(), der.begin() + static_cast<ptrdiff_t>(len)));
    EXPECT_TRUE(rest.empty());
  }
  std::string good;
  EncodePEM(good, "B", der);
  std::string text = "-----BEGIN A-----\n!!!!\n-----END A-----\n" + good;
  auto block = DecodePEM(text, nullptr);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->label, "B");
  // Unterminated block.
  EXPECT_FALSE(DecodePEM("-----BEGIN A-----\nAAAA\n", nullptr));
}

}  // namespace
}  // namespace pkcrypto

#include <openssl/x509v3.h>

#include "common/pkcrypto/der.h"

namespace pkcrypto {
namespace {

TEST(DER, CertificatePiecesMatchOpenSSL) {
  testutil::ChainOptions opts;
  opts.leaf_extensions = {testutil::IDVersionExtension({1}), Extension{"2.999.1.2", true, Bytes(300, 7)},
                          Extension{"1.2.3.4.5.6.7.8.9.4294967296", false, {}}};
  testutil::Chain chain = testutil::NewChain(opts);
  const Certificate& leaf = chain.leaf;
  X509* x = leaf.get();
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(leaf.Extensions().size(), static_cast<size_t>(X509_get_ext_count(x)));
  for (int i = 0; i < X509_get_ext_count(x); i++) {
    X509_EXTENSION* ext = X509_get_ext(x, i);
    char buf[128];
    OBJ_obj2txt(buf, sizeof buf, X509_EXTENSION_get_object(ext), 1);
    EXPECT_EQ(leaf.Extensions()[static_cast<size_t>(i)].id, buf);
    EXPECT_EQ(leaf.Extensions()[static_cast<size_t>(i)].critical, X509_EXTENSION_get_critical(ext) > 0);
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
    EXPECT_EQ(leaf.Extensions()[static_cast<size_t>(i)].value,
              Bytes(ASN1_STRING_get0_data(v), ASN1_STRING_get0_data(v) + ASN1_STRING_length(v)));
  }
  unsigned char* tbs = nullptr;
  int n = i2d_re_X509_tbs(x, &tbs);
  EXPECT_EQ(leaf.RawTBS(), Bytes(tbs, tbs + n));
  OPENSSL_free(tbs);
  // The public key read directly is the one OpenSSL reads.
  EXPECT_EQ(EVP_PKEY_eq(leaf.Public().get(), X509_get0_pubkey(x)), 1);
  EXPECT_EQ(leaf.Public().MarshalPKIX().value(), chain.leaf_key.Public().MarshalPKIX().value());
}

TEST(DER, DamagedCertificatesNeverCrash) {
  testutil::Chain chain = testutil::NewChain();
  const Bytes& der = chain.leaf.Raw();
  for (size_t len = 0; len < der.size(); len++) {
    EXPECT_FALSE(Certificate::FromDER(ByteView(der.data(), len))) << len;
  }
  for (size_t i = 0; i < der.size(); i++) {
    for (uint8_t flip : {0x01, 0x80, 0xff}) {
      Bytes copy = der;
      copy[i] ^= flip;
      auto c = Certificate::FromDER(copy);  // may or may not parse; must not crash
      if (c) (void)HashAndVerifySignature(chain.ca.Public(), c->RawTBS(), c->Signature());
    }
  }
  EXPECT_EQ(der::OIDText(Bytes{0x2a, 0x86, 0x48}).value_or(""), "1.2.840");
  EXPECT_EQ(der::OIDText(Bytes{0x2a, 0x86}), std::nullopt);
  EXPECT_EQ(der::OIDText(Bytes{0x88, 0x37, 0x01, 0x01}).value_or(""), "2.999.1.1");
  EXPECT_EQ(der::OIDText(Bytes{0x80, 0x01}), std::nullopt);
}

}  // namespace
}  // namespace pkcrypto
