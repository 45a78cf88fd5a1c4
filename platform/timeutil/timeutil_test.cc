/*
 * Checks durations and instants mostly through tables of exact values and texts. Formatting and
 * parsing are tested separately against fixed answers and then against each other, so an error
 * shared by both directions would still show. The edge cases centre on the int64_t limits,
 * negative values that must floor, the zero time, and malformed input with its error message.
 */
#include "platform/timeutil/timeutil.h"

#include <gtest/gtest.h>

#include <limits>

namespace timeutil {
namespace {

// The values step through each unit choice: below 1000 ns, below 1000000 ns, below a second, then
// seconds, minutes and hours. The minimum's last digit is one higher than the maximum's, which
// shows its magnitude was taken without overflow.
TEST(Duration, Format) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xc2\xb5s"},
      {2200000, "2.2ms"},
      {100000000, "100ms"},
      {1500000000, "1.5s"},
      {3300000000LL, "3.3s"},
      {60LL * 1000000000, "1m0s"},
      {90LL * 1000000000, "1m30s"},
      {3600LL * 1000000000, "1h0m0s"},
      {(4 * 60 + 5) * 60LL * 1000000000 + 6000000000LL + 7, "4h5m6.000000007s"},
      {-1500000000, "-1.5s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(Duration(c.ns)), c.text) << c.ns;
  }
}

// Includes forms that FormatDuration does not produce: signed zeros, a number with no digits on
// one side of the point, and both spellings of the micro unit. The last case has more fraction
// digits than fit, and the surplus must be dropped without changing the value.
TEST(Duration, Parse) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1h", 3600LL * 1000000000},
      {"15s", 15LL * 1000000000},
      {"100ms", 100000000},
      {"1.5h", 5400LL * 1000000000},
      {".5s", 500000000},
      {"5.s", 5000000000LL},
      {"-2m30s", -150LL * 1000000000},
      {"1h2m3s4ms5us6ns", 3723004005006LL},
      {"3\xc2\xb5s", 3000},
      {"3\xce\xbcs", 3000},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"0.100000000000000000000h", 360LL * 1000000000},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    // Stops at a failed parse, since the next line dereferences the result.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

// The messages are compared whole, so the quoting of the input counts too: the raw byte 0xff must
// come back as the four characters \xff. The value 9223372036854775808ns fails here though its
// negative is accepted, because only the minus makes it fit.
TEST(Duration, ParseErrors) {
  struct Case {
    const char* text;
    const char* err;
  };
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1h2", "time: missing unit in duration \"1h2\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"1 h", "time: unknown unit \" h\" in duration \"1 h\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"1\xffs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().Text(), c.err);
  }
}

