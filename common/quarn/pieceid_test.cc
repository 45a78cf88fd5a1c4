/*
 * Pins the text, byte, database and derivation behaviour of the identifier types against fixed
 * answers, down to exact error texts. An errs::Error is true when it holds a failure, so
 * EXPECT_FALSE on a call means the call succeeded. Many cases also check what a failed read leaves
 * behind, because some readers keep the old value while others clear it. Several tests carry one
 * object from step to step, so the order of their lines matters.
 */
#include "common/quarn/pieceid.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/baseenc/baseenc.h"

namespace quarn {
namespace {

// Takes two digits at a time; an unpaired last digit is dropped, and std::stoi throws if a pair
// does not start with a hex digit.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Bytes 0 to 31 in order: no two are alike, so a swapped, shifted or cut copy cannot compare
// equal.
PieceID SeqPiece() {
  std::array<uint8_t, 32> a;
  for (int i = 0; i < 32; i++) a[i] = static_cast<uint8_t>(i);
  return PieceID(a);
}

NodeID OneNode() {
  NodeID n;
  n[0] = 1;
  return n;
}

// 32 bytes are 256 bits, which need 52 characters of 5 bits (260 bits, the last 4 being filler).
// That is why the zero ID prints as 52 times 'A'.
TEST(PieceID, TextForms) {
  EXPECT_EQ(PieceID().String(), std::string(52, 'A'));
  auto zero = PieceIDFromString(std::string(52, 'A'));
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->IsZero());
  EXPECT_EQ(SeqPiece().String(), "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ");
  EXPECT_EQ(*PieceIDFromString(SeqPiece().String()), SeqPiece());

  // The base32 alphabet is upper case only, so decoding stops at the very first character.
  auto lower = PieceIDFromString(std::string(52, 'a'));
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().Text(), "piece ID: illegal base32 data at input byte 0");
  EXPECT_TRUE(kErrPieceID.Has(lower.error()));

  // 51 characters leave 3 after the full groups of 8, a remainder that no whole number of bytes
  // encodes to; 52 leave 4, which is valid.
  auto odd = PieceIDFromString(std::string(51, 'A'));
  ASSERT_FALSE(odd.has_value());
  EXPECT_TRUE(kErrPieceID.Has(odd.error()));
  EXPECT_NE(odd.error().Text().find("illegal base32 data"), std::string::npos);

  // Well-formed base32 this time, so decoding succeeds and the length check is what rejects the 31
  // bytes.
  auto short_id = PieceIDFromString(baseenc::Base32Encode(std::vector<uint8_t>(31, 7)));
  ASSERT_FALSE(short_id.has_value());
  EXPECT_EQ(short_id.error().Text(), "piece ID: not enough bytes to make a piece ID; have 31, need 32");
}

TEST(PieceID, Readers) {
  PieceID id = SeqPiece();
  // A wrong length makes Unmarshal fail and also wipes the ID, whereas the failing Scan and
  // DecodeSpanner below leave it alone.
  EXPECT_TRUE(id.Unmarshal(std::vector<uint8_t>(3)));
  EXPECT_TRUE(id.IsZero());
  EXPECT_FALSE(id.UnmarshalText(SeqPiece().MarshalText()));
  EXPECT_EQ(id, SeqPiece());
  EXPECT_EQ(id.Scan(std::string("x")).Text(), "piece ID: PieceID Scan expects []byte");
  EXPECT_EQ(id, SeqPiece());

  // DecodeSpanner keeps the old value when the length is wrong.
  errs::Error e = id.DecodeSpanner(baseenc::Base64Encode(std::vector<uint8_t>(8)));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "piece ID: not enough bytes to make a piece ID; have 8, need 32");
  EXPECT_EQ(id, SeqPiece());
  PieceID other;
  EXPECT_FALSE(other.DecodeSpanner(baseenc::Base64Encode(SeqPiece().Bytes())));
  EXPECT_EQ(other, SeqPiece());
  // The buffer is shorter than the ID: MarshalTo copies what fits and returns that count, so buf
  // ends with byte 7 of the sequence.
  uint8_t buf[8];
  EXPECT_EQ(SeqPiece().MarshalTo(buf), 8u);
  EXPECT_EQ(buf[7], 7);
}

