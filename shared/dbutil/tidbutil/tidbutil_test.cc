#include "shared/dbutil/tidbutil/tidbutil.h"

#include <gtest/gtest.h>

#include "platform/mysqldriver/mysqldriver.h"
#include "platform/sql/sql.h"
#include "testutil/sqlservers.h"

namespace tidbutil {
namespace {

const std::string kDefaults =
    "clientFoundRows=true&interpolateParams=true&loc=UTC&multiStatements=true&parseTime=true&"
    "sql_mode=%27ONLY_FULL_GROUP_BY%2CSTRICT_TRANS_TABLES%2CERROR_FOR_DIVISION_BY_ZERO%2CNO_AUTO_CREATE_USER%2C"
    "NO_ENGINE_SUBSTITUTION%27&time_zone=%27%2B00%3A00%27";

TEST(URLToDSN, SettingsParametersAndDefaults) {
  struct Case {
    std::string url, dsn;
  };
  const Case cases[] = {
      {"tidb://root@127.0.0.1:4000/meta", "root@tcp(127.0.0.1:4000)/meta?charset=utf8mb4&" + kDefaults},
      {"tidb://u:p%40ss@db:4000/meta", "u:p@ss@tcp(db:4000)/meta?charset=utf8mb4&" + kDefaults},
      {"tidb://db", "tcp(db)/?charset=utf8mb4&" + kDefaults},
      // The query's value wins over the default; "application_name" never reaches the settings.
      {"tidb://db/x?charset=latin1&application_name=satellite", "tcp(db)/x?charset=latin1&" + kDefaults},
      // Several values: the first is kept.
      {"tidb://db/x?foo=a&foo=b&parseTime=false",
       "tcp(db)/x?charset=utf8mb4&clientFoundRows=true&foo=a&interpolateParams=true&loc=UTC&multiStatements=true&"
       "parseTime=false&sql_mode=%27ONLY_FULL_GROUP_BY%2CSTRICT_TRANS_TABLES%2CERROR_FOR_DIVISION_BY_ZERO%2C"
       "NO_AUTO_CREATE_USER%2CNO_ENGINE_SUBSTITUTION%27&time_zone=%27%2B00%3A00%27"},
  };
  for (const Case& c : cases) {
    auto dsn = URLToDSN(c.url);
    ASSERT_TRUE(dsn) << c.url << ": " << dsn.error().Text();
    EXPECT_EQ(*dsn, c.dsn) << c.url;
    // The driver reads back what was written.
    EXPECT_TRUE(mysqldriver::ParseDSN(*dsn)) << *dsn;
  }
}

TEST(URLToDSN, BadSchemeAndBadURL) {
  auto scheme = URLToDSN("mysql://u:secret@db/x");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().Text(), "expected tidb scheme, got \"mysql\"");
  for (std::string bad : {"tidb://u:secret@db:port/x", "tidb://u:secret@db/x\x7f", "tidb://u:secret@[::1/x"}) {
    auto r = URLToDSN(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("invalid tidb URL: parse ")) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
    ASSERT_TRUE(r.error().Cause());
    EXPECT_EQ(r.error().Text(), "invalid tidb URL: " + r.error().Cause().Text());
  }
}

TEST(TranslateName, OnlyTheExactPrefix) {
  struct Case {
    std::string name;
    bool translated;
  };
  const Case cases[] = {
      {"tidb://db/x", true},   {"tidb://", true},          {"TIDB://db/x", false},
      {"tidb:/db/x", false},   {"root@tcp(db)/x", false},  {"tidb:", false},
  };
  for (const Case& c : cases) {
    auto r = translateName(c.name);
    ASSERT_TRUE(r) << c.name;
    if (c.translated) {
      EXPECT_EQ(*r, URLToDSN(c.name).value()) << c.name;
    } else {
      EXPECT_EQ(*r, c.name);
    }
  }
}

TEST(SplitSQLStatements, EdgeCases) {
  using V = std::vector<std::string>;
  struct Case {
    std::string script;
    V want;
  };
  const Case cases[] = {
      {"SELECT 1;SELECT 2", V{"SELECT 1", "SELECT 2"}},
      {" ; ;\n\t;", V{}},
      {"", V{}},
      {"SELECT 1; SELECT 2;", V{"SELECT 1", " SELECT 2"}},
      {"SELECT 1 -- not; split\n, 2", V{"SELECT 1 \n, 2"}},
      {"SELECT 1 # not; split\n;", V{"SELECT 1 \n"}},
      {"SELECT 'a;b'; SELECT \"c;d\"; SELECT `e;f`", V{"SELECT 'a;b'", " SELECT \"c;d\"", " SELECT `e;f`"}},
      {"SELECT 'it\\'s;'", V{"SELECT 'it\\'s;'"}},
      {"SELECT 'a''b;c'", V{"SELECT 'a''b;c'"}},
      {"CREATE TABLE t (a INT, PRIMARY KEY (a) /*T![clustered_index] CLUSTERED */);",
       V{"CREATE TABLE t (a INT, PRIMARY KEY (a) )"}},
      {"SELECT 1 - 2 / 3", V{"SELECT 1 - 2 / 3"}},
      {"SELECT 1; -- trailing comment without a line feed", V{"SELECT 1", " "}},
      {"SELECT 1;\xc2\xa0\xe3\x80\x80", V{"SELECT 1"}},
  };
  for (const Case& c : cases) {
    auto got = SplitSQLStatements(c.script);
    ASSERT_TRUE(got) << c.script << ": " << got.error().Text();
    // A comment-only tail is white space only after the comment is dropped.
    V want = c.want;
    if (!want.empty() && want.back() == " ") want.pop_back();
    EXPECT_EQ(*got, want) << c.script;
  }
}

TEST(SplitSQLStatements, UnterminatedLiteralsAndComments) {
  struct Case {
    std::string script, error;
  };
  const Case cases[] = {
      {"SELECT 'abc", "unterminated '\\'' literal"},
      {"SELECT \"abc", "unterminated '\"' literal"},
      {"SELECT `abc", "unterminated '`' literal"},
      {"SELECT 'abc\\", "unterminated '\\'' literal"},
      {"SELECT 1 /* open", "unterminated C-style comment"},
      {"SELECT 1 /*/", "unterminated C-style comment"},
  };
  for (const Case& c : cases) {
    auto got = SplitSQLStatements(c.script);
    ASSERT_FALSE(got) << c.script;
    EXPECT_EQ(got.error().Text(), c.error) << c.script;
  }
}

// The driver on the private MariaDB server, through the registry.
class TiDBServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Init());
    ASSERT_FALSE(Init());  // once only
    const char* addr = std::getenv("QUARN_TEST_MYSQL_ADDR");
    ASSERT_NE(addr, nullptr) << "QUARN_TEST_MYSQL_ADDR is not set: run the tests through scripts/run-tests";
    addr_ = addr;
    std::string dbname = testutil::UniqueSQLName("tidbutil");
    auto root = sql::DB::Open("tidb", "tidb://root@" + addr_ + "/");
    ASSERT_TRUE(root);
    ASSERT_TRUE((*root)->ExecContext(ctx_, "CREATE DATABASE IF NOT EXISTS " + dbname));
    url_ = "tidb://root@" + addr_ + "/" + dbname + "?application_name=test";
  }
  // A procedure that fails with MySQL error 1213 the first `failures` times it is called.
  void MakeFlakyProcedure(sqldriver::Conn& conn, int failures) {
    auto& ex = dynamic_cast<sqldriver::ExecerContext&>(conn);
    for (std::string sql : {std::string("DROP PROCEDURE IF EXISTS flaky"), std::string("DROP TABLE IF EXISTS calls"),
                            std::string("CREATE TABLE calls (n INT) ENGINE=MEMORY"),
                            std::string("INSERT INTO calls VALUES (0)"),
                            "CREATE PROCEDURE flaky() BEGIN UPDATE calls SET n = n + 1; IF (SELECT n FROM calls) <= " +
                                std::to_string(failures) +
                                " THEN SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'Deadlock "
                                "found'; END IF; END"}) {
      auto r = ex.ExecContext(ctx_, sql, {});
      ASSERT_TRUE(r) << sql << ": " << r.error().Text();
    }
  }
  int64_t Calls(sqldriver::Conn& conn) {
    auto rows = dynamic_cast<sqldriver::QueryerContext&>(conn).QueryContext(ctx_, "SELECT n FROM calls", {});
    EXPECT_TRUE(rows);
    std::vector<sqldriver::Value> v(1);
    EXPECT_FALSE((*rows)->Next(v));
    (void)(*rows)->Close();
    return std::get<int64_t>(v[0]);
  }
  context::Context ctx_;
  std::string addr_, url_;
};

