/*
 * Checks the parsers at the edges of their ranges, the exact error texts, and which errors carry
 * ErrRange. Tables of inputs cover malformed numbers and base prefixes. Successful results are
 * mostly dereferenced directly, while failures are checked for a missing value or read through
 * error().
 */
#include "platform/strconv/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace strconv {
namespace {

TEST(Strconv, Atoi) {
  EXPECT_EQ(*Atoi("0"), 0);
  EXPECT_EQ(*Atoi("+17"), 17);
  EXPECT_EQ(*Atoi("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*Atoi("9223372036854775807"), std::numeric_limits<int64_t>::max());
  // The last two entries lie one step outside the int64_t range on either side, next to the limits
  // accepted above.
  const std::pair<const char*, const char*> bad[] = {
      {"", "strconv.Atoi: parsing \"\": invalid syntax"},
      {"a", "strconv.Atoi: parsing \"a\": invalid syntax"},
      {" 0", "strconv.Atoi: parsing \" 0\": invalid syntax"},
      {"-", "strconv.Atoi: parsing \"-\": invalid syntax"},
      {"9223372036854775808", "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "strconv.Atoi: parsing \"-9223372036854775809\": value out of range"},
  };
  for (auto [text, err] : bad) {
    auto r = Atoi(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Text(), err);
  }
}

TEST(Strconv, ParseIntAndUint) {
  EXPECT_EQ(*ParseUint("ff", 16, 64), 255u);
  EXPECT_EQ(*ParseUint("FFFFFFFFFFFFFFFF", 16, 64), ~uint64_t{0});
  // An explicit base 16 strips no prefix, so "x" is read as a digit and refused.
  EXPECT_FALSE(ParseUint("0xff", 16, 64).has_value());
  EXPECT_FALSE(ParseUint("-1", 16, 64).has_value());
  // Sixteen zeros after the 1 make 2^64, one more than the largest uint64_t.
  EXPECT_EQ(ParseUint("10000000000000000", 16, 64).error().Text(),
            "strconv.ParseUint: parsing \"10000000000000000\": value out of range");
  // Eight bits reach from -128 to 127, so the same magnitude passes only with the minus sign.
  EXPECT_EQ(*ParseInt("-128", 10, 8), -128);
  EXPECT_FALSE(ParseInt("128", 10, 8).has_value());
  EXPECT_EQ(*ParseInt("65535", 10, 64), 65535);
}

TEST(Strconv, ParseFloat) {
  EXPECT_EQ(*ParseFloat("1.5"), 1.5);
  EXPECT_EQ(*ParseFloat("+1e3"), 1000);
  EXPECT_EQ(*ParseFloat("-2"), -2);
  EXPECT_EQ(*ParseFloat(".5"), 0.5);
  EXPECT_TRUE(std::isinf(*ParseFloat("inf")));
  EXPECT_EQ(*ParseFloat("1e-400"), 0);
  EXPECT_EQ(ParseFloat("1e400").error().Text(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
  // "+-1" and "--1" check that a second sign is refused after the first is removed; "1 GB", "1 "
  // and "1e" begin with a valid number and fail on what is left over.
  for (const char* bad : {"", "1 GB", " 1", "1 ", "+-1", "--1", "abc", "1e"}) {
    auto r = ParseFloat(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().Text().find("invalid syntax"), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace strconv

namespace strconv {
namespace {

TEST(Strconv, BaseFromPrefix) {
  struct Case {
    const char* text;
    int bits;
    bool ok;
    int64_t want;
  };
  // A leading zero alone selects octal, so "017" is 15 and "08" fails on its 8. The sign comes
  // before the prefix, as in "-0x10". The last two entries sit on either side of the 16-bit signed
  // limit, 32767.
  const Case cases[] = {
      {"10", 64, true, 10},       {"0x10", 64, true, 16},    {"0X1f", 64, true, 31},    {"0o17", 64, true, 15},
      {"017", 64, true, 15},      {"0b11", 64, true, 3},     {"0", 64, true, 0},        {"-0x10", 64, true, -16},
      {"0x_1_0", 64, true, 16},   {"0_17", 64, true, 15},    {"1_000", 64, false, 0},   {"0x", 64, false, 0},
      {"0x1__0", 64, false, 0},   {"0x10_", 64, false, 0},   {"08", 64, false, 0},      {"0b2", 64, false, 0},
      {"word", 64, false, 0},     {"", 64, false, 0},        {"0x7fff", 16, true, 32767}, {"0x8000", 16, false, 0},
  };
  for (const auto& c : cases) {
    auto v = ParseInt(c.text, 0, c.bits);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*v, c.want) << c.text;
    }
  }
  // Unsigned parsing uses all 16 bits, so 65535 fits here and 65536 does not.
  EXPECT_EQ(*ParseUint("0xffff", 0, 16), 0xffffu);
  EXPECT_FALSE(ParseUint("65536", 0, 16).has_value());
  EXPECT_FALSE(ParseUint("-1", 0, 16).has_value());
}

TEST(Strconv, RangeErrorsCarryErrRange) {
  // This is 2^63, one above the largest int64_t: valid digits, so the failure is one of range.
  auto big = ParseInt("0x8000000000000000", 0, 64);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(errs::Is(big.error(), ErrRange()));
  // A syntax error must not match ErrRange, so callers can tell a malformed number from one that
  // is too large.
  auto word = ParseInt("x1", 0, 64);
  ASSERT_FALSE(word.has_value());
  EXPECT_FALSE(errs::Is(word.error(), ErrRange()));
  EXPECT_TRUE(errs::Is(ParseUint("70000", 10, 16).error(), ErrRange()));
}

}  // namespace
}  // namespace strconv
