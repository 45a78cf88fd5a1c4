#include "satellite/console/consoleweb/consoleapi/utils/utils.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(ValidateEmail, Table) {
  struct Case {
    const char* email;
    bool ok;
  };
  const Case cases[] = {
      {"admin@example.com", true},
      {"j\xc3\xb6rg@example.com", true},  // a Unicode letter in the local part
      {"a.b+tag@mail.example.org", true},
      {"\"quoted@name\"@example.com", true},
      {"\"quoted name\"@example.com", false},  // no blanks inside quotes
      {"user@[192.168.0.1]", true},
      {"admin.example.com", false},  // no "@"
      {"admin@example.c0m", false},  // a digit after the first character of the last label
      {"a..b@example.com", false},   // two dots in a row
      {"Admin@example.com", true},   // capitals are letters too
      {"admin@localhost", false},    // one label
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateEmail(c.email), c.ok) << c.email;
}

}  // namespace
}  // namespace utils