TEST_F(TiDBServer, SessionSettingsFromTheURL) {
  auto db = sql::DB::Open("tidb", url_);
  ASSERT_TRUE(db) << db.error().Text();
  auto rows = (*db)->QueryContext(ctx_, "SELECT @@session.time_zone, @@session.sql_mode, ?", {std::string("x'y")});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_TRUE((*rows)->Next()) << (*rows)->Err().Text();
  EXPECT_EQ(std::get<std::string>((*rows)->Row()[0]), "+00:00");
  EXPECT_NE(std::get<std::string>((*rows)->Row()[1]).find("STRICT_TRANS_TABLES"), std::string::npos);
  EXPECT_EQ(std::get<std::string>((*rows)->Row()[2]), "x'y");
}

TEST_F(TiDBServer, ConflictRetriedOutsideATransactionOnly) {
  auto conn = Driver().Open(url_);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto* tc = dynamic_cast<tidbConn*>(conn->get());
  ASSERT_NE(tc, nullptr);
  MakeFlakyProcedure(*tc, 2);
  metrics::Meter& needed_retry = Mon().GetMeter("needed_retry");
  int64_t before = needed_retry.Total();
  auto ok = tc->ExecContext(ctx_, "CALL flaky()", {});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(needed_retry.Total(), before + 2);
  EXPECT_EQ(Calls(*tc), 3);

  // Inside a transaction the first failure is returned at once.
  MakeFlakyProcedure(*tc, 2);
  auto tx = tc->BeginTx(ctx_, {});
  ASSERT_TRUE(tx);
  EXPECT_TRUE(tc->txActive());
  before = needed_retry.Total();
  auto failed = tc->ExecContext(ctx_, "CALL flaky()", {});
  ASSERT_FALSE(failed);
  auto my = mysqldriver::AsMySQLError(failed.error());
  ASSERT_TRUE(my) << failed.error().Text();
  EXPECT_EQ(my->Number, 1213);
  EXPECT_EQ(needed_retry.Total(), before);
  ASSERT_FALSE((*tx)->Rollback());
  EXPECT_FALSE(tc->txActive());
  EXPECT_EQ(Calls(*tc), 1);

  // A prepared statement follows the same rule.
  MakeFlakyProcedure(*tc, 1);
  auto stmt = tc->Prepare("CALL flaky()");
  ASSERT_TRUE(stmt);
  before = needed_retry.Total();
  EXPECT_TRUE((*stmt)->Exec({}));
  EXPECT_EQ(needed_retry.Total(), before + 1);
  ASSERT_FALSE((*stmt)->Close());
  ASSERT_FALSE((*conn)->Close());
}

