/*
 * Pins down what Parse and ParseQuery return: the split into parts, the escapes accepted in hosts
 * and zones, the exact error texts and the pairs a query drops. Table rows pair a raw URL with the
 * expected host or the full error text.
 */
#include "platform/neturl/neturl.h"

#include <gtest/gtest.h>

namespace neturl {
namespace {

TEST(URL, Parts) {
  auto u = Parse("QUARN://user:pw@host.example:7777/a%20b?x=1&y=2#frag");
  // ASSERT ends the test on a failed parse, since the lines below dereference the result.
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(u->scheme, "quarn");
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->username, "user");
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "host.example:7777");
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->raw_query, "x=1&y=2");
  EXPECT_EQ(u->fragment, "frag");

  auto v6 = Parse("quarn://[::1]:80");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "[::1]:80");
  EXPECT_FALSE(v6->has_user);

  auto opaque = Parse("mailto:someone");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->opaque, "someone");
}

TEST(URL, HostEscapes) {
  // The host row decodes non-ASCII bytes, while the zone rows also decode "%20" and "%41", which a
  // plain host would refuse.
  const std::pair<const char*, const char*> cases[] = {
      {"quarn://h%C3%A4st:1", "h\xC3\xA4st:1"},
      {"quarn://[fe80::1%25en0]:1", "[fe80::1%en0]:1"},
      {"quarn://[fe80::1%25en%200]:1", "[fe80::1%en 0]:1"},
      {"quarn://[fe80::1%25en%41]:1", "[fe80::1%enA]:1"},
  };
  for (auto [raw, host] : cases) {
    auto u = Parse(raw);
    ASSERT_TRUE(u.has_value()) << raw << ": " << u.error().Text();
    EXPECT_EQ(u->host, host) << raw;
  }
}

TEST(URL, Errors) {
  // Texts are compared whole, so a change of wording or quoting breaks these rows. The input byte
  // 0x01 appears in its message as four printable characters.
  const std::pair<const char*, const char*> cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"quarn://host:port", "parse \"quarn://host:port\": invalid port \":port\" after host"},
      {"quarn://[::1", "parse \"quarn://[::1\": missing ']' in host"},
      {"quarn://ho st", "parse \"quarn://ho st\": invalid character \" \" in host name"},
      {"quarn://a\x01", "parse \"quarn://a\\x01\": net/url: invalid control character in URL"},
      {"quarn://us^er@h", "parse \"quarn://us^er@h\": net/url: invalid userinfo"},
      {"quarn://h/%zz", "parse \"quarn://h/%zz\": invalid URL escape \"%zz\""},
      // A host may escape only non-ASCII bytes, and "%" itself before an IPv6 zone.
      {"quarn://host%41:1", "parse \"quarn://host%41:1\": invalid URL escape \"%41\""},
      {"quarn://h%7F", "parse \"quarn://h%7F\": invalid URL escape \"%7F\""},
      {"quarn://[fe80::1%25en%2F0]:1", "parse \"quarn://[fe80::1%25en%2F0]:1\": invalid URL escape \"%2F\""},
      {"quarn://[fe80::1%25en%C3%A40]:1", "parse \"quarn://[fe80::1%25en%C3%A40]:1\": invalid URL escape \"%C3\""},
  };
  for (auto [raw, err] : cases) {
    auto u = Parse(raw);
    ASSERT_FALSE(u.has_value()) << raw;
    EXPECT_EQ(u.error().Text(), err);
  }
}

TEST(Query, Parse) {
  // One input covers a repeated key, "+" with an escape, a key without "=", an undecodable value,
  // a ";" and an empty key.
  Values v = ParseQuery("a=1&a=2&b=x+y%21&c&bad=%zz&semi=1;2&=e");
  EXPECT_EQ(v["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v["b"], (std::vector<std::string>{"x y!"}));
  EXPECT_EQ(v["c"], (std::vector<std::string>{""}));
  EXPECT_EQ(v[""], (std::vector<std::string>{"e"}));
  // count is used because operator[] would insert the missing key and hide that the pair was
  // skipped.
  EXPECT_EQ(v.count("bad"), 0u);
  EXPECT_EQ(v.count("semi"), 0u);
}

}  // namespace
}  // namespace neturl
