/*
 * Runs real TLS handshakes over socket pairs to check which peer chains the options accept and
 * with what exact text the others are refused. The fixture holds a server identity, a temporary
 * revocation database and a base configuration with the allow-list off; a test changes a copy of
 * that configuration, builds options from it and hands them to Handshake, which reports what both
 * ends saw. Options built through the fixture share its database, so in the revocation tests the
 * order of handshakes matters: a stored timestamp decides how later chains fare. The last tests
 * need no handshake and check option construction and the extension map directly.
 */
#include "common/peertls/tlsopts/tlsopts.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/tls/socket.h"
#include "private/revocation/revocation.h"
#include "testutil/certs.h"
#include "testutil/tempdir.h"

namespace tlsopts {
namespace {

using testutil::TempDir;

identity::FullIdentity Ident(const testutil::Chain& chain) {
  auto ident = identity::FullIdentityFromPEM(chain.ChainPEM(), chain.KeyPEM());
  EXPECT_TRUE(ident) << ident.error().Text();
  return *ident;
}

// A client that presents `chain` (any chain, also one our own options would never build) and
// accepts any server.
std::shared_ptr<tls::Config> Presenting(const testutil::Chain* chain, uint16_t max_version = 0) {
  // With a null `chain` the certificate stays unset, so the client has nothing to present when the
  // server asks for one.
  tls::Settings s;
  if (chain != nullptr) s.certificate = tls::Certificate{chain->Raw(), chain->leaf_key.shared()};
  // An empty error means accepted. The client therefore raises no objection of its own, and the
  // outcome depends on the server's checks.
  s.verify_peer = [](std::span<const tls::DER>) { return errs::Error(); };
  // Zero keeps the default version range. Otherwise the range runs from one below TLS 1.1 up to
  // `max_version`, so that the server, not the client, turns an old version down.
  if (max_version != 0) {
    s.min_version = tls::kVersionTLS11 - 1;
    s.max_version = max_version;
  }
  auto cfg = tls::Config::NewClient(std::move(s));
  EXPECT_TRUE(cfg) << cfg.error().Text();
  // OpenSSL 3 does not negotiate versions below TLS 1.2 at its default security level. Without
  // level 0 the client would fail by itself and the server's refusal would go untested.
  if (max_version != 0) SSL_CTX_set_security_level((*cfg)->ssl_ctx(), 0);
  return *cfg;
}

// An error that tests false means success. `server_state` is filled after the server's handshake
// succeeds and `client_saw` after the client's does; otherwise they keep their empty defaults.
struct Outcome {
  errs::Error server;
  errs::Error client;
  tls::ConnectionState server_state;
  std::vector<tls::DER> client_saw;
};

// One real handshake over a socketpair, then one byte each way.
Outcome Handshake(const std::shared_ptr<tls::Config>& server_cfg, const std::shared_ptr<tls::Config>& client_cfg) {
  auto pair = tls::SocketPair();
  EXPECT_TRUE(pair);
  auto server = tls::Conn::Server(std::move(pair->first), server_cfg);
  auto client = tls::Conn::Client(std::move(pair->second), client_cfg);
  Outcome out;
  context::Context ctx;
  // Both ends block waiting for each other's messages, so the server needs a thread of its own. It
  // closes its connection on failure too, which ends a client still waiting in Read.
  std::jthread st([&] {
    out.server = server->Handshake(ctx);
    if (!out.server) {
      uint8_t b;
      auto n = server->Read(std::span<uint8_t>(&b, 1));
      if (n) (void)server->Write(std::span<const uint8_t>(&b, 1));
      out.server_state = server->State();
    }
    (void)server->Close();
  });
  out.client = client->Handshake(ctx);
  if (!out.client) {
    // In TLS 1.3 the client finishes its handshake before the server has judged the client's
    // certificate. A refusal then shows up only on later traffic, so the byte sent there and back
    // is what brings it into `out.client`.
    uint8_t b = 'x';
    auto w = client->Write(std::span<const uint8_t>(&b, 1));
    auto r = client->Read(std::span<uint8_t>(&b, 1));
    if (!w) {
      out.client = w.error();
    } else if (!r) {
      out.client = r.error();
    }
    out.client_saw = client->PeerCertificates();
  }
  // The thread writes into `out` and uses both connections by reference, so it must end before the
  // result is returned.
  st.join();
  return out;
}

class TLSOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_chain_ = testutil::NewChain();
    auto db = revocation::OpenDB(context::Context(), "bolt://" + dir_.path() + "/revocations.db");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    // Test chains are not signed by the built-in CA, so the cases that need an allow-list turn it
    // on themselves.
    base_.UsePeerCAWhitelist = false;
  }

