/*
 * Checks the accepted spellings, some rejected ones, and the default of SigningDisabled.
 */
#include "common/signing/signing.h"

#include <gtest/gtest.h>

namespace signing {
namespace {

TEST(Signing, ParseBool) {
  bool v = false;
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(ParseBool(t, &v) && v) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_TRUE(ParseBool(f, &v) && !v) << f;
  }
  // "tRUE" and " 1" show that case is not folded and spaces are not trimmed.
  for (const char* bad : {"", "yes", "tRUE", " 1"}) EXPECT_FALSE(ParseBool(bad, &v)) << bad;
  EXPECT_FALSE(ParseBool(nullptr, &v));
  EXPECT_FALSE(SigningDisabled()) << "unset in the test environment";
}

}  // namespace
}  // namespace signing
