/*
 * Exercises node ID derivation from certificate chains, the checks on a peer's chain, and the
 * saving, loading and backing up of identities through Config. Chains and keys are generated
 * afresh by testutil, and files go into a temporary directory owned by the test. The calls return
 * either a value or an error, while Save, SaveBackup and WriteCertPEM return a bare error, so
 * ASSERT_FALSE on those means success. Failures are mostly checked twice, by error class and by
 * text, which pins the wrapping order of the messages. Some tests also set process-wide state: the
 * umask and the clock used for backup names.
 */
#include "common/identity/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testutil/certs.h"
#include "testutil/tempdir.h"

namespace identity {
namespace {

using testutil::TempDir;

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The mask keeps the permission, set-id and sticky bits and drops the file type, so results
// compare directly with octal modes.
mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Recomputes the ID by hand from the CA's public key in PKIX form and compares it with what the
// PEM chain yields.
TEST(NodeID, IsDoubleSHA256OfCAKeyWithVersionByte) {
  testutil::Chain chain = testutil::NewChain();
  auto id = NodeIDFromPEM(chain.ChainPEM());
  ASSERT_TRUE(id) << id.error().Text();
  auto spki = chain.ca.Public().MarshalPKIX();
  ASSERT_TRUE(spki);
  auto first = pkcrypto::SHA256(*spki);
  auto want = pkcrypto::SHA256(first);
  // Only 31 of the 32 digest bytes are compared, because the last byte of the ID carries the
  // version, 0 here, in place of the digest's own byte.
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + 31, id->Array().begin()));
  EXPECT_EQ((*id)[31], 0);

  // The leaf does not enter it.
  testutil::Chain other_leaf = testutil::NewLeaf(chain);
  // The default ID stands in for a failure, so an error here shows up as a mismatch.
  EXPECT_EQ(NodeIDFromPEM(other_leaf.ChainPEM()).value_or(quarn::NodeID()), *id);

  auto one = NodeIDFromPEM(testutil::NewChain().ChainPEM().substr(0, chain.ChainPEM().find("-----END") + 26));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Text(), "identity: no CA in identity certificate");
  // The PEM framing and base64 are well formed, but the three decoded bytes are no certificate.
  // That must give a different message from a chain that merely lacks its CA.
  auto damaged = NodeIDFromPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Text(), "identity: invalid identity certificate");
}

