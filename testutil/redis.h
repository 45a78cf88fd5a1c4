// The Redis server of the tests: scripts/run-tests starts one and exports its address in
// QUARN_TEST_REDIS_ADDR. Without it a Redis test fails with a clear message, unless
// QUARN_SKIP_REDIS=1 asks to skip explicitly.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace testutil {

// The address ("host:port"), or empty when the variable is unset.
inline std::string RedisAddr() {
  const char* addr = std::getenv("QUARN_TEST_REDIS_ADDR");
  return addr != nullptr ? std::string(addr) : std::string();
}

inline bool RedisSkipRequested() {
  const char* skip = std::getenv("QUARN_SKIP_REDIS");
  return skip != nullptr && std::string(skip) == "1";
}

}  // namespace testutil

// Use at the top of a test body: fetches the address into `var`, or fails the test (skips it
// only when QUARN_SKIP_REDIS=1).
#define QUARN_REDIS_ADDR(var)                                                                            \
  std::string var = ::testutil::RedisAddr();                                                             \
  if (var.empty()) {                                                                                     \
    if (::testutil::RedisSkipRequested()) GTEST_SKIP() << "QUARN_SKIP_REDIS=1: Redis tests skipped";     \
    FAIL() << "QUARN_TEST_REDIS_ADDR is not set: start a redis-server (scripts/run-tests does) and "     \
              "export its address, or set QUARN_SKIP_REDIS=1 to skip the Redis tests explicitly";        \
  }
