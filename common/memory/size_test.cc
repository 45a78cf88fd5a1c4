/*
 * Checks reading, printing, unit conversion and JSON for byte sizes. Tables hold the ordinary
 * cases together with the limits of the int64 range and the thresholds where the printed unit
 * changes. Tests of failing input start from a known value, so they also show that a failed Set
 * leaves the size alone.
 */
#include "common/memory/size.h"

#include <gtest/gtest.h>

#include <limits>

namespace memory {
namespace {

TEST(Size, Set) {
  struct Case {
    const char* text;
    // A want of -1 marks input that must fail as out of range, so no row can expect the size -1.
    int64_t want;
  };
  const Case cases[] = {
      {"2GiB", 2147483648LL}, {"100MiB", 104857600}, {"1.5 GiB", 1610612736}, {"1kb", 1000},
      {"1KiB", 1024},         {"1kib", 1024},        {"1Ki", 1024},           {"1e3KB", 1000000},
      {"1.5", 1},             {"-1KB", -1000},       {" 7 ", 7},              {"4GiB", 4294967296LL},
      {"1b", 1},              {"8EiB", -1},
      {"-8EiB", std::numeric_limits<int64_t>::min()},
      {"7.999EiB", static_cast<int64_t>(7.999 * 0x1p60)},
  };
  for (const Case& c : cases) {
    // 42 is no row's expected result, so a size left untouched is easy to tell from a parsed one.
    Size s(42);
    errs::Error e = s.Set(c.text);
    if (c.want == -1) {
      ASSERT_TRUE(e) << c.text;
      EXPECT_EQ(e.Text(), std::string("size out of range: \"") + c.text + "\"");
      EXPECT_EQ(s.Int64(), 42);
      continue;
    }
    ASSERT_FALSE(e) << c.text << ": " << e.Text();
    EXPECT_EQ(s.Int64(), c.want) << c.text;
  }
}

TEST(Size, SetErrors) {
  // Suffixes in the messages appear after normalising: upper case with B added, so "1Bit" is
  // reported as "BITB".
  const std::pair<const char*, const char*> cases[] = {
      {"1 XB", "unknown suffix \"XB\""},
      {"1 X", "unknown suffix \"XB\""},
      {"1Bit", "unknown suffix \"BITB\""},
      {"1 GB ", "strconv.ParseFloat: parsing \"1 GB\": invalid syntax"},
      {"", "empty size"},
      {"KB", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1e30EB", "size out of range: \"1e30EB\""},
      {"nan KB", "size out of range: \"nan KB\""},
      {"inf B", "size out of range: \"inf B\""},
  };
  for (auto [text, err] : cases) {
    Size s(42);
    errs::Error e = s.Set(text);
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(e.Text(), err) << text;
    EXPECT_EQ(s.Int64(), 42) << text;
  }
}

TEST(Size, String) {
  struct Case {
    int64_t value;
    const char* text;
  };
  // 681 and 682 sit on either side of the KiB threshold. The largest value prints as "8.0 EiB"
  // because it rounds to 2^63 as a double.
  const Case cases[] = {
      {0, "0 B"},
      {681, "681 B"},
      {682, "0.7 KiB"},
      {1000, "1.00 KB"},
      {1024, "1.0 KiB"},
      {1024000, "1.0 MiB"},
      {2000000, "2.00 MB"},
      {104857600, "100.0 MiB"},
      {2147483648LL, "2.0 GiB"},
      {-1536, "-1.5 KiB"},
      {-681, "-681 B"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
      {std::numeric_limits<int64_t>::max(), "8.0 EiB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Size(c.value).String(), c.text) << c.value;
  }
  // 666 is the first value printed in KB, as 0.666 rounded to two decimals.
  EXPECT_EQ(Size(665).Base10String(), "665 B");
  EXPECT_EQ(Size(666).Base10String(), "0.67 KB");
  EXPECT_EQ(Size(std::numeric_limits<int64_t>::min()).Base10String(), "-9223372036854775808 B");
  EXPECT_EQ(Size(1000000000000000000LL).Base10String(), "1.00 EB");
}

TEST(Size, RoundTripThroughText) {
  // These values print without loss. A rounded one would not come back: 1025 prints as "1.0 KiB",
  // which reads as 1024.
  for (int64_t v : {int64_t{0}, int64_t{1024}, int64_t{1} << 30, int64_t{100} << 20, int64_t{2000000}}) {
    Size s;
    ASSERT_FALSE(s.Set(Size(v).String()));
    EXPECT_EQ(s.Int64(), v);
  }
}

TEST(Size, Conversions) {
  Size s = 3 * GiB.Int64();
  EXPECT_EQ(s.GiB(), 3.0);
  EXPECT_EQ(s.MiB(), 3072.0);
  EXPECT_EQ(Size(1500).KB(), 1.5);
  // Only the low 32 bits remain, read as signed: 2^32 + 5 leaves 5, and 32 set bits mean -1.
  EXPECT_EQ(Size((int64_t{1} << 32) + 5).Int32(), 5);
  EXPECT_EQ(Size(0xffffffffLL).Int32(), -1);
  EXPECT_EQ(Size::Type(), "memory.Size");
}

TEST(Size, JSON) {
  EXPECT_EQ(Size(1024).MarshalJSON(), "\"1.0 KiB\"");
  Size s;
  EXPECT_FALSE(s.UnmarshalJSON("\"1.0 KiB\""));
  EXPECT_EQ(s.Int64(), 1024);
  // The escape stands for G, so it must be decoded before the unit is read.
  EXPECT_FALSE(s.UnmarshalJSON("\"2\\u0047iB\""));
  EXPECT_EQ(s.Int64(), 2147483648LL);
  // In turn: a bare number, a missing closing quote, single quotes, an unknown escape and null.
  for (const char* bad : {"1024", "\"1KiB", "'1KiB'", "\"\\q\"", "null"}) {
    errs::Error e = s.UnmarshalJSON(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e.Text(), "invalid syntax");
  }
  EXPECT_EQ(s.UnmarshalJSON("\"\"").Text(), "empty size");
}

}  // namespace
}  // namespace memory
