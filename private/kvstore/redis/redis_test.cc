/*
 * Tests the Redis store against a running server: first the shared store contract, then what is
 * particular to this client, such as its URLs, password handling, expiry, lost swaps and ended
 * contexts. Tests that depend on the database's contents clear it first, so tests sharing a server
 * must not run at the same time. The last test checks only URL and number parsing and uses no
 * connection.
 */
#include "private/kvstore/redis/redis.h"

#include <gtest/gtest.h>

#include "private/kvstore/kvstoretest/kvstoretest.h"
#include "private/kvstore/redis/url.h"
#include "testutil/redis.h"

namespace redis {
namespace {

// Database numbers per test binary, so binaries running in parallel do not meet.
constexpr int kDB = 1;

std::string URLFor(const std::string& addr, const std::string& query) { return "redis://" + addr + "?" + query; }

TEST(Redis, Contract) {
  QUARN_REDIS_ADDR(addr);
  context::Context ctx;
  kvstoretest::RunContract(
      [&]() -> std::shared_ptr<kvstore::Store> {
        auto c = Client::OpenClientFrom(ctx, URLFor(addr, "db=" + std::to_string(kDB)));
        EXPECT_TRUE(c) << c.error().Text();
        // Every store made here uses the same database, so the flush is what makes it empty. It
        // would also wipe an earlier store still in use, so a check may rely only on its latest
        // store.
        EXPECT_FALSE((*c)->FlushDB(ctx));
        return *c;
      },
      {.empty_value_is_none = false, .sorted_range = false, .wrap_class = nullptr});
}

TEST(Redis, OpenClientFromURLs) {
  QUARN_REDIS_ADDR(addr);
  context::Context ctx;
  struct Case {
    std::string url;
    std::string error;  // empty: opens
  };
  // The db parameter is required and its first value counts: "%2B3" decodes to "+3", which selects
  // 3. 0 and -1 stay on database 0. 99999 parses but is refused by SELECT while the connection is
  // set up, and so is reported as a failed ping.
  const std::vector<Case> cases = {
      {"redis://" + addr, "strconv.Atoi: parsing \"\": invalid syntax"},
      {URLFor(addr, "db=x"), "strconv.Atoi: parsing \"x\": invalid syntax"},
      {URLFor(addr, "db=0"), ""},
      {URLFor(addr, "db=-1"), ""},
      {URLFor(addr, "db=%2B3&db=9"), ""},
      {"REDIS://" + addr + "?db=2", ""},
      {"redis://user:secret-in-userinfo@" + addr + "?db=2", ""},
      {"bolt://" + addr + "?db=2", "redis: not a redis:// formatted address"},
      {"redis://" + addr + "?db=99999", "redis: ping failed: ERR DB index is out of range"},
      {"no-scheme", "parse URL: missing protocol scheme"},
      {"redis://127.0.0.1:x?db=1&password=hunter2", "parse URL: invalid port \":x\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = Client::OpenClientFrom(ctx, c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(client) << client.error().Text();
      EXPECT_FALSE((*client)->Close());
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().Text(), c.error);
    }
  }
}

TEST(Redis, PasswordNeverInErrors) {
  QUARN_REDIS_ADDR(addr);
  context::Context ctx;
  // The test server has no password, so AUTH fails.
  auto client = Client::OpenClientFrom(ctx, URLFor(addr, "db=1&password=s3cr3t-pw"));
  ASSERT_FALSE(client);
  EXPECT_TRUE(kError.Has(client.error()));
  EXPECT_TRUE(client.error().Text().starts_with("redis: ping failed: ")) << client.error().Text();
  EXPECT_EQ(client.error().Text().find("s3cr3t-pw"), std::string::npos) << client.error().Text();

  // Nothing listens on port 1.
  auto unreachable = Client::OpenClient(ctx, "127.0.0.1:1", "s3cr3t-pw", 0);
  ASSERT_FALSE(unreachable);
  // The same prefix as for a refused password, since dialling and AUTH both happen in Acquire.
  EXPECT_TRUE(unreachable.error().Text().starts_with("redis: ping failed: ")) << unreachable.error().Text();
  EXPECT_EQ(unreachable.error().Text().find("s3cr3t-pw"), std::string::npos);
}

TEST(Redis, ExtraCommandsAndTTL) {
  QUARN_REDIS_ADDR(addr);
  context::Context ctx;
  auto c = Client::OpenClientFrom(ctx, URLFor(addr, "db=" + std::to_string(kDB)));
  ASSERT_TRUE(c) << c.error().Text();
  Client& client = **c;
  ASSERT_FALSE(client.FlushDB(ctx));
  EXPECT_FALSE(client.IncrBy(ctx, "n", 5));
  EXPECT_FALSE(client.IncrBy(ctx, "n", -2));
  // 5 - 2 leaves 3, which Get returns as text, since Redis keeps counters as strings.
  EXPECT_EQ(client.Get(ctx, "n").value_or("?"), "3");
  EXPECT_TRUE(kvstore::kErrEmptyKey.Has(client.IncrBy(ctx, "", 1)));
  EXPECT_FALSE(client.Eval(ctx, "redis.call('SET', KEYS[1], 'lua')", {"e"}));
  EXPECT_EQ(client.Get(ctx, "e").value_or("?"), "lua");
  errs::Error bad = client.Eval(ctx, "this is not lua", {});
  EXPECT_TRUE(bad.Text().starts_with("redis: eval error: ")) << bad.Text();

  // Later Puts send this expiry with their SET. Sleeping 120 ms leaves a margin over the 50 ms,
  // and the expired key then reads as missing.
  client.TTL = std::chrono::milliseconds(50);
  ASSERT_FALSE(client.Put(ctx, "short", "lived"));
  EXPECT_TRUE(client.Get(ctx, "short"));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  auto expired = client.Get(ctx, "short");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(kvstore::kErrKeyNotFound.Has(expired.error()));
}

// The hook writes "theirs" through a second client after the first has read "old" under WATCH. The
// comparison has passed by then, so only the aborted EXEC can stop "mine" from being written.
TEST(Redis, SwapLosesToAWriteAfterWatch) {
  QUARN_REDIS_ADDR(addr);
  context::Context ctx;
  auto c = Client::OpenClientFrom(ctx, URLFor(addr, "db=" + std::to_string(kDB)));
  auto other = Client::OpenClientFrom(ctx, URLFor(addr, "db=" + std::to_string(kDB)));
  ASSERT_TRUE(c && other);
  ASSERT_FALSE((*c)->FlushDB(ctx));
  ASSERT_FALSE((*c)->Put(ctx, "k", "old"));
  (*c)->before_exec_for_testing = [&] { EXPECT_FALSE((*other)->Put(ctx, "k", "theirs")); };
  errs::Error err = (*c)->CompareAndSwap(ctx, "k", kvstore::Value("old"), kvstore::Value("mine"));
  EXPECT_TRUE(kvstore::kErrValueChanged.Has(err)) << err.Text();
  EXPECT_FALSE(kError.Has(err)) << "an aborted EXEC is not wrapped in the class redis";
  EXPECT_EQ(err.Text(), "value changed: \"k\"");
  EXPECT_EQ((*c)->Get(ctx, "k").value_or("?"), "theirs");
  // The connection went back to the pool without a watch left on it.
  (*c)->before_exec_for_testing = nullptr;
  // This swap reuses the pooled connection, so a leftover watch or unread reply would upset it.
  EXPECT_FALSE((*c)->CompareAndSwap(ctx, "k", kvstore::Value("theirs"), kvstore::Value("mine")));
}

TEST(Redis, CanceledContextFailsFast) {
  QUARN_REDIS_ADDR(addr);
  context::Context bg;
  auto c = Client::OpenClientFrom(bg, URLFor(addr, "db=" + std::to_string(kDB)));
  ASSERT_TRUE(c) << c.error().Text();
  auto [ctx, cancel] = context::WithCancel(bg);
  cancel();
  // The context has already ended, so Next returns its error without waiting for a reply, and the
  // broken connection is not pooled again.
  auto got = (*c)->Get(ctx, "k");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errs::Is(got.error(), context::Canceled())) << got.error().Text();
  // The pool recovers: later calls get a fresh connection.
  EXPECT_FALSE((*c)->Put(bg, "k", "v"));
}

TEST(URL, Parsing) {
  // The scheme is lowercased, the first of two a values wins, "+" becomes a space and "%21" an
  // exclamation mark. The malformed "%zz" makes QueryValue return an empty string.
  auto u = ParseURL("Redis://u:p@h:1/path?a=1&b=x+y%21&a=2&bad=%zz#frag");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->scheme, "redis");
  EXPECT_EQ(u->host, "h:1");
  EXPECT_EQ(u->QueryValue("a"), "1");
  EXPECT_EQ(u->QueryValue("b"), "x y!");
  EXPECT_EQ(u->QueryValue("bad"), "");
  EXPECT_EQ(ParseInt("-12").value_or(0), -12);
  EXPECT_EQ(ParseInt("+7").value_or(0), 7);
  EXPECT_FALSE(ParseInt(" 1"));
  // Twenty nines do not fit into 64 bits, so the result is an error, not a clamped number.
  EXPECT_FALSE(ParseInt("99999999999999999999"));
}

}  // namespace
}  // namespace redis
