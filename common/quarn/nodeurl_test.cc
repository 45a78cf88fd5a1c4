/*
 * Checks which texts ParseNodeURL accepts, the value each one gives, and the exact messages for
 * those it refuses. It also checks that NoiseInfo::WriteTo sets only the parts that are present
 * and replaces older values.
 */
#include "common/quarn/nodeurl.h"

#include <gtest/gtest.h>

#include "common/base58/base58.h"

namespace quarn {
namespace {

NodeID Seq() {
  std::array<uint8_t, 32> a{};
  for (int i = 0; i < 31; i++) a[i] = static_cast<uint8_t>(i + 1);
  return NodeID(a);
}

TEST(NodeURL, Parse) {
  const std::string id = Seq().String();
  const std::vector<uint8_t> key(32, 4);
  // Version 5 instead of the usual 0 shows that the parser ignores the version byte of a key.
  const std::string pub5 = base58::CheckEncode(key, 5);
  struct Case {
    std::string text;
    NodeURL want;
  };
  // The cases cover an upper-case scheme, an IPv6 host that keeps its brackets, an empty hint that
  // counts as absent, a repeated hint whose first value wins, unknown hints, and a path and
  // fragment that are dropped.
  const Case cases[] = {
      {"", NodeURL{}},
      {"127.0.0.1:7777", NodeURL{NodeID(), "127.0.0.1:7777", {}, 0, 0}},
      {id + "@host:1", NodeURL{Seq(), "host:1", {}, 0, 0}},
      {"quarn://" + id + "@host:1", NodeURL{Seq(), "host:1", {}, 0, 0}},
      {"QUARN://" + id + "@host:1", NodeURL{Seq(), "host:1", {}, 0, 0}},
      {"[::1]:80", NodeURL{NodeID(), "[::1]:80", {}, 0, 0}},
      {"host:1?debounce=", NodeURL{NodeID(), "host:1", {}, 0, 0}},
      {"host:1?debounce=3&debounce=9", NodeURL{NodeID(), "host:1", {}, 3, 0}},
      {"host:1?f=ff", NodeURL{NodeID(), "host:1", {}, 0, 255}},
      {"host:1?f=FF&other=x", NodeURL{NodeID(), "host:1", {}, 0, 255}},
      {"host:1?noise_proto=2&noise_pub=" + pub5, NodeURL{NodeID(), "host:1", {2, key}, 0, 0}},
      {"host:1/path#frag", NodeURL{NodeID(), "host:1", {}, 0, 0}},
  };
  for (const Case& c : cases) {
    auto got = ParseNodeURL(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(NodeURL, Errors) {
  const std::string id = Seq().String();
  struct Case {
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {"http://host:1", "node URL: unknown scheme \"http\""},
      {"://host:1", "node URL: parse \"://host:1\": missing protocol scheme"},
      {id + ":pw@host:1", ""},
      {"notanid@host:1", ""},
      {"host:1?f=0xff", "node URL: strconv.ParseUint: parsing \"0xff\": invalid syntax"},
      {"host:1?debounce=x", "node URL: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"host:1?noise_proto=1.5", "node URL: strconv.Atoi: parsing \"1.5\": invalid syntax"},
      {"host:1?noise_pub=abc", "node URL: invalid format: version and/or checksum bytes missing"},
      {"host:port", "node URL: parse \"quarn://host:port\": invalid port \":port\" after host"},
      {"host%41:1", "node URL: parse \"quarn://host%41:1\": invalid URL escape \"%41\""},
  };
  for (const Case& c : cases) {
    auto got = ParseNodeURL(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(kErrNodeURL.Has(got.error()));
    if (!c.err.empty()) {
      EXPECT_EQ(got.error().Text(), c.err) << c.text;
    }
  }
  auto bad_id = ParseNodeURL("notanid@host:1");
  // The inner node ID class stays visible through the node URL wrapping, so callers can tell a bad
  // ID from a bad address.
  EXPECT_TRUE(kErrNodeID.Has(bad_id.error()));
}

TEST(NoiseInfo, WriteTo) {
  neturl::Values q;
  NoiseInfo zero;
  EXPECT_TRUE(zero.IsZero());
  zero.WriteTo(q);
  // A zero NoiseInfo must add no keys at all, not keys with empty values.
  EXPECT_TRUE(q.empty());

  // Two old values are planted to show that WriteTo replaces the whole list and does not append to
  // it.
  q["noise_proto"] = {"9", "8"};
  NoiseInfo info{3, std::vector<uint8_t>(32, 1)};
  EXPECT_FALSE(info.IsZero());
  info.WriteTo(q);
  EXPECT_EQ(q["noise_proto"], std::vector<std::string>{"3"});
  ASSERT_EQ(q["noise_pub"].size(), 1u);
  auto back = base58::CheckDecode(q["noise_pub"][0]);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->version, 0);
  EXPECT_EQ(back->payload, info.PublicKey);
}

}  // namespace
}  // namespace quarn
