/*
 * Runs the verification steps on generated certificate chains, first alone and then combined by
 * VerifyPeerFunc, and finishes with the hashing, PEM and certificate helpers. The steps are called
 * directly with empty raw input because they read only the parsed chains. As errs::Error is true
 * on failure, EXPECT_FALSE around a step means that the chain was accepted. Failures are checked
 * by error class and often by full text, so rewording a message breaks these tests.
 */
#include "common/peertls/peertls.h"

#include <gtest/gtest.h>

#include "testutil/certs.h"

namespace peertls {
namespace {

// Steps read the first entry of the outer list, so a single chain has to be wrapped in one.
ParsedChains One(std::vector<pkcrypto::Certificate> chain) { return ParsedChains{std::move(chain)}; }

TEST(VerifyPeerCertChains, Signatures) {
  testutil::Chain chain = testutil::NewChain();
  EXPECT_FALSE(VerifyPeerCertChains({}, One(chain.Certs())));
  // A lone certificate is its own signer, so a self-signed CA passes by itself.
  EXPECT_FALSE(VerifyPeerCertChains({}, One({chain.ca})));
  // With no certificates the loop has nothing to check and reports no error, both for an empty
  // chain and for an empty list of chains.
  EXPECT_FALSE(VerifyPeerCertChains({}, One({})));
  EXPECT_FALSE(VerifyPeerCertChains({}, {}));

  testutil::Root root = testutil::NewRoot();
  testutil::ChainOptions under_root;
  under_root.root = &root;
  EXPECT_FALSE(VerifyPeerCertChains({}, One(testutil::NewChain(under_root).Certs())));

  // A CA that is not self-signed, as the last certificate.
  testutil::ChainOptions foreign;
  foreign.ca_signer = testutil::NewKey();
  errs::Error err = VerifyPeerCertChains({}, One(testutil::NewChain(foreign).Certs()));
  ASSERT_TRUE(err);
  EXPECT_TRUE(kErrVerifyCertificateChain.Has(err));
  EXPECT_EQ(err.Text(), "certificate chain signature verification failed: signature verification: signature is not valid");

  // A leaf signed by another key than the CA's.
  testutil::Chain other = testutil::NewChain();
  // The foreign CA is self-signed and would pass alone; only the link from the leaf to it is
  // broken.
  EXPECT_TRUE(kErrVerifyCertificateChain.Has(VerifyPeerCertChains({}, One({chain.leaf, other.ca}))));

  // Certificates that declare SHA-384 fail: every check is over SHA-256.
  pkcrypto::PrivateKey key = testutil::NewKey();
  testutil::CertOptions opts;
  opts.is_ca = true;
  opts.digest = EVP_sha384();
  pkcrypto::Certificate sha384 = testutil::MakeCert(key, key, nullptr, opts);
  EXPECT_TRUE(kErrVerifyCertificateChain.Has(VerifyPeerCertChains({}, One({sha384}))));
}

TEST(VerifyCAWhitelist, Steps) {
  // What is tested here is the std::function itself: false means empty, not that a chain was
  // accepted.
  EXPECT_FALSE(VerifyCAWhitelist(std::nullopt)) << "no list, no step";

  testutil::Root first = testutil::NewRoot();
  testutil::Root second = testutil::NewRoot();
  testutil::ChainOptions opts;
  opts.root = &second;
  testutil::Chain signed_by_second = testutil::NewChain(opts);
  // The matching root comes second, so the step has to go on after the first entry fails.
  auto step = VerifyCAWhitelist(std::vector<pkcrypto::Certificate>{first.cert, second.cert});
  ASSERT_TRUE(step);
  EXPECT_FALSE(step({}, One(signed_by_second.Certs())));

  // This chain is made without a root, so neither listed key signed its CA.
  errs::Error stranger = step({}, One(testutil::NewChain().Certs()));
  ASSERT_TRUE(stranger);
  EXPECT_TRUE(kErrVerifyCAWhitelist.Has(stranger));
  EXPECT_EQ(stranger.Text(), "not signed by any CA in the whitelist: CA cert");

  // The CA is looked up at index 1, so a chain of one certificate fails on its length before any
  // signature is tried.
  errs::Error single = step({}, One({signed_by_second.leaf}));
  ASSERT_TRUE(single);
  EXPECT_TRUE(kErrChainLength.Has(single));
  EXPECT_EQ(single.Text(), "cert chain length: identity chain does not contain a CA certificate");

  // Present but empty: every chain is refused.
  auto empty = VerifyCAWhitelist(std::vector<pkcrypto::Certificate>{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(kErrVerifyCAWhitelist.Has(empty({}, One(signed_by_second.Certs()))));
}

TEST(VerifyPeerFunc, ParsesRunsInOrderAndWraps) {
  testutil::Chain chain = testutil::NewChain();
  std::vector<std::string> ran;
  static const errs::Class kStep("step");
  // The nullptr between the steps has to be skipped without a call, and the third step must stay
  // unreached because the second one refuses.
  auto verify = VerifyPeerFunc({
      [&](std::span<const pkcrypto::Bytes> raw, const ParsedChains& parsed) {
        ran.push_back("first");
        EXPECT_EQ(raw.size(), 2u);
        EXPECT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0][0].Raw(), chain.leaf.Raw());
        return errs::Error();
      },
      nullptr,
      [&](std::span<const pkcrypto::Bytes>, const ParsedChains&) {
        ran.push_back("second");
        return kStep.New("refused");
      },
      [&](std::span<const pkcrypto::Bytes>, const ParsedChains&) {
        ran.push_back("third");
        return errs::Error();
      },
  });
  auto raw = chain.Raw();
  // The parsed argument is empty, yet the first step sees one chain: it was parsed from raw.
  errs::Error err = verify(raw, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  // Class names read from the outermost inwards. The non-temporary mark wraps all of them but adds
  // no text.
  EXPECT_EQ(err.Text(), "tls peer certificate verification: step: refused");
  EXPECT_TRUE(kErrVerifyPeerCert.Has(err));
  EXPECT_TRUE(kStep.Has(err));
  EXPECT_TRUE(IsNonTemporary(err));

  // The first certificate is valid and the second is junk, so the error has to name index 1.
  std::vector<pkcrypto::Bytes> junk{chain.leaf.Raw(), {1, 2, 3}};
  errs::Error parse = VerifyPeerFunc({})(junk, {});
  EXPECT_EQ(parse.Text(), "tls peer certificate verification: unable to parse: unable to parse certificate at index 1");
  EXPECT_TRUE(IsNonTemporary(parse));
  // With no steps, certificates that parse are enough.
  EXPECT_FALSE(VerifyPeerFunc({})(raw, {}));
  EXPECT_FALSE(IsNonTemporary(errs::New("x")));
}

TEST(Helpers, DoubleHashWriteChainAndTLSCert) {
  testutil::Chain chain = testutil::NewChain();
  auto hash = DoubleSHA256PublicKey(chain.ca.Public());
  ASSERT_TRUE(hash);
  auto spki = chain.ca.Public().MarshalPKIX().value();
  EXPECT_EQ(*hash, pkcrypto::SHA256(pkcrypto::SHA256(spki)));

  std::string pem;
  // The same string is used again below, so the later comparison also shows that this refused call
  // wrote nothing into it.
  EXPECT_EQ(WriteChain(pem, {}).Text(), "expected at least one certificate for writing");
  auto certs = chain.Certs();
  ASSERT_FALSE(WriteChain(pem, certs));
  EXPECT_EQ(pem, chain.ChainPEM());

  // No leaf is given, so it has to be parsed from the first raw certificate.
  auto cert = TLSCert(chain.Raw(), std::nullopt, chain.leaf_key);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->leaf.Raw(), chain.leaf.Raw());
  EXPECT_EQ(cert->chain.size(), 2u);
  // With neither a leaf nor a raw chain there is nothing to parse, and the call fails.
  EXPECT_FALSE(TLSCert({}, std::nullopt, chain.leaf_key));
}

}  // namespace
}  // namespace peertls
