/*
 * Checks the base58 conversion against fixed pairs, against a simple reference encoder on random
 * and large input, and through round trips. The base58check cases cover the smallest payload, the
 * two error kinds and the effect of altering single digits.
 */
#include "common/base58/base58.h"

#include <gtest/gtest.h>

#include <random>

namespace base58 {
namespace {

// Reads two hex digits per byte; an odd last digit is ignored, and a pair that does not start with
// a hex digit makes stoi throw.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Byte-at-a-time reference conversion, slow but obviously right.
std::string ReferenceEncode(const Bytes& data) {
  static const char* kAlpha = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<int> digits;  // least significant first
  for (uint8_t b : data) {
    int carry = b;
    // Multiplies the number so far by 256 and adds the byte. The sum is at most 57 * 256 + 255 =
    // 14847, so int is ample. For 0x61 the digits become {39, 1}, which read from the top give
    // "2g".
    for (int& d : digits) {
      carry += d * 256;
      d = carry % 58;
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(carry % 58);
      carry /= 58;
    }
  }
  std::string out;
  // Leading zero bytes leave digits empty, so their '1' characters have to be added separately.
  for (size_t i = 0; i < data.size() && data[i] == 0; i++) out += '1';
  for (size_t i = digits.size(); i-- > 0;) out += kAlpha[digits[i]];
  return out;
}

TEST(Base58, Vectors) {
  struct Case {
    const char* hex;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"000001", "112"},
      {"39", "z"},
      {"3a", "21"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
  };
  // Each pair is checked in both directions, so a mistake that Encode and Decode share cannot
  // cancel itself out as it could in a pure round trip.
  for (const Case& c : cases) {
    Bytes data = FromHex(c.hex);
    EXPECT_EQ(Encode(data), c.text) << c.hex;
    EXPECT_EQ(Decode(c.text), data) << c.text;
  }
}

TEST(Base58, DecodeRejectsOutsideAlphabet) {
  // The first four are the characters left out of the alphabet because they look alike. "2g0"
  // fails only on its last character, which shows that digits already converted are not returned.
  for (const char* text : {"0", "O", "I", "l", "2g0", "abc!", "a b"}) {
    EXPECT_TRUE(Decode(text).empty()) << text;
  }
}

TEST(Base58, MatchesReferenceOnRandomInput) {
  // The fixed seed gives the same inputs on every run, so a failure can be reproduced. Sizes run
  // from 0 to 79 bytes, which also covers each length of the encoder's first chunk.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; round++) {
    Bytes data(rng() % 80);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Leading zeros are the special case; make them common.
    for (size_t i = 0; i < data.size() && rng() % 3 == 0; i++) data[i] = 0;
    std::string text = Encode(data);
    ASSERT_EQ(text, ReferenceEncode(data));
    ASSERT_EQ(Decode(text), data);
  }
}

TEST(Base58, LargeInputUsesHeapLimbs) {
  // Encoding 1000 bytes reserves 1381 / 5 + 2 = 278 limbs, well above the 64 held inline.
  Bytes data(1000, 0xab);
  std::string text = Encode(data);
  EXPECT_EQ(text, ReferenceEncode(data));
  EXPECT_EQ(Decode(text), data);
}

TEST(Base58Check, Vector) {
  auto got = CheckDecode("1NS17iag9jJgTHD1VXjvLCEnZuQ3rJED9L");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->version, 0);
  EXPECT_EQ(got->payload, FromHex("eb15231dfceb60925886b67d065299925915aeb1"));
  EXPECT_EQ(CheckEncode(got->payload, 0), "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJED9L");
}

TEST(Base58Check, EmptyPayload) {
  std::string text = CheckEncode({}, 0);
  // With no payload only the version byte and four check bytes remain, the shortest form
  // CheckDecode accepts. The zero version byte is what makes the text start with '1'.
  EXPECT_EQ(Decode(text).size(), 5u);
  EXPECT_EQ(text[0], '1');
  auto got = CheckDecode(text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->version, 0);
  EXPECT_TRUE(got->payload.empty());
}

TEST(Base58Check, Errors) {
  // Four '1' characters decode to four zero bytes, one short of the minimum.
  auto short_text = CheckDecode("1111");
  ASSERT_FALSE(short_text.has_value());
  EXPECT_TRUE(short_text.error().SameAs(ErrInvalidFormat()));
  EXPECT_EQ(short_text.error().Text(), "invalid format: version and/or checksum bytes missing");

  // The final '0' is outside the alphabet, so decoding yields no bytes and the failure is reported
  // as a format error, not as a checksum error.
  auto bad_char = CheckDecode("1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE90");
  ASSERT_FALSE(bad_char.has_value());
  EXPECT_TRUE(bad_char.error().SameAs(ErrInvalidFormat()));

  Bytes payload(32, 0x42);
  std::string text = CheckEncode(payload, 7);
  auto ok = CheckDecode(text);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->version, 7);
  EXPECT_EQ(ok->payload, payload);
  // Changing any one digit breaks the checksum (the length stays at 37 bytes here).
  for (size_t i = 0; i < text.size(); i++) {
    std::string changed = text;
    // Picks 'y' where the digit is already 'z', so the text differs at each position tried.
    changed[i] = changed[i] == 'z' ? 'y' : 'z';
    auto got = CheckDecode(changed);
    ASSERT_FALSE(got.has_value()) << i;
    // A shorter result would be refused for its length before the checksum is compared, with the
    // other message.
    if (Decode(changed).size() >= 5) {
      EXPECT_EQ(got.error().Text(), "checksum error") << i;
    }
  }
}

}  // namespace
}  // namespace base58
