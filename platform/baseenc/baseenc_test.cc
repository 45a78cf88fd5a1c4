/*
 * Runs known plain and encoded pairs through both directions of each encoding, then feeds the
 * decoders malformed text. Base32 errors are compared word for word, base64 errors only by their
 * common prefix.
 */
#include "platform/baseenc/baseenc.h"

#include <gtest/gtest.h>

namespace baseenc {
namespace {

std::vector<uint8_t> B(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Base32, RFC4648VectorsWithoutPadding) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "MY"},          {"fo", "MZXQ"},           {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (auto [plain, enc] : cases) {
    EXPECT_EQ(Base32Encode(B(plain)), enc);
    auto dec = Base32Decode(enc);
    ASSERT_TRUE(dec.has_value()) << enc;
    EXPECT_EQ(*dec, B(plain));
  }
}

// "MZX=" has an acceptable length, so it fails at the pad itself, which this alphabet lacks.
// "MZXW6YTBO" holds only legal characters, but its ninth starts a group of one, hence position 8.
TEST(Base32, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"mzxw6", "illegal base32 data at input byte 0"},
      {"MZX=", "illegal base32 data at input byte 3"},
      {"MZX", "illegal base32 data at input byte 0"},
      {"MZXW6YTBO", "illegal base32 data at input byte 8"},
      {"M", "illegal base32 data at input byte 0"},
  };
  for (auto [text, err] : cases) {
    auto dec = Base32Decode(text);
    ASSERT_FALSE(dec.has_value()) << text;
    EXPECT_EQ(dec.error().Text(), err) << text;
  }
}

TEST(Base64, RoundTripAndErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, enc] : cases) {
    EXPECT_EQ(Base64Encode(B(plain)), enc);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec.has_value()) << enc;
    EXPECT_EQ(*dec, B(plain));
  }
  // The line break falls between two groups and leaves no trace in the result.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), B("foobar"));
  // In turn: no padding, one pad short, a pad in second place, data after the padding, an illegal
  // character, data after a single pad, and a leading pad.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!", "Zm=v", "=m9v"}) {
    auto dec = Base64Decode(bad);
    ASSERT_FALSE(dec.has_value()) << bad;
    EXPECT_NE(dec.error().Text().find("illegal base64 data at input byte"), std::string::npos);
  }
}

}  // namespace
}  // namespace baseenc
