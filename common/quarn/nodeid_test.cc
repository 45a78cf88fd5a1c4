/*
 * Pins the observable behaviour of node IDs and identity versions: exact texts, exact error
 * messages, ordering, difficulty and the allowed-versions syntax. Most ID tests start from the
 * fixed ID that Seq builds and check round trips, or what a failed read leaves behind. The version
 * tests walk tables in which a null error text means success. An errs::Error tests true when it
 * holds an error, so EXPECT_FALSE on one means the call succeeded.
 */
#include "common/quarn/nodeid.h"

#include <gtest/gtest.h>

#include "common/base58/base58.h"
#include "platform/baseenc/baseenc.h"
#include "testutil/certs.h"

namespace quarn {
namespace {

// Bytes 0..30 hold 1..31 and byte 31 stays 0, the registered version, so the ID survives a trip
// through text unchanged.
NodeID Seq() {
  std::array<uint8_t, 32> a{};
  for (int i = 0; i < 31; i++) a[i] = static_cast<uint8_t>(i + 1);
  return NodeID(a);
}

TEST(NodeID, GoldenText) {
  EXPECT_EQ(Seq().String(), "1SkB92YpWm4Q2ijQHH34cqbKkCZWszsiQgHVjtNeFExggbYvy");
  // Base58 writes each leading zero byte as "1": one for the version byte and 32 for the payload
  // make 33. The remaining characters come from the checksum.
  EXPECT_EQ(NodeID().String(), std::string(33, '1') + "2m1s9K");
  EXPECT_EQ(fmt::format("{}", Seq()), Seq().String());
  auto back = NodeIDFromString("1SkB92YpWm4Q2ijQHH34cqbKkCZWszsiQgHVjtNeFExggbYvy");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, Seq());
  std::array<uint8_t, 32> ff{};
  ff.fill(0xff);
  // Parsing would write 0 here anyway; the other 31 bytes are at their maximum, which gives a text
  // of 51 characters.
  ff[31] = 0;
  EXPECT_EQ(NodeID(ff).String(), "12wkBET2rRgE8pahuaczxKbmv7ciehqsne57F9gtzf1Nzkonp9L");
  EXPECT_EQ(NodeID(ff).String().size(), 51u);
}

TEST(NodeID, UnregisteredVersionByte) {
  NodeID v5 = Seq();
  v5[31] = 5;
  EXPECT_EQ(v5.Version().Number, 0);
  // The unregistered 5 falls back to version 0 and byte 31 is zeroed in the payload, so both IDs
  // print alike and the 5 is lost on the way back.
  EXPECT_EQ(v5.String(), Seq().String());
  auto back = NodeIDFromString(v5.String());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)[31], 0);

  // Version byte 7 in the text, whatever the payload's last byte holds.
  std::vector<uint8_t> payload = Seq().Bytes();
  payload[31] = 0x42;
  auto v7 = NodeIDFromString(base58::CheckEncode(payload, 7));
  ASSERT_TRUE(v7.has_value());
  EXPECT_EQ((*v7)[31], 0);
  // Byte 30 still holds its 31, showing that only the last payload byte was overwritten.
  EXPECT_EQ((*v7)[30], 31);
}

TEST(NodeID, ParseErrors) {
  // The checksum is valid for these 31 bytes, so decoding succeeds and the length check is what
  // fails.
  auto short_payload = NodeIDFromString(base58::CheckEncode(std::vector<uint8_t>(31, 1), 0));
  ASSERT_FALSE(short_payload.has_value());
  EXPECT_EQ(short_payload.error().Text(), "node ID: not enough bytes to make a node id; have 31, need 32");
  EXPECT_TRUE(kErrNodeID.Has(short_payload.error()));

  std::string text = Seq().String();
  // Both "y" and "z" belong to the base58 alphabet, so the changed text still decodes and fails on
  // the checksum alone.
  text[10] = text[10] == 'z' ? 'y' : 'z';
  auto bad_sum = NodeIDFromString(text);
  ASSERT_FALSE(bad_sum.has_value());
  EXPECT_EQ(bad_sum.error().Text(), "node ID: checksum error");
  // Wrapping in the node ID class must keep the cause reachable for callers that test for it.
  EXPECT_TRUE(errs::Is(bad_sum.error(), base58::ErrChecksum()));

  // These four characters are the ones the base58 alphabet leaves out.
  auto bad_char = NodeIDFromString("0OIl");
  ASSERT_FALSE(bad_char.has_value());
  EXPECT_EQ(bad_char.error().Text(), "node ID: invalid format: version and/or checksum bytes missing");
}