// Fractions must survive exactly. The last value formats as "-2h0m0.000000003s", so its three
// nanoseconds and its sign both have to return.
TEST(Duration, RoundTrip) {
  for (int64_t ns : {int64_t{1}, int64_t{999}, int64_t{1001}, int64_t{123456789}, int64_t{86400} * 1000000000,
                     int64_t{-7200} * 1000000000 - 3}) {
    auto back = ParseDuration(FormatDuration(Duration(ns)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->count(), ns);
  }
}

// The zero time is a real instant in year 1, far before Unix second 0, so the two must not be
// confused by IsZero.
TEST(Time, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -62135596800LL);
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(zero.Before(Time::Unix(0, 0)));
  EXPECT_FALSE(Time::Unix(0, 0).IsZero());
  // The zero time is out of range for nanoseconds; the value clamps instead of wrapping.
  EXPECT_EQ(zero.UnixNano(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(Time::Unix(-62135596800LL, 0).IsZero());
}

// The cases cover full, short and absent fractions, a leap day in a century year divisible by 400,
// the second before 1970 and the last second with a four-digit year.
TEST(Time, Forms) {
  struct Case {
    int64_t sec;
    int64_t nsec;
    const char* rfc;
    const char* rfc_nano;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01 00:00:00 +0000 UTC"},
      {1136214245, 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", "2006-01-02 15:04:05 +0000 UTC"},
      {1136214245, 999999999, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.999999999Z",
       "2006-01-02 15:04:05.999999999 +0000 UTC"},
      {1136214245, 500000000, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.5Z",
       "2006-01-02 15:04:05.5 +0000 UTC"},
      {951782400, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2000-02-29 00:00:00 +0000 UTC"},
      {-1, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z", "1969-12-31 23:59:59 +0000 UTC"},
      {253402300799, 0, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", "9999-12-31 23:59:59 +0000 UTC"},
  };
  for (const Case& c : cases) {
    Time t = Time::Unix(c.sec, c.nsec);
    EXPECT_EQ(t.Unix(), c.sec);
    EXPECT_EQ(t.Nanosecond(), c.nsec);
    EXPECT_EQ(t.FormatRFC3339(), c.rfc);
    EXPECT_EQ(t.FormatRFC3339Nano(), c.rfc_nano);
    EXPECT_EQ(t.String(), c.text);
    EXPECT_EQ(fmt::format("{}", t), c.text);
    // Parses the nanosecond form because the plain one drops the fraction and could not restore an
    // equal value.
    auto back = ParseRFC3339(c.rfc_nano);
    ASSERT_TRUE(back.has_value()) << c.rfc_nano;
    EXPECT_EQ(*back, t);
  }
}

// Negative inputs show the flooring: -1 ns is second -1 with 999999999 ns, and -1500 ms is second
// -2, not -1, with half a second added back.
TEST(Time, UnixConversions) {
  Time t = Time::Unix(1, -1);  // nanoseconds carry into seconds
  EXPECT_EQ(t.Unix(), 0);
  EXPECT_EQ(t.Nanosecond(), 999999999);
  EXPECT_EQ(Time::UnixNano(-1).Unix(), -1);
  EXPECT_EQ(Time::UnixNano(-1).Nanosecond(), 999999999);
  EXPECT_EQ(Time::UnixNano(1700000000123456789LL).UnixNano(), 1700000000123456789LL);
  EXPECT_EQ(Time::UnixMilli(-1500).UnixMilli(), -1500);
  EXPECT_EQ(Time::UnixMilli(-1500).Unix(), -2);
  auto now = std::chrono::system_clock::now();
  Time tn = Time::FromChrono(now);
  EXPECT_EQ(tn.ToChrono(), std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
}

TEST(Time, ArithmeticAndOrder) {
  Time a = Time::Unix(100, 900000000);
  // 900000000 + 200000000 passes one second, so this carries into second 101; adding the negative
  // amount later must borrow it back.
  Time b = a.Add(Duration(200000000));
  EXPECT_EQ(b.Unix(), 101);
  EXPECT_EQ(b.Nanosecond(), 100000000);
  EXPECT_EQ(b.Sub(a).count(), 200000000);
  EXPECT_EQ(a.Sub(b).count(), -200000000);
  EXPECT_EQ(b.Add(Duration(-200000000)), a);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_TRUE(a.Equal(Time::Unix(100, 900000000)));
  EXPECT_LT(a, b);
  // Far ends saturate rather than overflow.
  Time far = Time::Unix(std::numeric_limits<int64_t>::max() - 62135596800LL, 0);
  // far already holds the largest second with zero nanoseconds. Adding an hour saturates to the
  // same second with 999999999 ns, which is still later, and a further hour changes nothing.
  EXPECT_GT(far.Add(kHour), far);
  EXPECT_EQ(far.Add(kHour).Add(kHour), far.Add(kHour));
  EXPECT_EQ(far.Sub(Time()).count(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Time().Sub(far).count(), std::numeric_limits<int64_t>::min());
}

// The lower bound would catch a reading counted from the wrong origin or in the wrong unit. The
// second check relies on the system clock not being set back between the two readings.
TEST(Time, Now) {
  Time a = Time::Now();
  EXPECT_GT(a.Unix(), 1600000000);
  EXPECT_FALSE(Time::Now().Before(a));
}

// A positive offset is subtracted to reach UTC, so the hour and minute change while the second
// stays. Lower-case "t" and "z" must be accepted.
TEST(Time, ParseRFC3339) {
  auto off = ParseRFC3339("2006-01-02T15:04:05+01:30");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->FormatRFC3339(), "2006-01-02T13:34:05Z");
  auto lower = ParseRFC3339("2006-01-02t15:04:05.1z");
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(lower->Nanosecond(), 100000000);
  // Each text breaks one rule, among them a missing zone, a leap day in an ordinary year, an empty
  // fraction, ten fraction digits, trailing text and a one-digit offset hour.
  for (const char* bad : {"", "2006-01-02", "2006-01-02T15:04:05", "2006-13-02T15:04:05Z", "2006-02-29T00:00:00Z",
                          "2006-01-02T24:00:00Z", "2006-01-02T15:04:05.Z", "2006-01-02T15:04:05.1234567891Z",
                          "2006-01-02T15:04:05Zjunk", "2006-01-02T15:04:05+1:00"}) {
    auto r = ParseRFC3339(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    if (!r) {
      EXPECT_NE(r.error().Text().find("as RFC3339"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace timeutil