TEST(PeerIdentityFromChain, Failures) {
  testutil::Chain chain = testutil::NewChain();
  auto ok = PeerIdentityFromChain(chain.Certs());
  ASSERT_TRUE(ok) << ok.error().Text();
  // The chain is ordered leaf first, then CA. The ID comes from the CA, and RestChain holds only
  // what follows these two, hence nothing here.
  EXPECT_EQ(ok->ID, NodeIDFromCert(chain.ca).value());
  EXPECT_TRUE(ok->RestChain.empty());

  // A leaf alone is reported under the chain length class, which callers can tell apart from a
  // failed signature.
  std::vector<pkcrypto::Certificate> single{chain.leaf};
  auto short_chain = PeerIdentityFromChain(single);
  ASSERT_FALSE(short_chain);
  EXPECT_TRUE(kErrChainLength.Has(short_chain.error()));
  EXPECT_EQ(short_chain.error().Text(), "cert chain length: identity chain does not contain a CA certificate");

  testutil::Chain stranger = testutil::NewChain();
  // Both certificates are valid by themselves, but this CA did not issue the leaf, so the link
  // between them must fail.
  std::vector<pkcrypto::Certificate> mixed{chain.leaf, stranger.ca};
  auto bad = PeerIdentityFromChain(mixed);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(kErrIdentity.Has(bad.error()));
  EXPECT_TRUE(bad.error().Text().starts_with("identity: certificate chain invalid: ")) << bad.error().Text();

  // A "CA" that may not sign certificates.
  std::vector<pkcrypto::Certificate> leaf_as_ca{testutil::NewLeaf(chain).leaf, chain.leaf};
  auto not_ca = PeerIdentityFromChain(leaf_as_ca);
  ASSERT_FALSE(not_ca);
  EXPECT_TRUE(not_ca.error().Text().find("cannot sign") != std::string::npos) << not_ca.error().Text();

  // The leaf's declared algorithm is used: a SHA-384 signature checks here.
  testutil::Chain sha384 = testutil::NewChain();
  testutil::CertOptions leaf384;
  leaf384.digest = EVP_sha384();
  // Reissues the leaf with the same keys and the same CA, so the digest used for its signature is
  // what changes.
  sha384.leaf = testutil::MakeCert(sha384.leaf_key, sha384.ca_key, &sha384.ca, leaf384);
  // This is the object identifier of ECDSA with SHA-384. Checking it first proves that the
  // certificate really declares the algorithm the test is about.
  EXPECT_EQ(sha384.leaf.SignatureAlgorithm(), "1.2.840.10045.4.3.3");
  EXPECT_EQ(sha384.leaf.Version(), 3);
  EXPECT_TRUE(PeerIdentityFromChain(sha384.Certs())) << "declared algorithm";
  testutil::Chain wrong384 = sha384;
  // Names the same issuer and digest but signs with an unrelated key. Without this case, a
  // verifier that skipped SHA-384 signatures would pass too.
  wrong384.leaf = testutil::MakeCert(sha384.leaf_key, testutil::NewKey(), &sha384.ca, leaf384);
  EXPECT_FALSE(PeerIdentityFromChain(wrong384.Certs()));

  // A version extension naming an unknown version.
  testutil::ChainOptions opts;
  opts.ca_extensions = {testutil::IDVersionExtension({3})};
  auto unknown = PeerIdentityFromChain(testutil::NewChain(opts).Certs());
  ASSERT_FALSE(unknown);
  // The error answers to both classes: wrapping it as an identity error must not hide the version
  // error inside.
  EXPECT_TRUE(quarn::kErrNodeIDVersion.Has(unknown.error()));
  EXPECT_TRUE(kErrIdentity.Has(unknown.error()));
}

// Whether the CA may sign the leaf: its basic constraints must be present on a version 3
// certificate and say CA, and a key usage, when present, must allow certificate signing.
TEST(PeerIdentityFromChain, CAMustBeAllowedToSign) {
  // The two strings set the CA's extensions, where "none" leaves the extension out. The name only
  // labels a failing row.
  struct Case {
    const char* name;
    std::string basic_constraints, key_usage;
    bool ok;
  };
  const Case cases[] = {
      {"standard CA", "", "", true},
      {"with a path length", "critical,CA:TRUE,pathlen:0", "", true},
      {"not critical", "CA:TRUE", "", true},
      {"without key usage", "", "none", true},
      {"says it is no CA", "critical,CA:FALSE", "critical,keyCertSign", false},
      {"without basic constraints", "none", "critical,keyCertSign", false},
      {"key usage without certificate signing", "", "critical,digitalSignature,cRLSign", false},
  };
  // Each row makes a new CA and a leaf properly signed by it, so a rejection comes from the CA's
  // extensions and not from a bad signature.
  for (const Case& c : cases) {
    testutil::CertOptions ca_opts;
    ca_opts.is_ca = true;
    ca_opts.basic_constraints = c.basic_constraints;
    ca_opts.key_usage = c.key_usage;
    pkcrypto::PrivateKey ca_key = testutil::NewKey();
    // With no issuer and its own key as signer, the CA is self-signed.
    pkcrypto::Certificate ca = testutil::MakeCert(ca_key, ca_key, nullptr, ca_opts);
    pkcrypto::PrivateKey leaf_key = testutil::NewKey();
    pkcrypto::Certificate leaf = testutil::MakeCert(leaf_key, ca_key, &ca, testutil::CertOptions{});
    auto got = PeerIdentityFromChain(std::vector<pkcrypto::Certificate>{leaf, ca});
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "accepted" : got.error().Text());
    if (!got) {
      EXPECT_TRUE(kErrIdentity.Has(got.error())) << c.name;
      // The reason is checked as well as the class, so a row cannot pass by being rejected for
      // something else.
      EXPECT_NE(got.error().Text().find("parent certificate cannot sign this kind of certificate"), std::string::npos)
          << c.name << ": " << got.error().Text();
    }
  }
}

