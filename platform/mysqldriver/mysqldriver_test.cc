/*
 * Exercises data source names as plain text first, then the driver against a running MySQL server,
 * mostly through the sql::DB pool. Server tests take an address from QUARN_MYSQL_ADDR, build a
 * name with TestDSN and open a pool with OpenDB; the refused-connection test needs no server. They
 * share one Driver and one database per process, so each test keeps to its own table and resets it
 * before relying on its contents. Results and errs::Error convert to bool in opposite senses: a
 * true Result is a success, a true Error is a failure.
 */
#include "platform/mysqldriver/mysqldriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/net/neterr.h"
#include "platform/sql/sql.h"
#include "testutil/sqlconflicts.h"
#include "testutil/sqlservers.h"

namespace mysqldriver {
namespace {

// Driver inherits enable_shared_from_this, so it has to be owned by a shared_ptr, not placed on
// the stack. The function-local static is built once, even with several threads calling.
std::shared_ptr<Driver> TheDriver() {
  static auto driver = std::make_shared<Driver>();
  return driver;
}

// A database of this test process on the shared server, made on first use.
std::string TestDSN(const std::string& addr, std::string_view params = "") {
  // The initializer runs on the first call only, so that call's addr decides where the database is
  // created; later calls reuse the name whatever addr they pass.
  static const std::string db = [&] {
    std::string name = testutil::UniqueSQLName("mysqldriver");
    // No database follows the slash, because the one the tests use does not exist yet.
    auto conn = TheDriver()->Open("root@tcp(" + addr + ")/");
    EXPECT_TRUE(conn) << conn.error().Text();
    // Running statements without preparing them is a separate interface, reached by a cast. The
    // pointer still belongs to conn, so it is used only before conn goes away.
    auto* execer = dynamic_cast<sqldriver::ExecerContext*>(conn->get());
    auto r = execer->ExecContext(context::Background(), "CREATE DATABASE IF NOT EXISTS " + name, {});
    EXPECT_TRUE(r) << r.error().Text();
    (void)(*conn)->Close();
    return name;
  }();
  std::string dsn = "root@tcp(" + addr + ")/" + db + "?parseTime=true";
  // params is appended as it stands, so callers must query-escape the values themselves.
  if (!params.empty()) dsn += "&" + std::string(params);
  return dsn;
}

// Opening does not reach the server: a bad address shows up at the first statement, as
// RefusedConnectionIsANetworkError expects.
std::shared_ptr<sql::DB> OpenDB(const std::string& dsn) {
  auto connector = TheDriver()->OpenConnector(dsn);
  EXPECT_TRUE(connector) << connector.error().Text();
  return sql::DB::OpenDB(std::move(*connector));
}

TEST(DSN, FormatAndParseRoundTrip) {
  Config cfg;
  cfg.user = "u";
  // The password holds the separators ':', '@' and '/', and the expected text leaves them
  // unescaped. The parser therefore cannot split at the first '@' or '/' it meets.
  cfg.passwd = "p:@/w";
  cfg.has_passwd = true;
  cfg.addr = "db.example:4000";
  cfg.dbname = "meta";
  // Differs from the 64 MiB default, so the value must show in the text, as
  // maxAllowedPacket=1048576, sorted by name among the entries of params.
  cfg.max_allowed_packet = 1 << 20;
  cfg.params = {{"charset", "utf8mb4"}, {"time_zone", "'+00:00'"}, {"parseTime", "true"}};
  std::string dsn = cfg.FormatDSN();
  EXPECT_EQ(dsn,
            "u:p:@/w@tcp(db.example:4000)/meta?charset=utf8mb4&maxAllowedPacket=1048576&parseTime=true&"
            "time_zone=%27%2B00%3A00%27");
  auto back = ParseDSN(dsn);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->user, "u");
  EXPECT_EQ(back->passwd, "p:@/w");
  EXPECT_EQ(back->addr, "db.example:4000");
  EXPECT_EQ(back->dbname, "meta");
  EXPECT_EQ(back->max_allowed_packet, 1 << 20);
  // Equality also shows that maxAllowedPacket went to its own field and did not stay behind in
  // params.
  EXPECT_EQ(back->params, cfg.params);
}

TEST(DSN, ErrorsNeverShowThePassword) {
  // In order: no slash before a database name, an unclosed address, an unknown network, a
  // parseTime that is not a boolean, a zone other than UTC, and a parameter name containing ';',
  // which would otherwise end up in the text of a SET statement.
  for (std::string dsn : {"u:secret@tcp(h:1)", "u:secret@tcp(h:1/db", "u:secret@bogus(h)/db",
                          "u:secret@tcp(h)/db?parseTime=maybe", "u:secret@tcp(h)/db?loc=Europe%2FBerlin",
                          "u:secret@tcp(h)/db?bad;name=1"}) {
    auto cfg = ParseDSN(dsn);
    ASSERT_FALSE(cfg) << dsn;
    EXPECT_EQ(cfg.error().Text().find("secret"), std::string::npos) << cfg.error().Text();
  }
}

TEST(Server, ValuesRoundTripWithEscaping) {
  QUARN_MYSQL_ADDR(addr);
  auto db = OpenDB(TestDSN(addr));
  context::Context ctx;
  std::string table = "vals";
  ASSERT_TRUE(db->ExecContext(ctx, "DROP TABLE IF EXISTS " + table));
  auto r = db->ExecContext(ctx, "CREATE TABLE " + table +
                                    " (id BIGINT PRIMARY KEY, s TEXT, b BLOB, f DOUBLE, t DATETIME(6), n TEXT)");
  ASSERT_TRUE(r) << r.error().Text();
  // Quotes and the backslash test escaping; the '?' must not be counted as another placeholder,
  // nor ';' and "--" end the statement or start a comment.
  std::string tricky = "it's a \"test\" \\ with ? and ; -- not a comment";
  // A zero byte, a single quote (0x27), a backslash (0x5c) and 0xff, which is not valid UTF-8: the
  // value must travel by length and as binary.
  std::vector<uint8_t> bytes = {0, 1, 0x27, 0x5c, 0xff};
  // The fraction is a whole number of microseconds, 123456, which is all DATETIME(6) can store;
  // finer digits would not come back equal.
  timeutil::Time when = timeutil::Time::Unix(1700000000, 123456000);
  auto ins = db->ExecContext(ctx, "INSERT INTO " + table + " VALUES (?, ?, ?, ?, ?, ?)",
                             {int64_t{1}, tricky, bytes, 2.5, when, std::monostate()});
  ASSERT_TRUE(ins) << ins.error().Text();
  EXPECT_EQ((*ins)->RowsAffected().value(), 1);
  // The tricky string is also the filter, so finding the row proves that it compares equal on the
  // server, not just that it survives reading.
  auto rows = db->QueryContext(ctx, "SELECT id, s, b, f, t, n FROM " + table + " WHERE s = ?", {tricky});
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ((*rows)->Columns(), (std::vector<std::string>{"id", "s", "b", "f", "t", "n"}));
  ASSERT_TRUE((*rows)->Next()) << (*rows)->Err().Text();
  const auto& row = (*rows)->Row();
  EXPECT_EQ(std::get<int64_t>(row[0]), 1);
  EXPECT_EQ(std::get<std::string>(row[1]), tricky);
  // std::get throws on another alternative, so these lines check the type as well as the value:
  // BLOB arrives as bytes, TEXT as a string.
  EXPECT_EQ(std::get<std::vector<uint8_t>>(row[2]), bytes);
  EXPECT_EQ(std::get<double>(row[3]), 2.5);
  EXPECT_EQ(std::get<timeutil::Time>(row[4]), when);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(row[5]));
  EXPECT_FALSE((*rows)->Next());
  // Next returns false both at the end and on a failure; Err tells the two apart.
  EXPECT_FALSE((*rows)->Err());
  // The wrong number of arguments is refused before anything is sent.
  EXPECT_FALSE(db->ExecContext(ctx, "SELECT ?, ?", {int64_t{1}}));
}

