// The database servers of the tests: scripts/run-tests starts a private MariaDB and a private
// PostgreSQL server and exports their loopback addresses in QUARN_TEST_MYSQL_ADDR (user "root")
// and QUARN_TEST_POSTGRES_ADDR (user "postgres"), neither with a password. A test that needs
// one fails, never skips, when it is not there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace testutil {

inline std::string SQLServerAddr(const char* var) {
  const char* addr = std::getenv(var);
  return addr != nullptr ? std::string(addr) : std::string();
}

// A name no other test process uses at the same time on the shared servers.
inline std::string UniqueSQLName(std::string_view base) {
  return std::string(base) + "_" + std::to_string(::getpid());
}

}  // namespace testutil

// At the top of a test body: the server's "host:port" into `var`, or the test fails.
#define QUARN_SQL_SERVER_ADDR(var, env)                                                       \
  std::string var = ::testutil::SQLServerAddr(env);                                            \
  if (var.empty()) {                                                                           \
    FAIL() << env << " is not set: run the tests through scripts/run-tests, which starts the " \
                     "database servers";                                                       \
  }
#define QUARN_MYSQL_ADDR(var) QUARN_SQL_SERVER_ADDR(var, "QUARN_TEST_MYSQL_ADDR")
#define QUARN_POSTGRES_ADDR(var) QUARN_SQL_SERVER_ADDR(var, "QUARN_TEST_POSTGRES_ADDR")