// The steps build on each other: one Config is loaded again and again while its files are added or
// replaced, so their order matters.
TEST(Config, LoadFailures) {
  TempDir dir;
  testutil::Chain chain = testutil::NewChain();
  Config cfg{dir.Path("identity.cert"), dir.Path("identity.key")};

  auto missing = cfg.Load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kErrFileNotFound.Has(missing.error()));

  WriteText(cfg.CertPath, chain.ChainPEM());
  auto no_key = cfg.Load();
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(kErrFileNotFound.Has(no_key.error()));
  // The message names the key path, which shows that the certificate file was found and the key
  // was the missing one.
  EXPECT_TRUE(no_key.error().Text().starts_with("file or directory not found: open " + cfg.KeyPath));

  // A key of another certificate still loads.
  WriteText(cfg.KeyPath, testutil::NewChain().KeyPEM());
  auto mismatched = cfg.Load();
  ASSERT_TRUE(mismatched) << mismatched.error().Text();
  // The ID depends on the CA in the chain file alone, so a foreign key leaves it unchanged.
  EXPECT_EQ(mismatched->ID, NodeIDFromCert(chain.ca).value());

  std::string leaf_only;
  // Writes a one-element chain. The key file from the step before stays in place, so the short
  // chain is the only thing left to fail on.
  ASSERT_FALSE(pkcrypto::WriteCertPEM(leaf_only, std::span<const pkcrypto::Certificate>(&chain.leaf, 1)));
  WriteText(cfg.CertPath, leaf_only);
  auto short_chain = cfg.Load();
  ASSERT_FALSE(short_chain);
  EXPECT_TRUE(kErrChainLength.Has(short_chain.error()));
  EXPECT_EQ(short_chain.error().Text(), "failed to load identity \"" + cfg.CertPath + "\", \"" + cfg.KeyPath +
                                            "\": cert chain length: identity chain does not contain a CA certificate");

  // The peer form reads just the certificate, so its message quotes one path where the full form
  // above quotes two.
  auto peer = cfg.PeerConfig().Load();
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().Text(), "failed to load identity \"" + cfg.CertPath +
                                     "\": cert chain length: identity chain does not contain a CA certificate");
}

