/*
 * Checks Quote with a table of inputs and exact expected texts, covering plain text, the named
 * escapes, malformed UTF-8 written byte by byte, and valid but unprintable code points.
 */
#include "platform/strfmt/strfmt.h"

#include <gtest/gtest.h>

namespace strfmt {
namespace {

TEST(Quote, Table) {
  struct Case {
    // Both fields are std::string so that an input can carry a NUL byte: the explicit length 5
    // keeps the "x" after it.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"interrupt", R"("interrupt")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r\a\b\f\v", R"("line\nnext\ttab\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xe2\x80\x8b", R"("\u200b")"},        // zero-width space
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xe2\x82", R"("\xe2\x82")"},  // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace strfmt