// Checks the one-shot and the reusable derivation against the same fixed answers, with zero and a
// negative piece number among them.
TEST(PieceID, Derive) {
  struct Case {
    int32_t num;
    const char* hex;
  };
  const Case cases[] = {
      {1, "3c049c0eb3c984ee68eae2a1425eafc2a7e81395c9500dae3bf82a916605e05d"},
      {-1, "31826b24fb1aaabf490f6ea7ce0522020aedcdc4596e4b834139fcefa93797d2"},
      {0, "d93af91a75a2d20a658a1f040d4dee506e068f9d5506662804320030b8db9040"},
      {7, "e19e4308bf4f027947d79624962e2383c781bfd0be0ab308ae1ff35f69730aa3"},
  };
  // One deriver serves the whole table and is asked twice per number, so any state left over from
  // an earlier derivation would show up as a wrong ID.
  const PieceIDDeriver deriver = SeqPiece().Deriver();
  for (const Case& c : cases) {
    PieceID want = *PieceIDFromBytes(FromHex(c.hex));
    EXPECT_EQ(SeqPiece().Derive(OneNode(), c.num), want) << c.num;
    EXPECT_EQ(deriver.Derive(OneNode(), c.num), want) << c.num;
    EXPECT_EQ(deriver.Derive(OneNode(), c.num), want) << "deriver must not change";
  }
  // Both inputs must reach the hash: changing only the number or only the node has to change the
  // result.
  EXPECT_NE(deriver.Derive(OneNode(), 1), deriver.Derive(OneNode(), -1));
  EXPECT_NE(deriver.Derive(OneNode(), 1), deriver.Derive(NodeID(), 1));
}

// Four threads make 800 derivations on one const deriver. Mismatches are counted in an atomic and
// checked after the joins, when no thread can still add to it.
TEST(PieceID, DeriverSharedAcrossThreads) {
  const PieceIDDeriver deriver = SeqPiece().Deriver();
  const PieceID want = SeqPiece().Derive(OneNode(), 1);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        if (deriver.Derive(OneNode(), 1) != want) bad++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// 16 bytes are 128 bits, hence 26 characters (130 bits, 2 of them filler).
TEST(SerialNumber, Forms) {
  EXPECT_EQ(SerialNumber().String(), std::string(26, 'A'));
  auto zero = SerialNumberFromString(std::string(26, 'A'));
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->IsZero());
  std::array<uint8_t, 16> a;
  for (int i = 0; i < 16; i++) a[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(SerialNumber(a).String(), "AAAQEAYEAUDAOCAJBIFQYDIOB4");

  // The length has to match exactly: 32 bytes, twice what is needed, are refused as well.
  auto long_bytes = SerialNumberFromBytes(std::vector<uint8_t>(32));
  ASSERT_FALSE(long_bytes.has_value());
  EXPECT_EQ(long_bytes.error().Text(), "serial number: not enough bytes to make a serial number; have 32, need 16");
  // Bad on two counts, lower case and a single character that cannot hold a byte, so only the
  // error class is checked.
  auto bad_text = SerialNumberFromString("a");
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_TRUE(kErrSerialNumber.Has(bad_text.error()));

  SerialNumber s(a);
  EXPECT_EQ(s.Scan(int64_t{1}).Text(), "serial number: SerialNumber Scan expects []byte");
  EXPECT_EQ(s, SerialNumber(a));
  // Bytes compare as unsigned: 0xff must sort after 0x01, which a signed comparison would reverse.
  std::array<uint8_t, 16> lo{}, hi{};
  lo[0] = 0x01;
  hi[0] = 0xff;
  EXPECT_TRUE(SerialNumber(lo).Less(SerialNumber(hi)));
  EXPECT_FALSE(SerialNumber(hi).Less(SerialNumber(lo)));
}

// The signature belongs to the empty message, so verifying no data succeeds and a single added
// byte breaks it. A 63-byte signature gives the same error as a wrong one, while an empty key is
// reported by its length.
TEST(PiecePublicKey, VerifyRFC8032) {
  const auto pub = FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto sig = FromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
      "e24655141438e7a100b");
  auto key = PiecePublicKeyFromBytes(pub);
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(key->Verify({}, sig));
  std::vector<uint8_t> msg = {1};
  EXPECT_EQ(key->Verify(msg, sig).Text(), "piece key: invalid signature");
  EXPECT_EQ(key->Verify({}, std::vector<uint8_t>(63)).Text(), "piece key: invalid signature");
  EXPECT_EQ(PiecePublicKey().Verify({}, sig).Text(), "piece key: invalid public key length 0");
}