// The umask is fixed first because it takes part in the modes of new files. 022 clears only the
// write bits of group and others, and none of the expected modes has those.
TEST(Config, SaveAndLoadBack) {
  ::umask(022);
  TempDir dir;
  testutil::Chain chain = testutil::NewChain();
  auto ident = FullIdentityFromPEM(chain.ChainPEM(), chain.KeyPEM());
  ASSERT_TRUE(ident) << ident.error().Text();
  // Neither directory exists yet, so Save has to create both, and the one for keys is closed to
  // group and others.
  Config cfg{dir.Path("certs/identity.cert"), dir.Path("keys/identity.key")};
  ASSERT_FALSE(cfg.Save(*ident));
  EXPECT_EQ(Mode(dir.Path("certs")), 0744u);
  EXPECT_EQ(Mode(dir.Path("keys")), 0700u);
  EXPECT_EQ(Mode(cfg.CertPath), 0644u);
  EXPECT_EQ(Mode(cfg.KeyPath), 0600u);
  auto back = cfg.Load();
  ASSERT_TRUE(back) << back.error().Text();
  // ID, raw chain and key are compared separately, since a matching ID alone would only show that
  // the CA survived.
  EXPECT_EQ(back->ID, ident->ID);
  EXPECT_EQ(back->RawChain(), ident->RawChain());
  EXPECT_TRUE(back->Key.Public().Equal(chain.leaf_key.Public()));
  EXPECT_EQ(back->Version().value().Number, 0);

  // An older key file with a loose mode is replaced by a 0600 one, never rewritten in place.
  std::string loose = dir.Path("loose/identity.key");
  std::filesystem::create_directories(dir.Path("loose"));
  WriteText(loose, "old");
  ::chmod(loose.c_str(), 0644);
  // An empty certificate path means that only the key is written.
  Config only_key{"", loose};
  ASSERT_FALSE(only_key.Save(*ident));
  EXPECT_EQ(Mode(loose), 0600u);
  EXPECT_EQ(ReadText(loose), chain.KeyPEM());
  // Walks the whole directory: the replaced key must be its sole entry once Save returns.
  for (const auto& e : std::filesystem::directory_iterator(dir.Path("loose"))) {
    EXPECT_EQ(e.path().filename(), "identity.key") << "no temporary file is left behind";
  }

  // Only the chain with an empty key path.
  Config only_cert{dir.Path("c2/identity.cert"), ""};
  ASSERT_FALSE(only_cert.Save(*ident));
  EXPECT_TRUE(std::filesystem::exists(only_cert.CertPath));
  EXPECT_EQ(Mode(dir.Path("c2")), 0744u);
  // With both paths empty there is nothing to write, and Save reports an error instead of quietly
  // succeeding.
  EXPECT_FALSE(Config({"", ""}).Save(*ident));
}

TEST(Config, Backups) {
  // The number goes before the last extension of the file name.
  EXPECT_EQ(BackupPath("/x/identity.cert", 123), "/x/identity.123.cert");
  // The dot in the directory name does not count as an extension, so the number is appended at the
  // end.
  EXPECT_EQ(BackupPath("/x.d/ca", 123), "/x.d/ca.123");
  EXPECT_EQ(BackupPath("ca.key", 5), "ca.5.key");
  EXPECT_EQ(BackupPath("a.b.c", 5), "a.b.5.c");

  TempDir dir;
  // A fixed clock makes the backup's name predictable. The replacement is process-wide, so the
  // real clock in seconds is put back at the end.
  SetClockForTesting([] { return 123; });
  testutil::Chain chain = testutil::NewChain();
  auto ident = FullIdentityFromPEM(chain.ChainPEM(), chain.KeyPEM()).value();
  Config cfg{dir.Path("identity.cert"), ""};
  ASSERT_FALSE(cfg.SaveBackup(ident));
  EXPECT_TRUE(std::filesystem::exists(dir.Path("identity.123.cert")));
  // A backup must not create or touch the file at the configured path itself.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("identity.cert")));
  ASSERT_FALSE(cfg.PeerConfig().SaveBackup(ident.PeerIdentity()));
  SetClockForTesting([] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  });
}

// Mode 0555 takes the write bit from the directory's owner, and Save must explain this in its
// error.
TEST(Config, UnwritableDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir.Path("ro"));
  ::chmod(dir.Path("ro").c_str(), 0555);
  testutil::Chain chain = testutil::NewChain();
  auto ident = FullIdentityFromPEM(chain.ChainPEM(), chain.KeyPEM()).value();
  errs::Error err = Config{dir.Path("ro/identity.cert"), ""}.Save(ident);
  ASSERT_TRUE(err);
  // The path appears twice, once from the outer message and once from the directory check it
  // wraps. The trailing newline belongs to the text.
  EXPECT_EQ(err.Text(), "unable to write certificate to \"" + dir.Path("ro/identity.cert") + "\": " +
                           dir.Path("ro/identity.cert") +
                           " is not a writeable directory: write permission bit is not set on this file for user\n");
  ::chmod(dir.Path("ro").c_str(), 0755);
}

}  // namespace
}  // namespace identity
