#include "shared/dbutil/cockroachutil/cockroachutil.h"

#include <gtest/gtest.h>

#include "platform/sql/sql.h"
#include "testutil/sqlservers.h"

namespace cockroachutil {
namespace {

TEST(RewriteName, OnlyTheExactPrefix) {
  EXPECT_EQ(rewriteName("cockroach://root@db:26257/x"), "postgres://root@db:26257/x");
  EXPECT_EQ(rewriteName("cockroach://"), "postgres://");
  EXPECT_EQ(rewriteName("Cockroach://db/x"), "Cockroach://db/x");
  EXPECT_EQ(rewriteName("postgres://db/x"), "postgres://db/x");
  EXPECT_EQ(rewriteName("cockroach:/db"), "cockroach:/db");
}

// Rows from a list, counting what the wrapper asks.
class FakeRows : public sqldriver::Rows {
 public:
  FakeRows(std::vector<errs::Result<int64_t>> rows, int* nexts) : rows_(std::move(rows)), nexts_(nexts) {}
  std::vector<std::string> Columns() override { return {"n"}; }
  errs::Error Next(std::vector<sqldriver::Value>& dest) override {
    ++*nexts_;
    if (pos_ >= rows_.size()) return errs::Eof();
    auto& r = rows_[pos_++];
    if (!r) return r.error();
    dest[0] = *r;
    return errs::Error();
  }
  errs::Error Close() override { return errs::Error(); }

 private:
  std::vector<errs::Result<int64_t>> rows_;
  size_t pos_ = 0;
  int* nexts_;
};

TEST(WrapRows, ReadsTheFirstRowAhead) {
  int nexts = 0;
  std::unique_ptr<sqldriver::Rows> rows(new FakeRows({int64_t{7}, int64_t{8}}, &nexts));
  auto wrapped = wrapRows(rows);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(nexts, 1);
  std::vector<sqldriver::Value> v(1);
  ASSERT_FALSE((*wrapped)->Next(v));
  EXPECT_EQ(std::get<int64_t>(v[0]), 7);
  EXPECT_EQ(nexts, 1);  // handed out without asking the driver
  ASSERT_FALSE((*wrapped)->Next(v));
  EXPECT_EQ(std::get<int64_t>(v[0]), 8);
  EXPECT_TRUE(errs::Is((*wrapped)->Next(v), errs::Eof()));
}

TEST(WrapRows, NoRowsAnswersEndOfRowsWithoutTheDriver) {
  int nexts = 0;
  std::unique_ptr<sqldriver::Rows> rows(new FakeRows({}, &nexts));
  auto wrapped = wrapRows(rows);
  ASSERT_TRUE(wrapped);
  std::vector<sqldriver::Value> v(1);
  EXPECT_TRUE(errs::Is((*wrapped)->Next(v), errs::Eof()));
  EXPECT_TRUE(errs::Is((*wrapped)->Next(v), errs::Eof()));
  EXPECT_EQ(nexts, 1);
}

TEST(WrapRows, FirstRowFailureIsTheError) {
  int nexts = 0;
  errs::Error conflict = sqldriver::WithSQLState(errs::New("conflict"), "40001");
  std::unique_ptr<sqldriver::Rows> rows(new FakeRows({errs::Unexpected(conflict)}, &nexts));
  auto wrapped = wrapRows(rows);
  ASSERT_FALSE(wrapped);
  EXPECT_TRUE(errs::Is(wrapped.error(), conflict));
  EXPECT_NE(rows, nullptr);  // not wrapped: the caller closes it
}

TEST(QueryLoop, RetriesFirstRowConflictsOutsideTransactions) {
  errs::Error conflict = sqldriver::WithSQLState(errs::New("conflict"), "40001");
  metrics::Meter& needed_retry = Mon().GetMeter("needed_retry");
  for (bool in_tx : {false, true}) {
    int queries = 0, nexts = 0;
    int64_t before = needed_retry.Total();
    auto rows = queryLoop(context::Background(), [&] { return in_tx; },
                          [&]() -> errs::Result<std::unique_ptr<sqldriver::Rows>> {
                            if (++queries <= 2) {
                              return std::unique_ptr<sqldriver::Rows>(new FakeRows({errs::Unexpected(conflict)}, &nexts));
                            }
                            return std::unique_ptr<sqldriver::Rows>(new FakeRows({int64_t{1}}, &nexts));
                          });
    if (in_tx) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(queries, 1);
      EXPECT_EQ(needed_retry.Total(), before);
    } else {
      ASSERT_TRUE(rows) << rows.error().Text();
      EXPECT_EQ(queries, 3);
      EXPECT_EQ(needed_retry.Total(), before + 2);
    }
  }
}

class CockroachServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Init());
    ASSERT_FALSE(Init());
    const char* addr = std::getenv("QUARN_TEST_POSTGRES_ADDR");
    ASSERT_NE(addr, nullptr) << "QUARN_TEST_POSTGRES_ADDR is not set: run the tests through scripts/run-tests";
    url_ = std::string("cockroach://postgres@") + addr + "/postgres?sslmode=disable";
    auto conn = Driver().Open(url_);
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_.reset(dynamic_cast<cockroachConn*>(conn->release()));
    ASSERT_NE(conn_, nullptr);
  }
  void TearDown() override {
    if (conn_) (void)conn_->Close();
  }
  void Exec(const std::string& sql) {
    auto r = conn_->ExecContext(ctx_, sql, {});
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  // A function that fails with a serialization failure the first `failures` times it runs, as
  // a conflict the server reports with the first row.
  void MakeFlakyFunction(int failures) {
    seq_ = testutil::UniqueSQLName("flaky_calls");
    fn_ = testutil::UniqueSQLName("flaky");
    Exec("DROP SEQUENCE IF EXISTS " + seq_);
    Exec("CREATE SEQUENCE " + seq_);
    Exec("CREATE OR REPLACE FUNCTION " + fn_ + "() RETURNS int AS $$ BEGIN IF nextval('" + seq_ + "') <= " +
         std::to_string(failures) +
         " THEN RAISE EXCEPTION 'restart transaction' USING ERRCODE = '40001'; END IF; RETURN 1; END $$ LANGUAGE "
         "plpgsql");
  }
  int64_t Calls() {
    auto rows = conn_->QueryContext(ctx_, "SELECT last_value FROM " + seq_, {});
    EXPECT_TRUE(rows);
    std::vector<sqldriver::Value> v(1);
    EXPECT_FALSE((*rows)->Next(v));
    (void)(*rows)->Close();
    return std::get<int64_t>(v[0]);
  }
  context::Context ctx_;
  std::string url_, seq_, fn_;
  std::unique_ptr<cockroachConn> conn_;
};

