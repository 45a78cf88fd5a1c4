/*
 * Checks driver registration, a database handle whose driver cannot connect, argument numbering,
 * and the codes carried by errors. NoDriver stands in for a real driver and fails each Open. The
 * tests share one process-wide registry with no way to remove an entry, so a name registered by
 * one test stays taken for those that run after it.
 */
#include "platform/sql/sql.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace sql {
namespace {

class NoDriver : public sqldriver::Driver {
 public:
  errs::Result<std::unique_ptr<sqldriver::Conn>> Open(std::string_view) override {
    return errs::Unexpected(errs::New("never opens"));
  }
};

TEST(Registry, OneDriverPerNameAndLookup) {
  auto first = std::make_shared<NoDriver>();
  ASSERT_FALSE(sqldriver::Register("sqltest", first));
  EXPECT_TRUE(sqldriver::Register("sqltest", std::make_shared<NoDriver>()));
  EXPECT_TRUE(sqldriver::Register("sqltest-nil", nullptr));
  EXPECT_EQ(sqldriver::Lookup("sqltest"), first);
  EXPECT_EQ(sqldriver::Lookup("missing"), nullptr);
  // The exact list holds only while nothing else is registered: the refused duplicate and the null
  // driver leave no entry, and the DB test below adds "sqltest-open" later.
  EXPECT_EQ(sqldriver::Drivers(), std::vector<std::string>{"sqltest"});
}

TEST(DB, UnknownDriverAndDriverErrors) {
  EXPECT_FALSE(DB::Open("missing", "secret-dsn"));
  ASSERT_FALSE(sqldriver::Register("sqltest-open", std::make_shared<NoDriver>()) );
  auto db = DB::Open("sqltest-open", "dsn");
  ASSERT_TRUE(db);
  // Opening the handle succeeded without a connection; the driver's own error shows up at the
  // first statement.
  auto r = (*db)->ExecContext(context::Background(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "never opens");
  ASSERT_FALSE((*db)->Close());
  EXPECT_FALSE((*db)->ExecContext(context::Background(), "SELECT 1"));
}

TEST(NamedValues, OrdinalsFromOne) {
  auto named = sqldriver::ToNamedValues({int64_t{5}, std::string("x")});
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].ordinal, 1);
  EXPECT_EQ(named[1].ordinal, 2);
  EXPECT_TRUE(named[1].name.empty());
  EXPECT_EQ(std::get<std::string>(named[1].value), "x");
}

}  // namespace
}  // namespace sql

namespace sqldriver {
namespace {

TEST(NamedCodes, FoundThroughWrapsAndGroupsTextUnchanged) {
  errs::Error state = WithSQLState(errs::New("ERROR: x (SQLSTATE 40P01)"), "40P01");
  EXPECT_EQ(state.Text(), "ERROR: x (SQLSTATE 40P01)");
  errs::Error refused = ErrnoError("dial", ECONNREFUSED);
  // The search must pass "other", which has no code, then go through the "outer" wrap to reach the
  // state, and on to the third member for the errno.
  errs::Error joined = errs::Combine({errs::New("other"), errs::Wrap("outer", state), refused});
  EXPECT_EQ(SQLStateOf(joined), "40P01");
  EXPECT_TRUE(HasErrno(joined, ECONNREFUSED));
  EXPECT_FALSE(HasErrno(joined, ECONNRESET));
  EXPECT_EQ(SQLStateOf(refused), "");
  EXPECT_EQ(SQLStateOf(WithSQLState(errs::New("x"), "CR000")), "CR000");
  // An empty text packs to length 0 and reads back as empty, the same answer as no code at all.
  EXPECT_EQ(SQLStateOf(WithSQLState(errs::New("x"), "")), "");
  EXPECT_FALSE(WithSQLState(errs::Error(), "40001"));
}

}  // namespace
}  // namespace sqldriver
