/*
 * Pins the exact bytes of the metadata payload, the errors for malformed input and the sharing of
 * a context's map. Decoding runs from a table of hand-written payloads, while encoding is compared
 * with literal bytes and then decoded again. The last test compares map pointers to tell a shared
 * map from a separate one.
 */
#include "vrel/vrelmetadata/metadata.h"

#include <gtest/gtest.h>

namespace vrelmetadata {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Metadata, DecodeTable) {
  struct Case {
    const char* name;
    Bytes in;
    Metadata want;
    // Empty means decoding must succeed and equal the wanted map; otherwise this is the exact
    // error text and the wanted map is ignored.
    std::string err;
  };
  // Ten length bytes, all with the continuation bit set, so the varint reader's own error must
  // come through instead of "invalid data".
  Bytes long_varint = {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
  std::vector<Case> cases = {
      {"one pair", {0x0A, 0x08, 0x0A, 0x01, 'k', 0x12, 0x03, 'v', 'a', 'l'}, {{"k", "val"}}, ""},
      {"empty payload", {}, {}, ""},
      {"empty key and value", {0x0A, 0x04, 0x0A, 0x00, 0x12, 0x00}, {{"", ""}}, ""},
      {"same key twice",
       {0x0A, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, 'a', 0x0A, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, 'b'},
       {{"k", "b"}},
       ""},
      {"key without value", {0x0A, 0x03, 0x0A, 0x01, 'k'}, {}, "invalid data"},
      {"value shorter than entry", {0x0A, 0x07, 0x0A, 0x01, 'k', 0x12, 0x01, 'v', 'x'}, {}, "invalid data"},
      {"value past entry", {0x0A, 0x06, 0x0A, 0x01, 'k', 0x12, 0x02, 'v', 'x'}, {}, "invalid data"},
      {"wrong first byte", {0x12, 0x00}, {}, "invalid data"},
      {"wrong value tag", {0x0A, 0x05, 0x0A, 0x01, 'k', 0x1A, 0x00}, {}, "invalid data"},
      {"entry longer than payload", {0x0A, 0x09, 0x0A, 0x01, 'k', 0x12, 0x00}, {}, "invalid data"},
      {"unfinished length", {0x0A, 0x80}, {}, "invalid data"},
      {"varint too long", long_varint, {}, "vrel: varint too long"},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
    }
  }
}

TEST(Metadata, EncodeEntries) {
  Bytes got;
  AppendEntry(got, "experiment", "ab");
  // Entry length 0x10 is 16: 1+1+10 for the key and 1+1+2 for the value. The last 0x0A is the
  // key's length, 10, not a tag.
  Bytes want = {0x0A, 0x10, 0x0A, 0x0A};
  for (char ch : std::string("experiment")) want.push_back(ch);
  for (uint8_t b : Bytes{0x12, 0x02, 'a', 'b'}) want.push_back(b);
  EXPECT_EQ(got, want);

  got.clear();
  // Empty strings still write both tags and zero lengths, which makes 4 inner bytes.
  AppendEntry(got, "", "");
  EXPECT_EQ(got, (Bytes{0x0A, 0x04, 0x0A, 0x00, 0x12, 0x00}));

  // A 200-byte value takes a two-byte length, and the outer length counts it.
  std::string big(200, 'v');
  got.clear();
  AppendEntry(got, "k", big);
  // The low seven bits of 206 are 78, and the continuation bit adds 128, giving 0xCE; the
  // remaining 206 >> 7 = 1 is the next byte.
  EXPECT_EQ(got[1], 0xCE);  // 1+1+1 + 1+2+200 = 206
  EXPECT_EQ(got[2], 0x01);
  auto back = Decode(got);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("k"), big);

  // An empty value and an empty key must both survive the round trip.
  Metadata md{{"a", "1"}, {"b", ""}, {"", "x"}};
  auto rt = Decode(Encode(md));
  ASSERT_TRUE(rt);
  EXPECT_EQ(*rt, md);
}

TEST(Metadata, AddSharesMapOfOneContext) {
  context::Context bg = context::Background();
  EXPECT_EQ(Get(bg), nullptr);
  context::Context a = Add(bg, "k", "1");
  // The background context carries no map, so this second Add makes its own instead of overwriting
  // the first one's pair.
  context::Context b = Add(bg, "k", "2");
  ASSERT_NE(Get(a), nullptr);
  EXPECT_EQ(Get(a)->at("k"), "1");
  EXPECT_EQ(Get(b)->at("k"), "2");
  context::Context a2 = Add(a, "x", "y");
  EXPECT_EQ(Get(a2), Get(a));  // same map, changed in place
  EXPECT_EQ(Get(a)->at("x"), "y");
  EXPECT_EQ(Get(b)->count("x"), 0u);
}

}  // namespace
}  // namespace vrelmetadata