TEST_F(CockroachServer, NoRowsAndRowsThroughTheRegistry) {
  auto db = sql::DB::Open("cockroach", url_);
  ASSERT_TRUE(db);
  auto none = (*db)->QueryContext(ctx_, "SELECT 1 WHERE false");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE((*none)->Next());
  EXPECT_FALSE((*none)->Err());
  auto rows = (*db)->QueryContext(ctx_, "SELECT x FROM generate_series(1, 3) x WHERE x > $1", {int64_t{1}});
  ASSERT_TRUE(rows);
  std::vector<int64_t> got;
  while ((*rows)->Next()) got.push_back(std::get<int64_t>((*rows)->Row()[0]));
  EXPECT_FALSE((*rows)->Err());
  EXPECT_EQ(got, (std::vector<int64_t>{2, 3}));
}

TEST_F(CockroachServer, FirstRowConflictRetriedOutsideATransaction) {
  MakeFlakyFunction(2);
  metrics::Meter& needed_retry = Mon().GetMeter("needed_retry");
  int64_t before = needed_retry.Total();
  auto rows = conn_->QueryContext(ctx_, "SELECT " + fn_ + "()", {});
  ASSERT_TRUE(rows) << rows.error().Text();
  std::vector<sqldriver::Value> v(1);
  ASSERT_FALSE((*rows)->Next(v));
  EXPECT_EQ(std::get<int64_t>(v[0]), 1);
  ASSERT_FALSE((*rows)->Close());
  EXPECT_EQ(needed_retry.Total(), before + 2);
  EXPECT_EQ(Calls(), 3);

  // Through a prepared statement too, and Exec retries through RetryConflict.
  MakeFlakyFunction(1);
  auto stmt = conn_->Prepare("SELECT " + fn_ + "()");
  ASSERT_TRUE(stmt) << stmt.error().Text();
  before = needed_retry.Total();
  auto again = (*stmt)->Query({});
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_FALSE((*again)->Close());
  EXPECT_EQ(needed_retry.Total(), before + 1);
  ASSERT_FALSE((*stmt)->Close());
  MakeFlakyFunction(1);
  before = needed_retry.Total();
  EXPECT_TRUE(conn_->ExecContext(ctx_, "SELECT " + fn_ + "()", {}));
  EXPECT_EQ(needed_retry.Total(), before + 1);
}

TEST_F(CockroachServer, InsideATransactionTheConflictIsReturned) {
  MakeFlakyFunction(1);
  auto tx = conn_->Begin();
  ASSERT_TRUE(tx);
  EXPECT_TRUE(conn_->isInTransaction());
  metrics::Meter& needed_retry = Mon().GetMeter("needed_retry");
  int64_t before = needed_retry.Total();
  auto rows = conn_->QueryContext(ctx_, "SELECT " + fn_ + "()", {});
  ASSERT_FALSE(rows);
  EXPECT_EQ(sqldriver::SQLStateOf(rows.error()), "40001");
  EXPECT_EQ(needed_retry.Total(), before);
  EXPECT_TRUE(conn_->isInTransaction());  // failed, still inside
  ASSERT_FALSE((*tx)->Rollback());
  EXPECT_FALSE(conn_->isInTransaction());
}

}  // namespace
}  // namespace cockroachutil
