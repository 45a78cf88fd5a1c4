#include "shared/dbutil/retrydb/retrydb.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/mysqldriver/mysqldriver.h"
#include "platform/net/neterr.h"
#include "platform/pgdriver/pgdriver.h"
#include "platform/sql/sql.h"
#include "testutil/sqlconflicts.h"
#include "testutil/sqlservers.h"

namespace retrydb {
namespace {

constexpr const char* kEvents[] = {"db_error_eof", "db_error_conn_reset", "db_net_error", "db_error_conn_refused"};

// The retrydb event each call marked, or "" for none.
std::string EventOf(const std::function<void()>& fn) {
  int64_t before[4];
  for (int i = 0; i < 4; i++) before[i] = Mon().GetMeter(kEvents[i]).Total();
  fn();
  std::string marked;
  for (int i = 0; i < 4; i++) {
    if (Mon().GetMeter(kEvents[i]).Total() != before[i]) marked += kEvents[i];
  }
  return marked;
}

struct Case {
  std::string name;
  errs::Error err;
  bool loss;
  bool want;
  std::string event;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.name << ": the error was not made";
    bool got = false;
    std::string event = EventOf([&] { got = shouldRetry(c.err, c.loss); });
    EXPECT_EQ(got, c.want) << c.name << ": " << c.err.Text();
    EXPECT_EQ(event, c.event) << c.name;
  }
}

errs::Error MySQLErr(uint16_t n) { return mysqldriver::WithMySQLError(errs::New("mysql"), n, "HY000"); }
errs::Error PgErr(std::string_view code) { return sqldriver::WithSQLState(errs::New("pg"), code); }

TEST(ShouldRetry, EachStepInOrder) {
  errs::Error refused = sqldriver::ErrnoError("dial tcp", ECONNREFUSED);
  errs::Error reset = sqldriver::ErrnoError("read tcp", ECONNRESET);
  RunCases({
      // Step 1: the server number decides, and no later step runs.
      {"mysql 1213", MySQLErr(1213), false, true, ""},
      {"mysql 8022", MySQLErr(8022), false, true, ""},
      {"mysql 9007", errs::Wrap("outer", MySQLErr(9007)), false, true, ""},
      {"mysql 1062 with an SQLSTATE too", sqldriver::WithSQLState(MySQLErr(1062), "40001"), false, false, ""},
      {"mysql 1062 with a refused connection", errs::Combine({MySQLErr(1062), refused}), false, false, ""},
      // Step 2: the SQLSTATE decides.
      {"40001", PgErr("40001"), false, true, ""},
      {"40P01", PgErr("40P01"), false, true, ""},
      {"57P01", PgErr("57P01"), false, true, ""},
      {"CR000", errs::Wrap("query", PgErr("CR000")), false, true, ""},
      {"23505", PgErr("23505"), false, false, ""},
      {"four characters", PgErr("4000"), false, false, ""},
      {"six characters", PgErr("40001X"), false, false, ""},
      {"sqlstate before eof", errs::Combine({PgErr("23505"), errs::Eof()}), true, false, ""},
      // Steps 3 to 5: a lost connection, retried only when the caller says so.
      {"eof", errs::Wrap("read", errs::Eof()), false, false, "db_error_eof"},
      {"eof with loss", errs::Eof(), true, true, "db_error_eof"},
      {"unexpected eof", sqldriver::UnexpectedEof(), true, true, "db_error_eof"},
      {"reset", reset, false, false, "db_error_conn_reset"},
      {"reset with loss", reset, true, true, "db_error_conn_reset"},
      {"network error", net::NetError(errs::New("i/o timeout"), true), false, false, "db_net_error"},
      {"network error with loss", net::NetError(errs::New("broken"), false), true, true, "db_net_error"},
      // A refused connection wrapped in a network error is a network error; a bare one is retried.
      {"wrapped refused", net::NetError(refused, false), false, false, "db_net_error"},
      {"bare refused", refused, false, true, "db_error_conn_refused"},
      {"bare refused, wrapped by text", errs::Wrap("connect", refused), false, true, "db_error_conn_refused"},
      // Step 7.
      {"other", errs::New("boom"), true, false, ""},
      {"ended context", context::Canceled(), false, false, ""},
  });
}

TEST(ShouldRetry, ErrorsOfTheRealDrivers) {
  QUARN_MYSQL_ADDR(my_addr);
  QUARN_POSTGRES_ADDR(pg_addr);
  auto my_driver = std::make_shared<mysqldriver::Driver>();
  auto pg_driver = std::make_shared<pgdriver::Driver>();
  auto open = [](sqldriver::DriverContext& d, const std::string& name) {
    auto c = d.OpenConnector(name);
    EXPECT_TRUE(c);
    return sql::DB::OpenDB(std::move(*c));
  };
  context::Context ctx;
  std::string dbname = testutil::UniqueSQLName("retrydb");
  auto root = open(*my_driver, "root@tcp(" + my_addr + ")/");
  ASSERT_TRUE(root->ExecContext(ctx, "CREATE DATABASE IF NOT EXISTS " + dbname));
  auto my = open(*my_driver, "root@tcp(" + my_addr + ")/" + dbname);
  ASSERT_TRUE(my->ExecContext(ctx, "CREATE TABLE IF NOT EXISTS dup (id INT PRIMARY KEY)"));
  (void)my->ExecContext(ctx, "INSERT INTO dup VALUES (1)");
  auto dup = my->ExecContext(ctx, "INSERT INTO dup VALUES (1)");
  auto pg = open(*pg_driver, "postgres://postgres@" + pg_addr + "/postgres?sslmode=disable");
  auto my_refused = open(*my_driver, "root@tcp(127.0.0.1:1)/x")->ExecContext(ctx, "SELECT 1");
  auto pg_refused =
      open(*pg_driver, "postgres://postgres@127.0.0.1:1/postgres?sslmode=disable")->ExecContext(ctx, "SELECT 1");
  ASSERT_FALSE(dup);
  ASSERT_FALSE(my_refused);
  ASSERT_FALSE(pg_refused);
  RunCases({
      {"mysql duplicate key", dup.error(), false, false, ""},
      {"mysql deadlock", testutil::MakeDeadlock(*my, "dl", "SET innodb_lock_wait_timeout = 5"), false, true, ""},
      {"postgres serialization failure", testutil::MakeSerializationFailure(*pg, testutil::UniqueSQLName("rser")),
       false, true, ""},
      {"postgres deadlock",
       testutil::MakeDeadlock(*pg, testutil::UniqueSQLName("rdl"), "SET LOCAL deadlock_timeout = '50ms'"), false, true,
       ""},
      {"mysql refused connection", my_refused.error(), false, false, "db_net_error"},
      {"postgres refused connection", pg_refused.error(), false, false, "db_net_error"},
  });
}

TEST(RetryConflict, RunsAgainOutsideATransactionOnly) {
  metrics::Scope scope("retrydb-test");
  errs::Error deadlock = MySQLErr(1213);
  for (bool in_tx : {false, true}) {
    int attempts = 0;
    int64_t before = scope.GetMeter("needed_retry").Total();
    auto r = RetryConflict<int>(
        context::Background(), scope, [&] { return in_tx; },
        [&]() -> errs::Result<int> {
          if (++attempts <= 3) return errs::Unexpected(deadlock);
          return 42;
        });
    if (in_tx) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(errs::Is(r.error(), deadlock));
      EXPECT_EQ(attempts, 1);
      EXPECT_EQ(scope.GetMeter("needed_retry").Total(), before);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 42);
      EXPECT_EQ(attempts, 4);
      EXPECT_EQ(scope.GetMeter("needed_retry").Total(), before + 3);
    }
  }
}

