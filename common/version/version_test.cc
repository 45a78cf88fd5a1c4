/*
 * Checks how semantic versions are parsed, printed and ordered, and how build information is made
 * from stamps and rendered. The version tests mostly run ParseSemVer over tables of texts and
 * compare the printed form or the error text exactly, so rewording a message breaks them. The Info
 * tests fill a value from stamps or by hand and read it back through String, Marshal, Proto and
 * Stats. Each test makes its own values, and the process-wide Build() is not called.
 */
#include "common/version/version.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace version {
namespace {

TEST(SemVer, ParseErrors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"v", "empty version string"},
      {"", "empty version string"},
      {"   ", "empty version string"},
      {"1.2.3-", "empty prerelease version"},
      {"1.2.3-a..b", "invalid prerelease version: empty prerelease version"},
      {"1.2.3.4", "invalid version component: \"3.4\""},
      {"1..3", "invalid version component: \"\""},
      {"V1.2.3", "invalid version component: \"V1\""},
      {"99999999999999999999", "invalid major version: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto v = ParseSemVer(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().Text(), c.err) << c.in;
  }
  auto v = NewSemVer("1.2.3-");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "version: empty prerelease version");
  EXPECT_TRUE(kError.Has(v.error()));
}

// Missing components print as 0 and leading zeros of the three numbers go, but a prerelease "01"
// keeps its zero. An empty build identifier, as in "a..b", is accepted where an empty prerelease
// one is not.
TEST(SemVer, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1", "1.0.0"},          {"01.02.03", "1.2.3"},   {"v1.2", "1.2.0"},
      {" v1.2.3 ", "1.2.3"},   {"1.2.3-rc.01+exp", "1.2.3-rc.01+exp"},
      {"1.2.3+a..b", "1.2.3+a..b"}, {"1.2.3-x-y", "1.2.3-x-y"},
  };
  for (const auto& c : cases) {
    auto v = ParseSemVer(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Text();
    EXPECT_EQ(v->String(), c.out) << c.in;
  }
  EXPECT_EQ(ParseSemVer("1.2.3")->VString(), "v1.2.3");
}

// Listed in ascending order: a longer prerelease beats its own prefix, a number sorts below a
// text, 2 sorts below 11, and no prerelease at all sorts highest.
TEST(SemVer, Order) {
  const char* ordered[] = {"1.2.3-alpha",  "1.2.3-alpha.1", "1.2.3-alpha.beta", "1.2.3-beta",
                           "1.2.3-beta.2", "1.2.3-beta.11", "1.2.3-rc.1",       "1.2.3"};
  for (size_t i = 0; i + 1 < std::size(ordered); i++) {
    auto a = *ParseSemVer(ordered[i]);
    auto b = *ParseSemVer(ordered[i + 1]);
    EXPECT_TRUE(a.Less(b)) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(b.GT(a));
    EXPECT_FALSE(a.GE(b));
  }
  EXPECT_TRUE(ParseSemVer("1.2.3+a")->Equal(*ParseSemVer("1.2.3+b")));
  // "01" is textual, so it sorts after the number 2.
  EXPECT_TRUE(ParseSemVer("1.2.3-01")->Greater(*ParseSemVer("1.2.3-2")));
  // Components compare as numbers; as texts, "10" would sort before "9".
  EXPECT_TRUE(ParseSemVer("1.10.0")->Greater(*ParseSemVer("1.9.9")));
}

TEST(SemVer, UnmarshalKeepsValueOnError) {
  SemVer v = *ParseSemVer("1.2.3");
  // An errs::Error is true when it holds a failure, so this expects "x" to be rejected.
  EXPECT_TRUE(v.UnmarshalText("x"));
  EXPECT_EQ(v.String(), "1.2.3");
  EXPECT_FALSE(v.UnmarshalText("2.0.0"));
  EXPECT_EQ(v.String(), "2.0.0");
}

TEST(Info, FromStamps) {
  std::string warned;
  auto warn = [&](std::string_view w) { warned += w; };

  // A release stamp still wins over a version that fails to parse.
  auto info = FromStamps({"", "", "bogus", "true"}, warn);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Release);
  EXPECT_TRUE(info->Version.IsZero());
  EXPECT_EQ(warned, "failed to parse build version \"bogus\": version: invalid version component: \"bogus\"\n");

  info = FromStamps({"1700000000", "abc123-dirty", "1.4.2", "false"}, warn);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->Release);
  // Stamps have no field for this flag; it can come only from the "-dirty" ending of the commit
  // hash.
  EXPECT_TRUE(info->Modified);
  EXPECT_EQ(info->Version.String(), "1.4.2");
  std::string s = info->String();
  EXPECT_TRUE(s.starts_with("Development build\nVersion: v1.4.2\nBuild timestamp: ")) << s;
  EXPECT_TRUE(s.ends_with("Git commit: abc123-dirty\nModified (dirty): true\n")) << s;

  // Empty stamps passed above, so these fail for their contents alone.
  EXPECT_FALSE(FromStamps({"x", "", "", ""}, warn));
  EXPECT_FALSE(FromStamps({"", "", "", "yes"}, warn));
}

TEST(Info, MarshalOnlyVersion) {
  Info info;
  info.Version = *ParseSemVer("1.2.3");
  auto j = info.Marshal();
  ASSERT_TRUE(j);
  // An unset timestamp is still written, as the first instant of year 1.
  EXPECT_EQ(*j, R"({"timestamp":"0001-01-01T00:00:00Z","version":"1.2.3"})");

  auto p = info.Proto();
  EXPECT_EQ(p.Version, "v1.2.3");
  EXPECT_TRUE(p.Timestamp.IsZero());
  EXPECT_FALSE(p.Release);

  Info zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "Development build\n");
}

TEST(Info, Stats) {
  Info info;
  info.CommitHash = "abc";
  info.Version = *ParseSemVer("3.4.5");
  info.Release = true;
  std::vector<std::pair<std::string, double>> got;
  info.Stats([&](std::string_view series, std::string_view field, double v) {
    EXPECT_EQ(series, "version_info");
    got.emplace_back(std::string(field), v);
  });
  // Guards the indexing up to got[6]. With no timestamp set, "commit" directly follows "release".
  ASSERT_GE(got.size(), 7u);
  EXPECT_EQ(got[0], (std::pair<std::string, double>{"release", 1}));
  EXPECT_EQ(got[1].first, "commit");
  EXPECT_EQ(got[1].second, 0x352441c2);  // CRC-32 (IEEE) of "abc"
  EXPECT_EQ(got[2], (std::pair<std::string, double>{"major", 3}));
  EXPECT_EQ(got[4], (std::pair<std::string, double>{"patch", 5}));
  EXPECT_TRUE(got[5].first.starts_with("os_"));
  EXPECT_TRUE(got[6].first.starts_with("arch_"));
}

}  // namespace
}  // namespace version