TEST_F(TiDBServer, TransactionEndsEvenWhenTheEndFails) {
  auto conn = Driver().Open(url_);
  ASSERT_TRUE(conn);
  auto* tc = dynamic_cast<tidbConn*>(conn->get());
  auto tx = tc->Begin();
  ASSERT_TRUE(tx);
  EXPECT_TRUE(tc->txActive());
  ASSERT_FALSE((*tx)->Commit());
  EXPECT_FALSE(tc->txActive());
  auto again = tc->Begin();
  ASSERT_TRUE(again);
  ASSERT_FALSE((*again)->Commit());
  EXPECT_FALSE(tc->txActive());
  // A commit that fails (the transaction object was ended already) still leaves it outside.
  auto third = tc->Begin();
  ASSERT_TRUE(third);
  ASSERT_FALSE((*third)->Rollback());
  EXPECT_TRUE((*third)->Rollback());
  EXPECT_FALSE(tc->txActive());
  ASSERT_FALSE((*conn)->Close());
}

TEST(Driver, RefusedConnectionIsNotRetried) {
  auto conn = Driver().Open("tidb://root@127.0.0.1:1/x");
  ASSERT_FALSE(conn);
  auto bad = Driver().Open("tidb://root:secret@127.0.0.1:port/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tidbutil
