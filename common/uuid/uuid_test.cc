/*
 * Checks the UUID conversions in both directions, plus ordering and failure behaviour. Seq
 * supplies a value of sixteen distinct bytes, which makes a swapped or misplaced byte visible.
 * Failures are compared by exact message and, for several decoders, by what the target holds
 * afterwards. An errs::Error converts to true when it holds a failure, so EXPECT_FALSE on a
 * decoding call means that it succeeded.
 */
#include "common/uuid/uuid.h"

#include <gtest/gtest.h>

#include "platform/baseenc/baseenc.h"

namespace uuid {
namespace {

// Byte i is 0x11 * i, from 0x00 up to 0xff, so the text shows each hex digit twice in order: byte
// 11 prints as bb.
UUID Seq() {
  std::array<uint8_t, 16> a;
  for (int i = 0; i < 16; i++) a[i] = static_cast<uint8_t>(0x10 * i + i);
  return UUID(a);
}

TEST(UUID, TextForms) {
  const UUID u = Seq();
  EXPECT_EQ(u.String(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(fmt::format("{}", u), u.String());
  EXPECT_EQ(u.MarshalJSON(), "\"00112233-4455-6677-8899-aabbccddeeff\"");
  struct Case {
    const char* text;
    bool zero;
  };
  const Case ok[] = {
      {"00000000-0000-0000-0000-000000000000", true},
      {"00000000000000000000000000000000", true},
      {"00112233-4455-6677-8899-aabbccddeeff", false},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", false},
      {"00112233445566778899AaBbCcDdEeFf", false},
  };
  for (const Case& c : ok) {
    auto got = FromString(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->IsZero(), c.zero);
    EXPECT_EQ(*got, c.zero ? UUID() : u) << c.text;
  }
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUID, ParseErrors) {
  // The text length picks the path. At 36 characters the dash positions are checked before the
  // digits, so the first case fails on the 3 found at position 8. At 32 characters a dash is just
  // a non-hex digit, and other lengths fail before a character is read.
  const std::pair<const char*, const char*> cases[] = {
      {"0011223-34455-6677-8899-aabbccddeeff", "uuid: invalid string"},  // dash moved
      {"00112233-4455-6677-8899-aabbccddeefg", "uuid: invalid string"},
      {"g0112233-4455-6677-8899-aabbccddeeff", "uuid: invalid string"},
      {"00112233-4455-6677-889g-aabbccddeeff", "uuid: invalid string"},
      {"0011223344556677-8899aabbccddeeff", "uuid: invalid string length 33 expected 32 or 36 depending if it's formatted with dashes"},
      {"001122334455667-8899aabbccddeeff", "uuid: invalid string"},  // 32 with a dash
      {"00112233-4455-6677-8899-aabbccddeef", "uuid: invalid string length 35 expected 32 or 36 depending if it's formatted with dashes"},
      {"", "uuid: invalid string length 0 expected 32 or 36 depending if it's formatted with dashes"},
  };
  for (auto [text, err] : cases) {
    auto got = FromString(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Text(), err) << text;
    EXPECT_TRUE(kError.Has(got.error()));
  }
}

TEST(UUID, BytesAndMarshal) {
  std::vector<uint8_t> fifteen(15, 1);
  auto bad = FromBytes(fifteen);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "uuid: bytes have wrong length 15 expected 16");

  UUID u = Seq();
  EXPECT_EQ(*FromBytes(u.Bytes()), u);
  // Smaller than a UUID, so MarshalTo has to truncate and report 10.
  uint8_t buf[10];
  EXPECT_EQ(u.MarshalTo(buf), 10u);
  EXPECT_EQ(0, std::memcmp(buf, u.data(), 10));
  EXPECT_EQ(u.Size(), 16u);

  UUID v = Seq();
  EXPECT_TRUE(v.Unmarshal(fifteen));
  // Unmarshal differs from the other decoders here: failure clears the old value.
  EXPECT_TRUE(v.IsZero());
  EXPECT_FALSE(v.Unmarshal(u.Marshal()));
  EXPECT_EQ(v, u);
}

TEST(UUID, Order) {
  std::array<uint8_t, 16> a{}, b{};
  // 0x7f and 0x80 sit on either side of the signed byte boundary; a signed comparison would put
  // 0x80, as -128, first.
  a[0] = 0x7f;
  b[0] = 0x80;
  EXPECT_TRUE(UUID(a).Less(UUID(b)));
  EXPECT_FALSE(UUID(b).Less(UUID(a)));
  EXPECT_EQ(UUID(a).Compare(UUID(b)), -1);
  EXPECT_EQ(UUID(b).Compare(UUID(a)), 1);
  EXPECT_EQ(UUID(a).Compare(UUID(a)), 0);
  EXPECT_LT(UUID(a), UUID(b));
}

TEST(UUID, JSON) {
  const UUID u = Seq();
  UUID v;
  EXPECT_FALSE(v.UnmarshalJSON("\"00112233-4455-6677-8899-aabbccddeeff\""));
  EXPECT_EQ(v, u);
  v = UUID();
  EXPECT_FALSE(v.UnmarshalJSON("\"00112233445566778899aabbccddeeff\""));
  EXPECT_EQ(v, u);
  // null fails on its length, as it gets no special case. The next two have 38 characters but lack
  // one quote, and the last has an underscore at position 23 of the text, where a dash belongs.
  const std::pair<const char*, const char*> bad[] = {
      {"null", "uuid: bytes have wrong length 4 expected 34 or 38"},
      {"\"00112233-4455-6677-8899-aabbccddeeff ", "uuid: expected quotes around string"},
      {" 00112233-4455-6677-8899-aabbccddeeff\"", "uuid: expected quotes around string"},
      {"\"00112233-4455-6677-8899_aabbccddeeff\"", "uuid: invalid string"},
  };
  for (auto [json, err] : bad) {
    UUID w = u;
    errs::Error e = w.UnmarshalJSON(json);
    ASSERT_TRUE(e) << json;
    EXPECT_EQ(e.Text(), err);
    EXPECT_EQ(w, u);  // unchanged on failure
  }
}

// FromString already returns an error of class uuid and UnmarshalText wraps it again; the text
// must still begin with a single prefix.
TEST(UUID, TextUnmarshalKeepsOneClassPrefix) {
  UUID u;
  errs::Error e = u.UnmarshalText("xyz");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "uuid: invalid string length 3 expected 32 or 36 depending if it's formatted with dashes");
}

TEST(UUID, ScanAndSpanner) {
  const UUID u = Seq();
  UUID v;
  EXPECT_FALSE(v.Scan(u.Bytes()));
  EXPECT_EQ(v, u);
  v = UUID();
  EXPECT_FALSE(v.Scan(std::string("00112233-4455-6677-8899-aabbccddeeff")));
  EXPECT_EQ(v, u);
  for (const sqlvalue::Value& val : {sqlvalue::Value(int64_t{5}), sqlvalue::Value()}) {
    UUID w = u;
    errs::Error e = w.Scan(val);
    ASSERT_TRUE(e);
    EXPECT_TRUE(kError.Has(e));
    EXPECT_EQ(w, u);
  }
  EXPECT_EQ(UUID().Scan(int64_t{5}).Text(), "uuid: unable to scan int64 into UUID");
  EXPECT_EQ(UUID().Scan(sqlvalue::Value()).Text(), "uuid: unable to scan <nil> into UUID");
  EXPECT_EQ(UUID().Scan(std::vector<uint8_t>(3)).Text(), "uuid: bytes have wrong length 3 expected 16");

  v = UUID();
  EXPECT_FALSE(v.DecodeSpanner(baseenc::Base64Encode(u.Bytes())));
  EXPECT_EQ(v, u);
  // Valid base64 of too few bytes: decoding succeeds and FromBytes rejects the length.
  errs::Error short_err = v.DecodeSpanner(baseenc::Base64Encode(std::vector<uint8_t>(8)));
  EXPECT_EQ(short_err.Text(), "uuid: bytes have wrong length 8 expected 16");
  // Not base64 at all; this error comes straight from the decoder, without the uuid class.
  errs::Error b64 = v.DecodeSpanner(std::string("!!!!"));
  ASSERT_TRUE(b64);
  EXPECT_FALSE(kError.Has(b64));
  EXPECT_EQ(v, u);
  EXPECT_FALSE(v.DecodeSpanner(u.Bytes()));  // other values go to Scan
}

}  // namespace
}  // namespace uuid