TEST(NodeID, BytesAndReaders) {
  auto bad = NodeIDFromBytes(std::vector<uint8_t>(33));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "node ID: not enough bytes to make a node id; have 33, need 32");

  NodeID id = Seq();
  EXPECT_TRUE(id.Unmarshal(std::vector<uint8_t>(5)));
  // A failed Unmarshal must clear the earlier value, so a caller that ignores the error does not
  // keep a stale ID.
  EXPECT_TRUE(id.IsZero());
  EXPECT_FALSE(id.Unmarshal(Seq().Marshal()));
  EXPECT_EQ(id, Seq());

  EXPECT_TRUE(id.UnmarshalText("junk"));
  EXPECT_TRUE(id.IsZero());
  EXPECT_FALSE(id.UnmarshalText(Seq().MarshalText()));
  EXPECT_EQ(id, Seq());

  uint8_t buf[40] = {};
  EXPECT_EQ(Seq().MarshalTo(buf), 32u);
  // A short buffer gets a truncated copy, and the return value is the number of bytes written, not
  // the size needed.
  EXPECT_EQ(Seq().MarshalTo(std::span<uint8_t>(buf, 4)), 4u);
  EXPECT_EQ(NodeID::Size(), 32u);

  // Scan of bytes stores even on failure (zero); other values store nothing.
  id = Seq();
  EXPECT_EQ(id.Scan(int64_t{1}).Text(), "node ID: NodeID Scan expects []byte");
  EXPECT_EQ(id, Seq());
  EXPECT_TRUE(id.Scan(std::vector<uint8_t>(3)));
  EXPECT_TRUE(id.IsZero());
  EXPECT_FALSE(id.Scan(Seq().Value()));
  EXPECT_EQ(id, Seq());

  id = NodeID();
  // Text values are taken as base64 here, not as the base58check form that UnmarshalText reads.
  EXPECT_FALSE(id.DecodeSpanner(baseenc::Base64Encode(Seq().Bytes())));
  EXPECT_EQ(id, Seq());
  errs::Error b64 = id.DecodeSpanner(std::string("***"));
  ASSERT_TRUE(b64);
  EXPECT_FALSE(kErrNodeID.Has(b64));
  // The base64 step fails before anything is stored, so the ID survives, unlike after a Scan of
  // bytes with the wrong length.
  EXPECT_EQ(id, Seq());
}

// With signed bytes 0xff would be -1 and sort before 0x01; the order must treat it as 255.
TEST(NodeID, OrderIsUnsigned) {
  std::array<uint8_t, 32> a{}, b{};
  a[0] = 0x01;
  b[0] = 0xff;
  EXPECT_TRUE(NodeID(a).Less(NodeID(b)));
  EXPECT_FALSE(NodeID(b).Less(NodeID(a)));
  EXPECT_EQ(NodeID(a).Compare(NodeID(b)), -1);
  EXPECT_EQ(NodeID(b).Compare(NodeID(a)), 1);
  EXPECT_EQ(NodeID(a).Compare(NodeID(a)), 0);
}

TEST(NodeID, Difficulty) {
  struct Case {
    int pos;
    uint8_t value;
    uint16_t want;
  };
  // Each case sets one byte, so the result is 8 * (31 - pos) plus the trailing zero bits of value:
  // {30, 0x80} gives 8 + 7 = 15 and {0, 0x01} gives 8 * 31 = 248.
  const Case cases[] = {{30, 0x01, 8}, {30, 0x80, 15}, {28, 0x02, 25}, {0, 0x01, 248}, {0, 0x80, 255}};
  for (const Case& c : cases) {
    NodeID id;
    id[c.pos] = c.value;
    id[31] = 0x33;  // the version byte is not looked at
    auto d = id.Difficulty();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, c.want) << c.pos << "/" << int(c.value);
  }
  NodeID zero;
  // With bytes 0..30 all zero there is no set bit to find, and the non-zero version byte must not
  // stand in for one. It still shows up as the final 07 of the dump.
  zero[31] = 7;
  auto d = zero.Difficulty();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(),
            "node ID: difficulty matches id hash length: 32; hash (hex): 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07");
}

