#include "private/revocation/revocation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "private/kvstore/redis/redis.h"
#include "testutil/certs.h"
#include "testutil/redis.h"
#include "testutil/tempdir.h"

namespace revocation {
namespace {

constexpr int kRedisDB = 2;  // per test binary

using testutil::TempDir;

// Runs the behaviour checks against one open database.
void PutGetBehaviour(DB& db) {
  context::Context ctx;
  testutil::Chain chain = testutil::NewChain();
  auto certs = chain.Certs();

  auto none = db.Get(ctx, certs);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(db.List(ctx).value().empty());

  pkcrypto::PublicKey unrelated = testutil::NewKey().Public();
  pkcrypto::Extension five = testutil::RevocationExtension(chain.ca_key, 5, unrelated);
  ASSERT_FALSE(db.Put(ctx, certs, five));
  auto got = db.Get(ctx, certs);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Timestamp, 5);

  // The stored value is the extension value byte for byte.
  auto id = identity::NodeIDFromCert(chain.ca).value();
  auto raw = db.TestGetStore()->Get(ctx, std::string(reinterpret_cast<const char*>(id.data()), 32));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, std::string(five.value.begin(), five.value.end()));

  // Presenting the same revocation again is fine; another one of the same time is stale.
  EXPECT_FALSE(db.Put(ctx, certs, five));
  errs::Error stale = db.Put(ctx, certs, testutil::RevocationExtension(chain.ca_key, 5, testutil::NewKey().Public()));
  EXPECT_EQ(stale.Text(), "extension: revocation timestamp is older than last known revocation");
  EXPECT_EQ(db.Put(ctx, certs, testutil::RevocationExtension(chain.ca_key, 4, unrelated)).Text(), stale.Text());

  // Strictly newer replaces.
  ASSERT_FALSE(db.Put(ctx, certs, testutil::RevocationExtension(chain.ca_key, 6, unrelated)));
  EXPECT_EQ(db.Get(ctx, certs).value().value().Timestamp, 6);

  // Signed by another key: refused, nothing stored.
  testutil::Chain other = testutil::NewChain();
  errs::Error forged = db.Put(ctx, other.Certs(), testutil::RevocationExtension(chain.ca_key, 9, unrelated));
  EXPECT_EQ(forged.Text(), "signature verification: signature is not valid");
  EXPECT_FALSE(db.Get(ctx, other.Certs()).value().has_value());

  errs::Error garbage = db.Put(ctx, certs, pkcrypto::Extension{testutil::kRevocationOID, false, {1, 2, 3}});
  EXPECT_TRUE(extensions::kErrRevocation.Has(garbage)) << garbage.Text();

  std::vector<pkcrypto::Certificate> single{chain.leaf};
  EXPECT_EQ(db.Put(ctx, single, five).Text(), "cert chain length: identity chain does not contain a CA certificate");
  EXPECT_EQ(db.Get(ctx, single).error().Text(), "cert chain length: identity chain does not contain a CA certificate");

  auto list = db.List(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Timestamp, 6);

  // Racing Puts for one CA: the newest always wins.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 5; n++) {
        (void)db.Put(ctx, certs, testutil::RevocationExtension(chain.ca_key, 100 + i * 5 + n, unrelated));
      }
    });
  }
  threads.clear();
  EXPECT_EQ(db.Get(ctx, certs).value().value().Timestamp, 100 + 7 * 5 + 4);

  // A stored value that does not decode.
  ASSERT_FALSE(db.TestGetStore()->Put(ctx, std::string(reinterpret_cast<const char*>(id.data()), 32), "junk"));
  auto bad = db.Get(ctx, certs);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(kErrRevocationDB.Has(bad.error()));
  EXPECT_TRUE(extensions::kErrRevocation.Has(bad.error()));
  EXPECT_TRUE(kErrRevocationDB.Has(db.List(ctx).error()));
}

TEST(DB, OnBolt) {
  TempDir dir;
  auto db = OpenDB(context::Context(), "bolt://" + dir.path() + "/revocations.db");
  ASSERT_TRUE(db) << db.error().Text();
  PutGetBehaviour(**db);
  EXPECT_FALSE((*db)->Close());
}

TEST(DB, OnRedis) {
  QUARN_REDIS_ADDR(addr);
  context::Context ctx;
  auto db = OpenDB(ctx, "redis://" + addr + "?db=" + std::to_string(kRedisDB));
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_FALSE(std::static_pointer_cast<redis::Client>((*db)->TestGetStore())->FlushDB(ctx));
  PutGetBehaviour(**db);
}

TEST(DB, WithoutStore) {
  DB db;
  context::Context ctx;
  testutil::Chain chain = testutil::NewChain();
  EXPECT_FALSE(db.Get(ctx, chain.Certs()).value().has_value());
  EXPECT_TRUE(db.List(ctx).value().empty());
  errs::Error err = db.Put(ctx, chain.Certs(), testutil::RevocationExtension(chain.ca_key, 1, chain.leaf.Public()));
  EXPECT_EQ(err.Text(), "revocation database: not supported");
  EXPECT_FALSE(db.Close());

  tlsopts::Config cfg;
  cfg.Extensions.Revocation = false;
  cfg.RevocationDBURL = "not a url";
  auto off = OpenDBFromCfg(ctx, cfg);
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_FALSE((*off)->TestGetStore());
}

TEST(OpenDB, URLs) {
  TempDir dir;
  context::Context ctx;
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"revocations.db", "revocation database: could not parse DB URL revocations.db"},
      {"BOLT://x", "revocation database: database scheme not supported: BOLT"},
      {"postgres://u@h/db", "revocation database: database scheme not supported: pgx"},
      {"bolt:///nonexistent-dir/x.db", "revocation database: boltdb: open /nonexistent-dir/x.db: No such file or directory"},
      {"redis://127.0.0.1:1?db=1&password=p4ssw0rd", ""},  // checked below
  };
  for (const auto& c : cases) {
    if (c.error.empty()) continue;
    auto db = OpenDB(ctx, c.url);
    ASSERT_FALSE(db) << c.url;
    EXPECT_TRUE(kErrRevocationDB.Has(db.error()));
    EXPECT_EQ(db.error().Text(), c.error);
  }
  auto secret = OpenDB(ctx, "redis://127.0.0.1:1?db=1&password=p4ssw0rd");
  ASSERT_FALSE(secret);
  EXPECT_TRUE(secret.error().Text().starts_with("revocation database: redis: ping failed: ")) << secret.error().Text();
  EXPECT_EQ(secret.error().Text().find("p4ssw0rd"), std::string::npos);
  auto no_scheme_secret = OpenDB(ctx, "redis:127.0.0.1?password=p4ssw0rd");
  ASSERT_FALSE(no_scheme_secret);
  EXPECT_EQ(no_scheme_secret.error().Text().find("p4ssw0rd"), std::string::npos) << no_scheme_secret.error().Text();

  // A relative path opens (and creates) the file in the working directory.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto rel = OpenDB(ctx, "bolt://some.db");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(rel) << rel.error().Text();
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/some.db"));

  tlsopts::Config cfg;
  cfg.RevocationDBURL = "bolt://" + dir.path() + "/cfg.db";
  auto on = OpenDBFromCfg(ctx, cfg);
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE((*on)->TestGetStore());
}

}  // namespace
}  // namespace revocation
