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
  EXPECT_FALSE(ParseUint("0xff", 16, 64).has_value());
  EXPECT_FALSE(ParseUint("-1", 16, 64).has_value());
  EXPECT_EQ(ParseUint("10000000000000000", 16, 64).error().Text(),
            "strconv.ParseUint: parsing \"10000000000000000\": value out of range");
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
  for (const char* bad : {"", "1 GB", " 1", "1 ", "+-1", "--1", "abc", "1e"}) {
    auto r = ParseFloat(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().Text().find("invalid syntax"), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace strconv