TEST(IDVersion, Registry) {
  EXPECT_EQ(IDVersions().size(), 1u);
  EXPECT_EQ(LatestIDVersion().Number, 0);
  ASSERT_TRUE(IDVersionEntry(0).NewPrivateKey);
  // Version 3 is not registered, so the zero entry comes back and its key maker is empty; calling
  // it would throw.
  EXPECT_FALSE(IDVersionEntry(3).NewPrivateKey);
  auto key = IDVersionEntry(0).NewPrivateKey();
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->Public().IsECDSA());
}

TEST(IDVersion, InVersions) {
  struct Case {
    int version;
    const char* allowed;
    const char* err;  // nullptr: allowed
  };
  // Ranges are matched modulo 256. "255-256" allows 0 because 256 has low byte 0. The range ending
  // at 9223372036854775807 starts at low byte 248 and covers 248 to 255, so 250 and 255 pass,
  // while 8 would need a step of 16 against a span of 7. These bounds sit at the top of int64,
  // where a loop counting up to hi could overflow.
  const Case cases[] = {
      {0, "latest", nullptr},
      {0, "*", nullptr},
      {0, "0", nullptr},
      {0, "1,0", nullptr},
      {0, "0-3", nullptr},
      {0, "256", nullptr},
      {0, "0,x", nullptr},
      {5, "250-261", nullptr},
      {0, "255-256", nullptr},
      {0, "0-18446744073709551615", "node ID version: strconv.Atoi: parsing \"18446744073709551615\": value out of range"},
      {0, "1-9223372036854775807", nullptr},
      {250, "9223372036854775800-9223372036854775807", nullptr},
      {255, "9223372036854775800-9223372036854775807", nullptr},
      {8, "9223372036854775800-9223372036854775807", "node ID version: version 8 not in versions 9223372036854775800-9223372036854775807"},
      {0, "-9223372036854775808-1", "node ID version: malformed PeerIDVersions string: -9223372036854775808-1"},
      {1, "latest", "node ID version: version 1 not in versions latest"},
      {0, "1-2-3", "node ID version: malformed PeerIDVersions string: 1-2-3"},
      {0, "a", "node ID version: strconv.Atoi: parsing \"a\": invalid syntax"},
      {0, " 0", "node ID version: strconv.Atoi: parsing \" 0\": invalid syntax"},
      {0, "-1", "node ID version: strconv.Atoi: parsing \"\": invalid syntax"},
      {0, "3-1", "node ID version: version 0 not in versions 3-1"},
      {0, "1,2", "node ID version: version 0 not in versions 1,2"},
      {0, "", "node ID version: no allowed peer identity versions specified"},
  };
  for (const Case& c : cases) {
    errs::Error err = IDVersionInVersions(static_cast<IDVersionNumber>(c.version), c.allowed);
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << c.allowed << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.allowed;
      EXPECT_EQ(err.Text(), c.err);
      // Number parsing errors must carry the version class too, not just the errors made in this
      // module.
      EXPECT_TRUE(kErrNodeIDVersion.Has(err));
    }
  }
}

TEST(IDVersion, FromCert) {
  auto key = testutil::NewKey();
  struct Case {
    std::vector<pkcrypto::Extension> exts;
    const char* err;
  };
  // No extension means version 0, and {0, 9} shows that only the first byte counts. An
  // unregistered 3 is an error here, whereas in an ID's text it falls back to 0.
  const Case cases[] = {
      {{}, nullptr},
      {{testutil::IDVersionExtension({0})}, nullptr},
      {{testutil::IDVersionExtension({0, 9})}, nullptr},
      {{testutil::IDVersionExtension({3})}, "node ID version: unknown version"},
  };
  for (const Case& c : cases) {
    testutil::CertOptions opts;
    opts.extensions = c.exts;
    auto cert = testutil::MakeCert(key, key, nullptr, opts);
    auto v = IDVersionFromCert(cert);
    if (c.err == nullptr) {
      ASSERT_TRUE(v.has_value()) << v.error().Text();
      EXPECT_EQ(v->Number, 0);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace quarn