  std::shared_ptr<Options> Options_(const Config& cfg) {
    auto opts = NewOptions(Ident(server_chain_), cfg, db_);
    EXPECT_TRUE(opts) << opts.error().Text();
    return *opts;
  }

  // As the server assembly does after NewOptions.
  static void ApplyAllowList(Options& opts) { opts.VerificationFuncs.ServerAdd({peertls::VerifyCAWhitelist(opts.PeerCAWhitelist)}); }

  std::shared_ptr<tls::Config> Server(const Options& opts) {
    auto cfg = opts.ServerTLSConfig();
    EXPECT_TRUE(cfg) << cfg.error().Text();
    return *cfg;
  }

  // Returns the server's error text, or an empty string when it accepted `client`. The dialling
  // side accepts any server, so what comes back is the verdict of the steps in `opts`.
  std::string ServerError(const Options& opts, const testutil::Chain& client) {
    Outcome out = Handshake(Server(opts), Presenting(&client));
    return out.server ? out.server.Text() : "";
  }

  // Members are destroyed in reverse order, so the fixture lets go of the database before the
  // directory that holds its file.
  TempDir dir_;
  testutil::Chain server_chain_;
  std::shared_ptr<revocation::DB> db_;
  Config base_;
};

// Table of configurations and client chains. The cases share the fixture's database, but none of
// these chains carries a revocation, so they do not affect one another.
TEST_F(TLSOptionsTest, VerificationMatrix) {
  testutil::Root root = testutil::NewRoot();
  std::string allow_file = dir_.Write("allow.pem", root.PEM());
  // A file without PEM blocks gives a list that is present but empty. That differs from no list at
  // all: it refuses everyone.
  std::string empty_allow_file = dir_.Write("empty.pem", "no certificates here\n");

  auto with_ca_ext = [](std::vector<uint8_t> v) {
    testutil::ChainOptions o;
    o.ca_extensions = {testutil::IDVersionExtension(std::move(v))};
    return testutil::NewChain(o);
  };
  testutil::ChainOptions under_root;
  under_root.root = &root;
  // The leaf says version 1 and the CA version 0. Under "latest" version 1 is refused, as another
  // case shows, so acceptance proves that the CA's value was the one checked.
  testutil::ChainOptions both_versions;
  both_versions.leaf_extensions = {testutil::IDVersionExtension({1})};
  both_versions.ca_extensions = {testutil::IDVersionExtension({0})};
  testutil::ChainOptions signed_leaf;
  signed_leaf.leaf_extensions = {pkcrypto::Extension{testutil::kSignedLeafOID, false, {1, 2, 3}}};
  testutil::Chain broken = testutil::NewChain();
  // The new leaf names the real CA as its issuer but is signed with an unrelated key, so the
  // signature check is what fails.
  broken.leaf = testutil::MakeCert(broken.leaf_key, testutil::NewKey(), &broken.ca, {});

  struct Case {
    const char* name;
    std::function<void(Config&)> configure;
    testutil::Chain client;
    std::string error;  // the server's, exactly; empty: accepted
  };
  // Verification failures carry this prefix. Those from the extension and revocation steps add the
  // "tlsopts" class after it, while signature and allow-list failures do not.
  const std::string prefix = "tls peer certificate verification: ";
  std::vector<Case> cases = {
      {"plain chain", [](Config&) {}, testutil::NewChain(), ""},
      {"broken chain signature", [](Config&) {}, broken,
       prefix + "certificate chain signature verification failed: signature verification: signature is not valid"},
      {"CA version 1, latest", [](Config&) {}, with_ca_ext({1}),
       prefix + "tlsopts: node ID version: version 1 not in versions latest"},
      {"CA version 1, any version, no revocations",
       [](Config& c) {
         c.PeerIDVersions = "*";
         c.Extensions.Revocation = false;
       },
       with_ca_ext({1}), ""},
      {"empty version extension", [](Config&) {}, with_ca_ext({}),
       prefix + "tlsopts: node ID version: empty version extension"},
      {"CA version wins over leaf version", [](Config&) {}, testutil::NewChain(both_versions), ""},
      {"allow-listed CA",
       [&](Config& c) {
         c.UsePeerCAWhitelist = true;
         c.PeerCAWhitelistPath = allow_file;
       },
       testutil::NewChain(under_root), ""},
      {"CA not on the allow-list",
       [&](Config& c) {
         c.UsePeerCAWhitelist = true;
         c.PeerCAWhitelistPath = allow_file;
       },
       testutil::NewChain(), prefix + "not signed by any CA in the whitelist: CA cert"},
      {"empty allow-list refuses everyone",
       [&](Config& c) {
         c.UsePeerCAWhitelist = true;
         c.PeerCAWhitelistPath = empty_allow_file;
       },
       testutil::NewChain(under_root), prefix + "not signed by any CA in the whitelist: CA cert"},
      {"built-in allow-list", [](Config& c) { c.UsePeerCAWhitelist = true; }, testutil::NewChain(under_root),
       prefix + "not signed by any CA in the whitelist: CA cert"},
      {"signed-leaf extension without allow-list", [](Config& c) { c.Extensions.WhitelistSignedLeaf = true; },
       testutil::NewChain(signed_leaf), prefix + "tlsopts: extension: no whitelist provided"},
      {"no signed-leaf extension", [](Config& c) { c.Extensions.WhitelistSignedLeaf = true; }, testutil::NewChain(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = base_;
    c.configure(cfg);
    auto opts = Options_(cfg);
    ASSERT_TRUE(opts);
    // NewOptions puts the allow-list step among the client steps only, so without this call the
    // server would accept chains from outside the list.
    if (cfg.UsePeerCAWhitelist) ApplyAllowList(*opts);
    EXPECT_EQ(ServerError(*opts, c.client), c.error);
  }
}

TEST_F(TLSOptionsTest, AcceptedConnection) {
  auto opts = Options_(base_);
  testutil::Chain client = testutil::NewChain();
  Outcome out = Handshake(Server(*opts), Presenting(&client));
  ASSERT_FALSE(out.server) << out.server.Text();
  ASSERT_FALSE(out.client) << out.client.Text();
  EXPECT_EQ(out.server_state.version, tls::kVersionTLS13);
  // Both sides must see the other's full chain, CA included, because the node ID is taken from the
  // CA certificate.
  EXPECT_EQ(out.server_state.peer_certificates, client.Raw());
  EXPECT_EQ(out.client_saw, server_chain_.Raw());
  auto certs = pkcrypto::CertsFromDER(out.server_state.peer_certificates).value();
  auto peer = identity::PeerIdentityFromChain(certs);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->ID, identity::NodeIDFromCert(client.ca).value());
}

// These refusals come from the TLS layer before the verification steps run, so their text starts
// with "tls: " and lacks the verification prefix.
TEST_F(TLSOptionsTest, TLSLayerRefusals) {
  auto opts = Options_(base_);
  Outcome anonymous = Handshake(Server(*opts), Presenting(nullptr));
  ASSERT_TRUE(anonymous.server);
  EXPECT_EQ(anonymous.server.Text(), "tls: peer did not return a certificate");
  EXPECT_TRUE(anonymous.client);

  testutil::Chain client = testutil::NewChain();
  Outcome old = Handshake(Server(*opts), Presenting(&client, tls::kVersionTLS11));
  ASSERT_TRUE(old.server);
  EXPECT_EQ(old.server.Text(), "tls: unsupported protocol");
  EXPECT_TRUE(old.client);

  // TLS 1.2 is still accepted.
  Outcome tls12 = Handshake(Server(*opts), Presenting(&client, tls::kVersionTLS12));
  EXPECT_FALSE(tls12.server) << tls12.server.Text();
  EXPECT_EQ(tls12.server_state.version, tls::kVersionTLS12);
}

TEST_F(TLSOptionsTest, Revocations) {
  context::Context ctx;
  auto opts = Options_(base_);
  auto server = Server(*opts);
  testutil::Chain node = testutil::NewChain();

  // A leaf carrying a revocation of some older key of its CA: accepted, stored, and accepted
  // again on the next connection.
  pkcrypto::PublicKey old_key = testutil::NewKey().Public();
  testutil::Chain carrying = testutil::NewLeaf(node, {testutil::RevocationExtension(node.ca_key, 10, old_key)});
  EXPECT_EQ(ServerError(*opts, carrying), "");
  // The lookup uses the original chain although the revocation came in through another leaf. The
  // two share a CA, and that is enough to find the record.
  EXPECT_EQ(db_->Get(ctx, node.Certs()).value().value().Timestamp, 10);
  // The same timestamp, 10 against a stored 10, is not older and so not stale. Otherwise a node
  // carrying a revocation could connect just once.
  EXPECT_EQ(ServerError(*opts, carrying), "");

  // The CA revokes the original leaf, through a new leaf that carries the revocation.
  testutil::Chain revoker = testutil::NewLeaf(node, {testutil::RevocationExtension(node.ca_key, 20, node.leaf.Public())});
  EXPECT_EQ(ServerError(*opts, revoker), "");
  EXPECT_EQ(db_->Get(ctx, node.Certs()).value().value().Timestamp, 20);

  // The revoked leaf carries no revocation extension at all and is still refused.
  const std::string revoked = "tls peer certificate verification: tlsopts: revocation processing: a certificate in the chain is revoked";
  EXPECT_EQ(ServerError(*opts, node), revoked);

  // A chain of a revoked leaf that carries a newer revocation is refused before it is stored.
  testutil::Chain sneaky = node;
  // The certificate is new and properly signed but reuses the revoked leaf key, which shows that a
  // revocation follows the key and not one certificate.
  sneaky.leaf = testutil::MakeCert(node.leaf_key, node.ca_key, &node.ca,
                                   {.extensions = {testutil::RevocationExtension(node.ca_key, 30, old_key)}});
  EXPECT_EQ(ServerError(*opts, sneaky), revoked);
  // Timestamp 30 is newer than 20 and would have replaced it, so an unchanged 20 proves that the
  // refusal came before the store.
  EXPECT_EQ(db_->Get(ctx, node.Certs()).value().value().Timestamp, 20);

  // An older revocation is stale.
  testutil::Chain stale = testutil::NewLeaf(node, {testutil::RevocationExtension(node.ca_key, 15, old_key)});
  EXPECT_EQ(ServerError(*opts, stale),
            "tls peer certificate verification: tlsopts: extension: revocation timestamp is older than last known revocation");
}

TEST_F(TLSOptionsTest, RevocationStoredOnlyAfterEveryCheck) {
  context::Context ctx;
  testutil::Root root = testutil::NewRoot();
  Config cfg = base_;
  cfg.UsePeerCAWhitelist = true;
  cfg.PeerCAWhitelistPath = dir_.Write("allow.pem", root.PEM());
  auto opts = Options_(cfg);
  ApplyAllowList(*opts);
  // A self-made CA, off the allow-list, tries to grow the database.
  testutil::Chain outsider = testutil::NewChain();
  // The chain is correctly signed and its revocation is well formed, so the allow-list is the one
  // check that can stop it. That step was added last, and the store must still come after it.
  testutil::Chain carrying = testutil::NewLeaf(outsider, {testutil::RevocationExtension(outsider.ca_key, 1, outsider.leaf.Public())});
  EXPECT_EQ(ServerError(*opts, carrying), "tls peer certificate verification: not signed by any CA in the whitelist: CA cert");
  EXPECT_FALSE(db_->Get(ctx, outsider.Certs()).value().has_value());
  EXPECT_TRUE(db_->List(ctx).value().empty());
}

TEST_F(TLSOptionsTest, RevocationsOff) {
  Config cfg = base_;
  cfg.Extensions.Revocation = false;
  // The database is default-constructed and not opened on any path. With revocations off the
  // options must work without it, and the carried extension is ignored.
  auto opts = NewOptions(Ident(server_chain_), cfg, std::make_shared<revocation::DB>());
  ASSERT_TRUE(opts);
  testutil::Chain node = testutil::NewChain();
  testutil::Chain carrying = testutil::NewLeaf(node, {testutil::RevocationExtension(node.ca_key, 1, node.leaf.Public())});
  EXPECT_EQ(ServerError(**opts, carrying), "");
  EXPECT_FALSE((*opts)->RevocationUpdate);
}

TEST_F(TLSOptionsTest, ClientSideExpectedID) {
  auto server_opts = Options_(base_);
  testutil::Chain client_chain = testutil::NewChain();
  auto client_opts = NewOptions(Ident(client_chain), base_, db_).value();
  quarn::NodeID server_id = identity::NodeIDFromCert(server_chain_.ca).value();

  auto good = Handshake(Server(*server_opts), client_opts->ClientTLSConfig(server_id).value());
  EXPECT_FALSE(good.client) << good.client.Text();
  EXPECT_FALSE(good.server) << good.server.Text();

  quarn::NodeID other = identity::NodeIDFromCert(testutil::NewChain().ca).value();
  auto bad = Handshake(Server(*server_opts), client_opts->ClientTLSConfig(other).value());
  ASSERT_TRUE(bad.client);
  EXPECT_EQ(bad.client.Text(), "tls peer certificate verification: tlsopts: peer ID did not match requested ID");
  // The error must still be recognised as non-temporary after passing through the handshake;
  // matching text alone would not show that.
  EXPECT_TRUE(peertls::IsNonTemporary(bad.client));

  // A server presenting one self-signed certificate has no CA to take a node ID from.
  tls::Settings lone;
  // The CA certificate is presented with its own key, so the TLS key proof holds and the failure
  // can only come from the chain's length.
  lone.certificate = tls::Certificate{{server_chain_.ca.Raw()}, server_chain_.ca_key.shared()};
  lone.client_auth = tls::ClientAuth::kRequireAny;
  lone.verify_peer = [](std::span<const tls::DER>) { return errs::Error(); };
  auto lone_cfg = tls::Config::NewServer(std::move(lone)).value();
  // The expected ID was derived from this very CA certificate, yet the chain is refused: the
  // length is checked before the IDs are compared.
  auto single = Handshake(lone_cfg, client_opts->ClientTLSConfig(server_id).value());
  ASSERT_TRUE(single.client);
  EXPECT_EQ(single.client.Text(),
            "tls peer certificate verification: cert chain length: identity chain does not contain a CA certificate");
}

TEST_F(TLSOptionsTest, ConcurrentHandshakesShareOneDatabase) {
  auto opts = Options_(base_);
  auto server = Server(*opts);
  testutil::Chain node = testutil::NewChain();
  pkcrypto::PublicKey old_key = testutil::NewKey().Public();
  std::vector<testutil::Chain> clients;
  for (int i = 0; i < 8; i++) {
    // All eight leaves share one CA and differ in timestamp, 1 to 8, so they compete for the same
    // database record.
    clients.push_back(testutil::NewLeaf(node, {testutil::RevocationExtension(node.ca_key, 1 + i, old_key)}));
  }
  std::atomic<int> accepted{0}, stale{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; i++) {
    // `i` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 3; n++) {
        Outcome out = Handshake(server, Presenting(&clients[static_cast<size_t>(i)]));
        if (!out.server) {
          // Which attempts turn out stale depends on scheduling. If 8 is stored first, the clients
          // with 1 to 7 are all refused; in rising order more get in. Hence only the sum, 8
          // clients times 3 rounds, is checked below.
          accepted++;
        } else if (out.server.Text().ends_with("revocation timestamp is older than last known revocation")) {
          stale++;
        } else {
          ADD_FAILURE() << out.server.Text();
        }
      }
    });
  }
  // Destroying a jthread joins it, so the counters and the database are final after this line.
  threads.clear();
  EXPECT_EQ(accepted + stale, 24);
  EXPECT_EQ(db_->Get(context::Context(), node.Certs()).value().value().Timestamp, 8) << "the newest revocation wins";
  // The holder of the newest revocation always gets in.
  EXPECT_EQ(ServerError(*opts, clients.back()), "");
}

