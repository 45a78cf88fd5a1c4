#include "platform/pgdriver/pgdriver.h"

#include <gtest/gtest.h>

#include "platform/net/neterr.h"
#include "platform/sql/sql.h"
#include "testutil/sqlconflicts.h"
#include "testutil/sqlservers.h"

namespace pgdriver {
namespace {

std::shared_ptr<Driver> TheDriver() {
  static auto driver = std::make_shared<Driver>();
  return driver;
}

std::string TestURL(const std::string& addr) { return "postgres://postgres@" + addr + "/postgres?sslmode=disable"; }

std::shared_ptr<sql::DB> OpenDB(const std::string& url) {
  auto connector = TheDriver()->OpenConnector(url);
  EXPECT_TRUE(connector);
  return sql::DB::OpenDB(std::move(*connector));
}

std::string SQLState(const errs::Error& err) { return sqldriver::SQLStateOf(err); }

TEST(Server, ValuesRoundTrip) {
  QUARN_POSTGRES_ADDR(addr);
  auto db = OpenDB(TestURL(addr));
  context::Context ctx;
  std::string table = testutil::UniqueSQLName("pgvals");
  ASSERT_TRUE(db->ExecContext(ctx, "DROP TABLE IF EXISTS " + table));
  auto r = db->ExecContext(ctx, "CREATE TABLE " + table +
                                    " (id BIGINT PRIMARY KEY, s TEXT, b BYTEA, f FLOAT8, t TIMESTAMPTZ, ok BOOL, n TEXT)");
  ASSERT_TRUE(r) << r.error().Text();
  std::string tricky = "it's \"quoted\" \\ $1 ?";
  std::vector<uint8_t> bytes = {0, 1, 0x27, 0x5c, 0xff};
  timeutil::Time when = timeutil::Time::Unix(1700000000, 123456000);
  auto ins = db->ExecContext(ctx, "INSERT INTO " + table + " VALUES ($1, $2, $3, $4, $5, $6, $7)",
                             {int64_t{1}, tricky, bytes, 2.5, when, true, std::monostate()});
  ASSERT_TRUE(ins) << ins.error().Text();
  EXPECT_EQ((*ins)->RowsAffected().value(), 1);
  auto rows = db->QueryContext(ctx, "SELECT id, s, b, f, t, ok, n FROM " + table + " WHERE s = $1", {tricky});
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ((*rows)->Columns(), (std::vector<std::string>{"id", "s", "b", "f", "t", "ok", "n"}));
  ASSERT_TRUE((*rows)->Next()) << (*rows)->Err().Text();
  const auto& row = (*rows)->Row();
  EXPECT_EQ(std::get<int64_t>(row[0]), 1);
  EXPECT_EQ(std::get<std::string>(row[1]), tricky);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(row[2]), bytes);
  EXPECT_EQ(std::get<double>(row[3]), 2.5);
  EXPECT_EQ(std::get<timeutil::Time>(row[4]), when);
  EXPECT_EQ(std::get<bool>(row[5]), true);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(row[6]));
  EXPECT_FALSE((*rows)->Next());
  EXPECT_FALSE((*rows)->Err());
}

