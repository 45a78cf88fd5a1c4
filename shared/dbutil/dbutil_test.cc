#include "shared/dbutil/dbutil.h"

#include <gtest/gtest.h>

#include "platform/cli/cli.h"

namespace dbutil {
namespace {

TEST(SplitConnStr, Schemes) {
  struct Case {
    std::string url, driver, source;
    Implementation impl;
  };
  const std::vector<Case> cases = {
      {"postgres://u@h/db", "pgx", "postgres://u@h/db", Implementation::Postgres},
      {"pgx://h", "pgx", "pgx://h", Implementation::Postgres},
      {"postgresql://h", "pgx", "postgresql://h", Implementation::Postgres},
      {"cockroach://h", "pgxcockroach", "cockroach://h", Implementation::Cockroach},
      {"bolt://some.db", "bolt", "some.db", Implementation::Bolt},
      {"redis://127.0.0.1:6378?db=2", "redis", "127.0.0.1:6378?db=2", Implementation::Redis},
      {"sqlite3://x.db", "sqlite3", "x.db", Implementation::SQLite3},
      {"tidb://h", "tidb", "tidb://h", Implementation::TiDB},
      {"BOLT://x", "BOLT", "x", Implementation::Unknown},
      {"a://b://c", "a", "b://c", Implementation::Unknown},
  };
  for (const auto& c : cases) {
    auto got = SplitConnStr(c.url);
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(got->driver, c.driver) << c.url;
    EXPECT_EQ(got->source, c.source) << c.url;
    EXPECT_EQ(got->implementation, c.impl) << c.url;
  }
  auto bad = SplitConnStr("revocations.db");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "could not parse DB URL revocations.db");
  auto secret = SplitConnStr("redis:/h?db=1&password=hunter2");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().Text(), "could not parse DB URL redis:/h?db=1&password=xxxxx");
}

TEST(RedactURL, MasksPasswords) {
  EXPECT_EQ(RedactURL("redis://127.0.0.1:6378?db=2&password=kmr947"), "redis://127.0.0.1:6378?db=2&password=xxxxx");
  EXPECT_EQ(RedactURL("redis://h?password=a&db=1&password=b#f"), "redis://h?password=xxxxx&db=1&password=xxxxx#f");
  EXPECT_EQ(RedactURL("postgres://user:pw@host/db"), "postgres://user:xxxxx@host/db");
  EXPECT_EQ(RedactURL("bolt://some.db"), "bolt://some.db");
  EXPECT_EQ(RedactURL("redis://h?db=1&passwordless=1"), "redis://h?db=1&passwordless=1");
}

TEST(PoolFlags, RegisteredAtStart) {
  EXPECT_NE(cli::CommandLine().Lookup("db.max_idle_conns"), nullptr);
  EXPECT_NE(cli::CommandLine().Lookup("db.max_open_conns"), nullptr);
  EXPECT_NE(cli::CommandLine().Lookup("db.conn_max_lifetime"), nullptr);
  EXPECT_EQ(RegisteredPoolFlags().max_open_conns, 5);
}

}  // namespace
}  // namespace dbutil