TEST(RetryConflict, NotRetryableErrorAndEndedContextStopTheLoop) {
  metrics::Scope scope("retrydb-test2");
  int attempts = 0;
  auto r = RetryConflict<int>(
      context::Background(), scope, [] { return false; },
      [&]() -> errs::Result<int> {
        attempts++;
        return errs::Unexpected(MySQLErr(1062));
      });
  EXPECT_FALSE(r);
  EXPECT_EQ(attempts, 1);
  // A database that keeps refusing: the loop waits between attempts and ends with the context.
  attempts = 0;
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto refused = RetryConflict<int>(
      ctx, scope, [] { return false; },
      [&]() -> errs::Result<int> {
        attempts++;
        return errs::Unexpected(sqldriver::ErrnoError("dial", ECONNREFUSED));
      });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused);
  EXPECT_TRUE(sqldriver::HasErrno(refused.error(), ECONNREFUSED));
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
  // Backed off: with a 100ms cap, 300ms hold a handful of attempts, not thousands.
  EXPECT_LT(attempts, 20);
  EXPECT_GT(attempts, 2);
}

TEST(Backoff, DoublesUpToTheCap) {
  EXPECT_EQ(Backoff(0), std::chrono::milliseconds(1));
  EXPECT_EQ(Backoff(1), std::chrono::milliseconds(2));
  EXPECT_EQ(Backoff(6), std::chrono::milliseconds(64));
  EXPECT_EQ(Backoff(7), std::chrono::milliseconds(100));
  EXPECT_EQ(Backoff(1000), std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace retrydb