TEST(Server, ErrorsCarryTheSQLState) {
  QUARN_POSTGRES_ADDR(addr);
  auto db = OpenDB(TestURL(addr));
  context::Context ctx;
  std::string table = testutil::UniqueSQLName("pgdup");
  ASSERT_TRUE(db->ExecContext(ctx, "DROP TABLE IF EXISTS " + table));
  ASSERT_TRUE(db->ExecContext(ctx, "CREATE TABLE " + table + " (id INT PRIMARY KEY)"));
  ASSERT_TRUE(db->ExecContext(ctx, "INSERT INTO " + table + " VALUES (1)"));
  auto again = db->ExecContext(ctx, "INSERT INTO " + table + " VALUES (1)");
  ASSERT_FALSE(again);
  EXPECT_EQ(SQLState(again.error()), "23505");
  auto syntax = db->ExecContext(ctx, "SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(SQLState(syntax.error()), "42601");
}

TEST(Server, FailureWithTheFirstRowComesFromNext) {
  QUARN_POSTGRES_ADDR(addr);
  auto connector = TheDriver()->OpenConnector(TestURL(addr));
  auto conn = (*connector)->Connect(context::Background());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto* q = dynamic_cast<sqldriver::QueryerContext*>(conn->get());
  auto rows = q->QueryContext(context::Background(), "SELECT 1 / (x - 1) FROM generate_series(1, 3) x", {});
  ASSERT_TRUE(rows) << rows.error().Text();
  std::vector<sqldriver::Value> dest((*rows)->Columns().size());
  errs::Error err = (*rows)->Next(dest);
  EXPECT_EQ(SQLState(err), "22012") << err.Text();
  ASSERT_FALSE((*rows)->Close());
  rows->reset();
  // Rows of a second query after that one read as usual.
  auto again = q->QueryContext(context::Background(), "SELECT x FROM generate_series(1, 2) x", {});
  ASSERT_TRUE(again);
  std::vector<sqldriver::Value> one(1);
  EXPECT_FALSE((*again)->Next(one));
  EXPECT_EQ(std::get<int64_t>(one[0]), 1);
  EXPECT_FALSE((*again)->Next(one));
  EXPECT_TRUE(errs::Is((*again)->Next(one), errs::Eof()));
  ASSERT_FALSE((*again)->Close());
  ASSERT_FALSE((*conn)->Close());
}

TEST(Server, TransactionStatusAndPreparedStatements) {
  QUARN_POSTGRES_ADDR(addr);
  auto connector = TheDriver()->OpenConnector(TestURL(addr));
  auto conn = (*connector)->Connect(context::Background());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto* pg = dynamic_cast<Conn*>(conn->get());
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->TxStatus(), 'I');
  auto tx = (*conn)->Begin();
  ASSERT_TRUE(tx);
  EXPECT_EQ(pg->TxStatus(), 'T');
  auto* ex = dynamic_cast<sqldriver::ExecerContext*>(conn->get());
  EXPECT_FALSE(ex->ExecContext(context::Background(), "SELECT 1/0", {}));
  EXPECT_EQ(pg->TxStatus(), 'E');
  EXPECT_TRUE((*tx)->Commit());  // a failed transaction cannot commit
  EXPECT_EQ(pg->TxStatus(), 'I');
  auto stmt = (*conn)->Prepare("SELECT $1::int + $2::int");
  ASSERT_TRUE(stmt) << stmt.error().Text();
  EXPECT_EQ((*stmt)->NumInput(), 2);
  auto rows = (*stmt)->Query({int64_t{2}, int64_t{3}});
  ASSERT_TRUE(rows);
  std::vector<sqldriver::Value> v(1);
  ASSERT_FALSE((*rows)->Next(v));
  EXPECT_EQ(std::get<int64_t>(v[0]), 5);
  ASSERT_FALSE((*rows)->Close());
  ASSERT_FALSE((*stmt)->Close());
  ASSERT_FALSE((*conn)->Close());
}

TEST(Server, SerializationFailureAndDeadlock) {
  QUARN_POSTGRES_ADDR(addr);
  auto db = OpenDB(TestURL(addr));
  errs::Error serialization = testutil::MakeSerializationFailure(*db, testutil::UniqueSQLName("pgser"));
  EXPECT_EQ(SQLState(serialization), "40001") << serialization.Text();
  errs::Error victim = testutil::MakeDeadlock(*db, testutil::UniqueSQLName("pgdl"), "SET LOCAL deadlock_timeout = '50ms'");
  EXPECT_EQ(SQLState(victim), "40P01") << victim.Text();
}

TEST(Server, RefusedConnectionIsANetworkError) {
  auto db = OpenDB("postgres://postgres:hunter2@127.0.0.1:1/postgres?sslmode=disable");
  auto r = db->ExecContext(context::Background(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsNetError(r.error())) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("hunter2"), std::string::npos);
}

TEST(Connect, ErrorsNeverShowThePassword) {
  for (std::string name : {"postgres://u:se%ZZcret@127.0.0.1:1/db", "postgres://u:secret@127.0.0.1:notaport/db",
                           "host=127.0.0.1 port=1 password=secret bogus", "host=127.0.0.1 port=1 password='secret'",
                           "postgres://u@127.0.0.1:1/db?password=secret&sslmode=bogus"}) {
    auto conn = TheDriver()->Open(name);
    ASSERT_FALSE(conn) << name;
    EXPECT_EQ(conn.error().Text().find("cret"), std::string::npos) << conn.error().Text();
  }
}

TEST(Server, EndedContextCancelsTheStatement) {
  QUARN_POSTGRES_ADDR(addr);
  auto db = OpenDB(TestURL(addr));
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto r = db->ExecContext(ctx, "SELECT pg_sleep(20)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), context::DeadlineExceeded())) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(db->ExecContext(context::Background(), "SELECT 1"));
}

}  // namespace
}  // namespace pgdriver