TEST(Server, DuplicateKeyCarriesTheServerNumber) {
  QUARN_MYSQL_ADDR(addr);
  auto db = OpenDB(TestDSN(addr));
  context::Context ctx;
  ASSERT_TRUE(db->ExecContext(ctx, "DROP TABLE IF EXISTS dup"));
  ASSERT_TRUE(db->ExecContext(ctx, "CREATE TABLE dup (id INT PRIMARY KEY)"));
  ASSERT_TRUE(db->ExecContext(ctx, "INSERT INTO dup VALUES (1)"));
  auto again = db->ExecContext(ctx, "INSERT INTO dup VALUES (1)");
  ASSERT_FALSE(again);
  auto e = AsMySQLError(again.error());
  ASSERT_TRUE(e) << again.error().Text();
  // 1062 is MySQL's duplicate-entry error; SQLSTATE 23000 is the wider class of integrity
  // constraint violations.
  EXPECT_EQ(e->Number, 1062);
  EXPECT_EQ(e->SQLState, "23000");
  // The connection is fine afterwards.
  EXPECT_TRUE(db->ExecContext(ctx, "INSERT INTO dup VALUES (2)"));
}

TEST(Server, TransactionsCommitAndRollBack) {
  QUARN_MYSQL_ADDR(addr);
  auto db = OpenDB(TestDSN(addr));
  context::Context ctx;
  ASSERT_TRUE(db->ExecContext(ctx, "DROP TABLE IF EXISTS txt"));
  // InnoDB is named because an engine without transactions would keep row 1 after the rollback.
  ASSERT_TRUE(db->ExecContext(ctx, "CREATE TABLE txt (id INT PRIMARY KEY) ENGINE=InnoDB"));
  {
    auto tx = db->BeginTx(ctx, {sqldriver::IsolationLevel::Serializable, false});
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE((*tx)->ExecContext(ctx, "INSERT INTO txt VALUES (1)"));
    ASSERT_FALSE((*tx)->Rollback());
  }
  {
    auto tx = db->BeginTx(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->ExecContext(ctx, "INSERT INTO txt VALUES (2)"));
    ASSERT_FALSE((*tx)->Commit());
  }
  auto rows = db->QueryContext(ctx, "SELECT id FROM txt");
  ASSERT_TRUE(rows);
  std::vector<int64_t> ids;
  while ((*rows)->Next()) ids.push_back(std::get<int64_t>((*rows)->Row()[0]));
  // Row 1 was rolled back and row 2 committed, so only 2 remains.
  EXPECT_EQ(ids, std::vector<int64_t>{2});
}

