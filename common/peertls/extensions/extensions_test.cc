/*
 * Runs the handlers on freshly made certificates and checks the error texts. A handler is made
 * from its factory with the options under test and then called directly with an extension and a
 * chain list. The revocation handlers share one fake database, so what the updater stores is what
 * the checker sees next, and the steps of that test depend on their order.
 */
#include "common/peertls/extensions/extensions.h"

#include <gtest/gtest.h>

#include <mutex>

#include "testutil/certs.h"

namespace extensions {
namespace {

// An in-memory stand-in that records calls; the real database is tested in its own package.
class FakeDB : public RevocationDB {
 public:
  errs::Result<std::optional<Revocation>> Get(const context::Context&, const peertls::Chain&) override {
    gets++;
    return stored;
  }
  errs::Result<std::vector<Revocation>> List(const context::Context&) override { return std::vector<Revocation>{}; }
  // Stores whatever parses, without looking at signature, age or chain; on a parse error the
  // stored value stays as it was.
  errs::Error Put(const context::Context&, const peertls::Chain&, const pkcrypto::Extension& ext) override {
    puts++;
    Revocation r;
    if (errs::Error err = r.Unmarshal(ext.value)) return err;
    stored = r;
    return errs::Error();
  }
  std::optional<Revocation> stored;
  int gets = 0;
  int puts = 0;
};

peertls::ParsedChains One(std::vector<pkcrypto::Certificate> c) { return {std::move(c)}; }

TEST(HandlerFactories, MapKeepsOrderPerIdentifier) {
  std::vector<std::string> ran;
  auto make = [&](std::string id, std::string name) {
    // name is copied because the handler outlives this call of make, while ran is shared so that
    // all handlers log to one list.
    return HandlerFactory(id, [&ran, name](const Options&) -> HandlerFunc {
      return [&ran, name](const pkcrypto::Extension&, const peertls::ParsedChains&) {
        ran.push_back(name);
        return errs::Error();
      };
    });
  };
  HandlerFactories f;
  f.Register({make("1.2", "a"), make("1.3", "b")});
  f.Register(make("1.2", "c"));
  HandlerFuncMap map = f.WithOptions({});
  ASSERT_EQ(map.size(), 2u);
  // Only the handlers under 1.2 run, so b is missing from the log, and c follows a although 1.3
  // was registered between them.
  for (auto& h : map["1.2"]) (void)h({}, {});
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "c"}));
  ASSERT_EQ(BaseHandlerFactories().List().size(), 1u);
  EXPECT_EQ(BaseHandlerFactories().List()[0].ID(), "2.999.2.1");
}

TEST(Handlers, IDVersion) {
  // An empty error string means acceptance. The value {0, 9} passes as version 0 because the
  // handler reads the first byte alone, and 7 passes because it lies within 0-8.
  struct Case {
    std::vector<uint8_t> value;
    std::string allowed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{0}, "latest", ""},
      {{0, 9}, "latest", ""},
      {{1}, "latest", "node ID version: version 1 not in versions latest"},
      {{1}, "*", ""},
      {{7}, "0-8", ""},
      {{}, "*", "node ID version: empty version extension"},
  };
  for (const auto& c : cases) {
    Options opts;
    opts.PeerIDVersions = c.allowed;
    HandlerFunc h = IDVersionHandler().NewHandlerFunc(opts);
    errs::Error err = h(pkcrypto::Extension{std::string(kIDVersionExtensionOID), false, c.value}, {});
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.allowed;
  }
}

TEST(Handlers, SignedLeaf) {
  testutil::Root allowed = testutil::NewRoot();
  testutil::Chain chain = testutil::NewChain();
  auto sig = pkcrypto::HashAndSign(allowed.key, chain.leaf.RawTBS()).value();
  pkcrypto::Extension ext{std::string(kSignedLeafExtensionOID), false, sig};

  HandlerFunc none = CAWhitelistSignedLeafHandler().NewHandlerFunc({});
  EXPECT_EQ(none(ext, One(chain.Certs())).Text(), "extension: no whitelist provided");

  Options opts;
  // The unrelated root comes first, so the handler must go on after a failed signature to reach
  // the matching CA.
  opts.PeerCAWhitelist = std::vector<pkcrypto::Certificate>{testutil::NewRoot().cert, allowed.cert};
  HandlerFunc h = CAWhitelistSignedLeafHandler().NewHandlerFunc(opts);
  EXPECT_FALSE(h(ext, One(chain.Certs())));
  // One flipped bit in the signature is enough to make both CAs fail.
  ext.value[5] ^= 1;
  EXPECT_EQ(h(ext, One(chain.Certs())).Text(), "extension: leaf not signed by any CA in the whitelist");
}

TEST(Handlers, RevocationCheckerAndUpdater) {
  auto db = std::make_shared<FakeDB>();
  Options opts;
  opts.RevocationDB = db;
  HandlerFunc check = RevocationCheckHandler().NewHandlerFunc(opts);
  HandlerFunc update = RevocationUpdateHandler().NewHandlerFunc(opts);
  testutil::Chain chain = testutil::NewChain();
  // The checker ignores the extension's content, so an empty value will do.
  pkcrypto::Extension any{std::string(kRevocationExtensionOID), false, {}};

  EXPECT_FALSE(check(any, One(chain.Certs())));
  EXPECT_EQ(check(any, One({chain.leaf})).Text(), "cert chain length: identity chain does not contain a CA certificate");

  // A revocation of the leaf's key refuses the chain; one of an unrelated key does not.
  auto leaf_hash = peertls::DoubleSHA256PublicKey(chain.leaf.Public()).value();
  Revocation rev{10, pkcrypto::Bytes(leaf_hash.begin(), leaf_hash.end()), {}};
  ASSERT_FALSE(rev.Sign(chain.ca_key));
  ASSERT_FALSE(update(pkcrypto::Extension{std::string(kRevocationExtensionOID), false, rev.Marshal()}, One(chain.Certs())));
  EXPECT_EQ(db->puts, 1);
  errs::Error revoked = check(any, One(chain.Certs()));
  EXPECT_TRUE(kErrRevocation.Has(revoked));
  EXPECT_EQ(revoked.Text(), "revocation processing: a certificate in the chain is revoked");
  // Another leaf under the same CA has a different key, so the first leaf's revocation does not
  // touch it; revoking the CA's key below refuses such a leaf.
  EXPECT_FALSE(CheckRevocation(*db, testutil::NewLeaf(chain).Certs()));

  auto ca_hash = peertls::DoubleSHA256PublicKey(chain.ca.Public()).value();
  db->stored = Revocation{11, pkcrypto::Bytes(ca_hash.begin(), ca_hash.end()), {}};
  EXPECT_TRUE(kErrRevocation.Has(CheckRevocation(*db, testutil::NewLeaf(chain).Certs())));
}

}  // namespace
}  // namespace extensions