TEST(NewOptions, Failures) {
  TempDir dir;
  testutil::Chain chain = testutil::NewChain();
  // The default configuration has the allow-list on, so NewOptions must load it. No handshake
  // follows, and a null database is enough here.
  Config cfg;
  cfg.PeerCAWhitelistPath = dir.path() + "/missing.pem";
  auto missing = NewOptions(Ident(chain), cfg, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kError.Has(missing.error()));
  EXPECT_EQ(missing.error().Text(), "tlsopts: unable to find whitelist file " + cfg.PeerCAWhitelistPath + ": open " +
                                        cfg.PeerCAWhitelistPath + ": No such file or directory");

  // The PEM block is framed correctly but does not hold a certificate. That is an error, unlike a
  // file with no blocks, which gives an empty list.
  cfg.PeerCAWhitelistPath = dir.Write("bad.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  auto bad = NewOptions(Ident(chain), cfg, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "tlsopts: unable to parse: unable to parse certificate at index 0");

  cfg.PeerCAWhitelistPath.clear();
  auto builtin = NewOptions(Ident(chain), cfg, nullptr);
  ASSERT_TRUE(builtin);
  ASSERT_TRUE((*builtin)->PeerCAWhitelist);
  EXPECT_EQ((*builtin)->PeerCAWhitelist->size(), 1u);
  EXPECT_TRUE((*builtin)->PeerCAWhitelist->front().Public().IsECDSA());
  EXPECT_EQ((*builtin)->VerificationFuncs.Client().size(), 2u) << "allow-list and extension steps";
  // The server's allow-list step is left to the caller, which is why the fixture has
  // ApplyAllowList.
  EXPECT_EQ((*builtin)->VerificationFuncs.Server().size(), 1u) << "extension step only";
}

TEST(ExtensionMap, LaterCertificateWins) {
  testutil::ChainOptions o;
  o.leaf_extensions = {testutil::IDVersionExtension({1})};
  o.ca_extensions = {testutil::IDVersionExtension({0})};
  testutil::Chain chain = testutil::NewChain(o);
  ExtensionMap map = NewExtensionsMap(chain.Certs());
  // Checked first because operator[] below would insert an empty entry for a missing key.
  ASSERT_TRUE(map.contains("2.999.2.1"));
  EXPECT_EQ(map["2.999.2.1"].value, (pkcrypto::Bytes{0}));
}

}  // namespace
}  // namespace tlsopts