TEST(Server, DeadlockBetweenTwoConnections) {
  QUARN_MYSQL_ADDR(addr);
  auto db = OpenDB(TestDSN(addr));
  // The short lock wait bounds the test if no deadlock is detected; that wait would end in error
  // 1205, not the 1213 expected below.
  errs::Error victim = testutil::MakeDeadlock(*db, "dl", "SET innodb_lock_wait_timeout = 5");
  ASSERT_TRUE(victim) << "no deadlock reported";
  auto e = AsMySQLError(victim);
  ASSERT_TRUE(e) << victim.Text();
  EXPECT_EQ(e->Number, 1213);
}

TEST(Server, RefusedConnectionIsANetworkError) {
  // A port that was free a moment ago and has no listener.
  auto db = OpenDB("root@tcp(127.0.0.1:1)/x");
  auto r = db->ExecContext(context::Background(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsNetError(r.error())) << r.error().Text();
  // The failure comes from connecting, before a server could answer, so there is no server number
  // to carry.
  EXPECT_FALSE(AsMySQLError(r.error()));
}

TEST(Server, EndedContextStopsABlockedQuery) {
  QUARN_MYSQL_ADDR(addr);
  auto db = OpenDB(TestDSN(addr));
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto r = db->ExecContext(ctx, "SELECT SLEEP(20)");
  ASSERT_FALSE(r);
  // Shutting the socket down makes the library call fail with a lost connection; the caller must
  // see the context's error instead.
  EXPECT_TRUE(errs::Is(r.error(), context::DeadlineExceeded())) << r.error().Text();
  // Ten seconds lies well between the 200 ms deadline and the 20 s sleep, so passing shows the
  // query was cut short, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The pool drops the broken connection and the next statement gets a fresh one.
  EXPECT_TRUE(db->ExecContext(context::Background(), "SELECT 1"));
}

TEST(Server, ConnectionsLentToOneTaskAtATime) {
  QUARN_MYSQL_ADDR(addr);
  auto db = OpenDB(TestDSN(addr));
  context::Context ctx;
  ASSERT_TRUE(db->ExecContext(ctx, "CREATE TABLE IF NOT EXISTS counts (id INT PRIMARY KEY, n INT)"));
  // REPLACE sets the counter back to 0 even when the table already exists, which the exact total
  // at the end depends on.
  ASSERT_TRUE(db->ExecContext(ctx, "REPLACE INTO counts VALUES (1, 0)"));
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; t++) {
    workers.emplace_back([&] {
      for (int i = 0; i < 25; i++) {
        // Failures are counted rather than asserted, since a fatal assertion in a worker would
        // only leave the lambda. The increment is one statement, so the server's row lock keeps
        // concurrent updates from being lost.
        if (!db->ExecContext(ctx, "UPDATE counts SET n = n + ? WHERE id = 1", {int64_t{1}})) failures++;
        auto rows = db->QueryContext(ctx, "SELECT n FROM counts WHERE id = 1");
        if (!rows || !(*rows)->Next()) failures++;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  auto rows = db->QueryContext(ctx, "SELECT n FROM counts WHERE id = 1");
  ASSERT_TRUE(rows && (*rows)->Next());
  // 8 threads times 25 increments of 1 gives 200; a lost or repeated update would change it.
  EXPECT_EQ(std::get<int64_t>((*rows)->Row()[0]), 200);
}

TEST(Server, SessionVariablesFromParameters) {
  QUARN_MYSQL_ADDR(addr);
  // The escaped quotes decode to '+00:00' with its quotes, as SET needs an SQL literal.
  // multiStatements is a driver option, not a session variable, and is what permits the two
  // statements in one text at the end.
  auto db = OpenDB(TestDSN(addr, "time_zone=%27%2B00%3A00%27&sql_mode=%27STRICT_TRANS_TABLES%27&multiStatements=true"));
  auto rows = db->QueryContext(context::Background(), "SELECT @@session.time_zone, @@session.sql_mode");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_TRUE((*rows)->Next()) << (*rows)->Err().Text();
  EXPECT_EQ(std::get<std::string>((*rows)->Row()[0]), "+00:00");
  EXPECT_EQ(std::get<std::string>((*rows)->Row()[1]), "STRICT_TRANS_TABLES");
  ASSERT_FALSE((*rows)->Close());
  EXPECT_TRUE(db->ExecContext(context::Background(), "SELECT 1; SELECT 2"));
}

}  // namespace
}  // namespace mysqldriver
