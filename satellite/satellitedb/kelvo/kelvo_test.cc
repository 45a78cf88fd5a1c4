#include "satellite/satellitedb/kelvo/kelvo.h"

#include <gtest/gtest.h>

#include "platform/mysqldriver/mysqldriver.h"

namespace kelvo {
namespace {

TEST(Hooks, WrapperAndRetryTest) {
  errs::Error cause = errs::New("duplicate key value");
  Error e{cause, 5, "pgx", "x", ""};
  // Before start-up the wrapper hands the Error back as the error.
  errs::Error before = GetHooks().WrapErr(e);
  EXPECT_EQ(before.Text(), "duplicate key value");
  EXPECT_FALSE(kErrSatellitedb.Has(before));

  Init();
  Init();
  errs::Error constraint = GetHooks().WrapErr(e);
  EXPECT_EQ(constraint.Text(), "satellitedb: violates constraint \"x\": duplicate key value");
  EXPECT_TRUE(kErrSatellitedb.Has(constraint));
  EXPECT_TRUE(errs::Is(constraint, cause));

  errs::Error plain = GetHooks().WrapErr(Error{cause, 2, "pgx", "x", ""});
  EXPECT_TRUE(plain.SameAs(cause));

  errs::Error other = GetHooks().WrapErr(Error{cause, 7, "pgx", "", ""});
  EXPECT_EQ(other.Text(), "satellitedb: duplicate key value");
  EXPECT_TRUE(kErrSatellitedb.Has(other));
  EXPECT_TRUE(errs::Is(other, cause));

  EXPECT_EQ((constraintError{"a\"b", cause}.AsError().Text()),
            "violates constraint \"a\\\"b\": duplicate key value");

  // The retry test is shouldRetry with the flag off; the driver name is not looked at.
  errs::Error deadlock = mysqldriver::WithMySQLError(errs::New("deadlock"), 1213, "40001");
  EXPECT_TRUE(GetHooks().ShouldRetry("anything", deadlock));
  EXPECT_FALSE(GetHooks().ShouldRetry("tidb", cause));
  EXPECT_FALSE(GetHooks().ShouldRetry("tidb", errs::Eof()));
}

}  // namespace
}  // namespace kelvo