TEST(PiecePublicKey, Forms) {
  auto bad = PiecePublicKeyFromBytes(std::vector<uint8_t>(31));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "piece key: invalid public key length 31");

  std::vector<uint8_t> raw(32, 9);
  PiecePublicKey key = *PiecePublicKeyFromBytes(raw);
  raw[0] = 0;  // the key holds its own copy
  EXPECT_EQ(key.Bytes()[0], 9);
  EXPECT_EQ(key.Size(), 32u);
  // Empty input is a success that clears the key, and the cleared key prints as empty text.
  EXPECT_FALSE(key.Unmarshal({}));
  EXPECT_TRUE(key.IsZero());
  EXPECT_EQ(key.MarshalText(), "");

  PiecePublicKey k2;
  EXPECT_FALSE(k2.UnmarshalText(baseenc::Base32Encode(std::vector<uint8_t>(32, 9))));
  EXPECT_EQ(k2.Bytes(), std::vector<uint8_t>(32, 9));
  EXPECT_TRUE(k2.UnmarshalText("!!"));
  EXPECT_EQ(k2.Size(), 32u);  // a decoder error changes nothing
  EXPECT_EQ(k2.Scan(int64_t{1}).Text(), "piece key: PiecePublicKey Scan expects []byte");
  EXPECT_EQ(k2.Size(), 32u);
  // The right type with the wrong length clears the key, unlike the wrong type just above, which
  // left all 32 bytes in place.
  EXPECT_TRUE(k2.Scan(std::vector<uint8_t>(3)));
  EXPECT_TRUE(k2.IsZero());
  EXPECT_TRUE(k2.Unmarshal(std::vector<uint8_t>(5)));
  EXPECT_TRUE(k2.IsZero());
}

// Integers keep their low 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535. The range check is
// on int32, so 2147483648, one past its maximum, is the first positive value refused.
TEST(PlacementConstraint, Scan) {
  struct Case {
    sqlvalue::Value value;
    int want;  // -1: error
    const char* err;
  };
  const Case cases[] = {
      {int64_t{70000}, 4464, nullptr},
      {int64_t{5}, 5, nullptr},
      {int64_t{-1}, 65535, nullptr},
      {sqlvalue::Value(), 0, nullptr},
      {int64_t{2147483648}, -1, "converting driver.Value type int64 (\"2147483648\") to a int32: value out of range"},
      {std::string("5"), -1, "unable to scan string into PlacementConstraint"},
  };
  for (const Case& c : cases) {
    // 77 is none of the expected results, so finding it after an error proves that the failed call
    // wrote nothing.
    PlacementConstraint p(77);
    errs::Error e = p.Scan(c.value);
    if (c.want >= 0) {
      EXPECT_FALSE(e) << e.Text();
      EXPECT_EQ(p.value, c.want);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Text(), c.err);
      EXPECT_EQ(p.value, 77);
    }
  }
  EXPECT_EQ(std::get<int64_t>(PlacementConstraint(12).Value()), 12);
}

// Unlike Scan, this reader does not wrap: 65535 is the largest value taken and 65536 is an error.
// An int64 is refused even when it would fit, and an absent text gives 0 without its empty string
// being parsed.
TEST(PlacementConstraint, DecodeSpanner) {
  struct Case {
    sqlvalue::Value value;
    int want;
    const char* err;
  };
  const Case cases[] = {
      {std::string("65535"), 65535, nullptr},
      {sqlvalue::NullString{"12", true}, 12, nullptr},
      {sqlvalue::NullString{"", false}, 0, nullptr},
      {std::string("65536"), -1, "value out of bounds for PlacementConstraint: 65536"},
      {std::string("-1"), -1, "value out of bounds for PlacementConstraint: -1"},
      {std::string("x"), -1, "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {int64_t{3}, -1, "unable to decode \"3\" to PlacementConstraint"},
  };
  for (const Case& c : cases) {
    PlacementConstraint p(77);
    errs::Error e = p.DecodeSpanner(c.value);
    if (c.want >= 0) {
      EXPECT_FALSE(e) << e.Text();
      EXPECT_EQ(p.value, c.want);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Text(), c.err);
      EXPECT_EQ(p.value, 77);
    }
  }
}

}  // namespace
}  // namespace quarn
