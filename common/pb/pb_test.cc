// Byte-exact forms of the shared network messages.
#include <gtest/gtest.h>

#include "common/pb/json.h"
#include "common/pb/noise.h"
#include "common/pb/pb.pb.h"
#include "testutil/hex.h"

namespace pb {
namespace {

using minwire::Bytes;

using testutil::ToHex;
using testutil::FromHex;
// n counts bytes; each takes two hex digits, so Zeros(16) is 32 characters.
std::string Zeros(int n) { return std::string(static_cast<size_t>(2 * n), '0'); }
// A length-prefixed timestamp without its field tag: 0b says 11 bytes follow, 08 is the tag of
// field 1 as a varint, and the remaining ten bytes hold -62135596800 seconds, which is 0001-01-01
// 00:00:00 UTC.
const std::string kZeroTime = "0b088092b8c398feffffff01";

// Turns a failed encoding into text, so the comparison in the caller fails and shows the reason.
// Each success also checks that ByteSize agrees with the bytes written.
std::string Enc(const minwire::ProtoMessage& m) {
  auto b = m.Marshal();
  if (!b) return "error: " + b.error().Text();
  EXPECT_EQ(b->size(), m.ByteSize());
  return ToHex(*b);
}

// IDs and times are written even when zero, while the unset Limit, Action and deprecated fields
// leave no bytes. A tag is the field number times 8 plus the wire type: 0a is field 1, 22 is field
// 4 and 62 is field 12, each with wire type 2.
TEST(Pb, ZeroOrderLimit) {
  OrderLimit ol;
  std::string want = "0a10" + Zeros(16) + "1220" + Zeros(32) + "2220" + Zeros(32) + "2a20" + Zeros(32) + "42" + kZeroTime +
                     "4a" + kZeroTime + "62" + kZeroTime + "6a00";
  EXPECT_EQ(Enc(ol), want);

  OrderLimit back;
  ASSERT_FALSE(back.Unmarshal(FromHex(want)));
  EXPECT_FALSE(back.DeprecatedFetchlaneId.has_value());
  EXPECT_EQ(back.DeprecatedSatelliteAddress, nullptr);
  EXPECT_TRUE(back.PieceExpiration.IsZero());
  EXPECT_EQ(Enc(back), want);
}

TEST(Pb, OrderLimitFieldOrder) {
  OrderLimit ol;
  ol.Limit = 5;
  ol.Action = PieceAction_GET_REPAIR;
  ol.SatelliteSignature = {1, 2};
  ol.EncryptedMetadata = {3};
  ol.EncryptedMetadataKeyId = {4};
  // A present but zero ID: it must reach the wire, or the has_value check after the round trip
  // would fail.
  ol.DeprecatedFetchlaneId = quarn::NodeID();
  ol.DeprecatedSatelliteAddress = std::make_unique<NodeAddress>();
  ol.DeprecatedSatelliteAddress->Address = "a:1";
  std::string enc = Enc(ol);
  // Reverse the fields' order on the wire; decoding gives the same message, and encoding it
  // writes them by ascending number again.
  // Split the encoding into its fields.
  std::vector<std::string> fields;
  minwire::Bytes b = FromHex(enc);
  for (size_t pos = 0; pos < b.size();) {
    minwire::Span rest = minwire::Span(b).subspan(pos);
    auto tag = minwire::ConsumeTag(rest);
    int n = minwire::ConsumeFieldValue(tag.num, tag.typ, rest.subspan(static_cast<size_t>(tag.n)));
    // A negative count means the value could not be parsed; stopping here keeps it out of the
    // slice bounds below.
    ASSERT_GE(n, 0);
    size_t end = pos + static_cast<size_t>(tag.n + n);
    fields.push_back(ToHex(Bytes(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(end))));
    pos = end;
  }
  std::string reversed;
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) reversed += *it;
  OrderLimit rev;
  ASSERT_FALSE(rev.Unmarshal(FromHex(reversed)));
  EXPECT_EQ(Enc(rev), enc);
  EXPECT_TRUE(rev.DeprecatedFetchlaneId.has_value());
  EXPECT_EQ(rev.DeprecatedSatelliteAddress->Address, "a:1");
}

TEST(Pb, Failures) {
  // Inputs are hex by field: in 1201ff, 12 is field 2 with wire type 2, 01 the length and ff a
  // byte that UTF-8 never contains. In 1805, 18 is field 3 with wire type 0, whereas the map needs
  // type 2. In the truncated case, 1205 announces five bytes and none follow. An empty err means
  // that the loop requires a failure but does not compare its text.
  struct Case {
    const char* name;
    std::function<errs::Error()> decode;
    std::string err;
  } cases[] = {
      {"utf8", [] { NodeAddress a; return a.Unmarshal(FromHex("1201ff")); }, "proto: field \".address\" contains invalid UTF-8"},
      {"utf8 nested",
       [] { AddressedOrderLimit a; return a.Unmarshal(FromHex("1203 1201ff")); },
       "proto: field \".address\" contains invalid UTF-8"},
      {"node id short", [] { OrderLimit o; return o.Unmarshal(FromHex("221f" + Zeros(31))); }, ""},
      {"map wire type", [] { AddressedOrderLimit a; return a.Unmarshal(FromHex("1805")); },
       "proto: bad wiretype for map field: got 0 want 2"},
      {"map wire type 1", [] { AddressedOrderLimit a; return a.Unmarshal(FromHex("190000000000000000")); },
       "proto: bad wiretype for map field: got 1 want 2"},
      {"map wire type 6", [] { AddressedOrderLimit a; return a.Unmarshal(FromHex("1e")); },
       "proto: bad wiretype for map field: got 6 want 2"},
      {"map wire type 7", [] { AddressedOrderLimit a; return a.Unmarshal(FromHex("1f00")); },
       "proto: bad wiretype for map field: got 7 want 2"},
      // UTF-8 is judged on each text as it is read, not on what the message holds at the end.
      {"utf8 overwritten", [] { NodeAddress a; return a.Unmarshal(FromHex("1201ff 120161")); },
       "proto: field \".address\" contains invalid UTF-8"},
      {"utf8 first in input order", [] { NodeVersion v; return v.Unmarshal(FromHex("1201ff 0a01ff")); },
       "proto: field \".commit_hash\" contains invalid UTF-8"},
      {"utf8 map key before nested address",
       [] { AddressedOrderLimit a; return a.Unmarshal(FromHex("1a03 0a01ff" "1203 1201ff")); },
       "proto: field \".tags\" contains invalid UTF-8"},
      {"utf8 nested address before map key",
       [] { AddressedOrderLimit a; return a.Unmarshal(FromHex("1203 1201ff" "1a03 0a01ff")); },
       "proto: field \".address\" contains invalid UTF-8"},
      {"utf8 map key replaced", [] { AddressedOrderLimit a; return a.Unmarshal(FromHex("1a03 0a01ff" "1a03 0a0161")); },
       "proto: field \".tags\" contains invalid UTF-8"},
      // A hard failure later in the input wins over a noted text.
      {"utf8 then truncated", [] { NodeAddress a; return a.Unmarshal(FromHex("1201ff 1205")); }, "unexpected EOF"},
      {"timestamp", [] { PieceHash h; return h.Unmarshal(FromHex("2a0b08ff91b8c398feffffff01")); },
       "timestamp: &Timestamp{Seconds:-62135596801, Nanos:0} before 0001-01-01"},
  };
  for (auto& c : cases) {
    errs::Error err = c.decode();
    ASSERT_TRUE(err) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(err.Text(), c.err) << c.name;
    }
  }
  // The node ID's own parser error, unchanged.
  quarn::NodeID id;
  errs::Error want = id.Unmarshal(FromHex(Zeros(31)));
  OrderLimit o;
  EXPECT_EQ(o.Unmarshal(FromHex("221f" + Zeros(31))).Text(), want.Text());

  // Invalid UTF-8 is written all the same but the encoding fails, leaving the buffer as it was.
  NodeAddress bad;
  bad.Address = "\xff";
  Bytes buf = {9};
  EXPECT_EQ(bad.MarshalAppend(buf).Text(), "proto: field \".address\" contains invalid UTF-8");
  EXPECT_EQ(buf, Bytes{9});
}

TEST(Pb, RetainedAndMaps) {
  NodeAddress a;
  ASSERT_FALSE(a.Unmarshal(FromHex("0801 1203613a31 2000 2807")));
  // The input holds fields 1, 2, 4 and 5. Field 4 has the value 0 and is dropped, and field 1
  // moves behind field 5, so the output is not in the input's order.
  EXPECT_EQ(Enc(a), "1203613a31280708" "01");

  AddressedOrderLimit l;
  // Four entries give three keys: k appears twice and the later value 02 wins, 0a0178 has a key
  // but no value and yields empty bytes, and 1200 has no key and goes under the empty string.
  ASSERT_FALSE(l.Unmarshal(FromHex("1a06 0a016b 120101" "1a06 0a016b 120102" "1a03 0a0178" "1a02 1200")));
  ASSERT_EQ(l.Tags.size(), 3u);
  EXPECT_EQ(l.Tags["k"], Bytes{2});
  EXPECT_TRUE(l.Tags["x"].empty());
  EXPECT_TRUE(l.Tags.count(""));
  AddressedOrderLimit m;
  m.Tags["b"] = {1};
  m.Tags["a"] = {};
  // Keys are written in ascending order although b was inserted first, and an empty value still
  // takes its two bytes 1200. That makes the entry for a five bytes long and the one for b six.
  EXPECT_EQ(Enc(m), "1a050a016112001a060a0162120101");
}

TEST(Pb, EnumsAndConvert) {
  // Numbers without a name in the table print as signed decimals.
  EXPECT_EQ(String(static_cast<PieceAction>(9)), "9");
  EXPECT_EQ(String(static_cast<PieceAction>(-3)), "-3");
  EXPECT_EQ(String(NoiseProtocol_NOISE_IK_25519_AESGCM_BLAKE2B), "NOISE_IK_25519_AESGCM_BLAKE2B");
  EXPECT_EQ(String(CipherSuite_ENC_SECRETBOX), "ENC_SECRETBOX");
  EXPECT_EQ(MarshalJSON(CipherSuite_ENC_AESGCM), "\"ENC_AESGCM\"");
  EXPECT_EQ(MarshalJSON(static_cast<CipherSuite>(-7)), "\"-7\"");

  NoiseInfo n;
  n.Proto = static_cast<NoiseProtocol>(5);
  n.PublicKey = {1, 2, 3};
  quarn::NoiseInfo c = Convert(&n);
  EXPECT_EQ(c.Proto, 0);
  EXPECT_EQ(c.PublicKey, (std::vector<uint8_t>{1, 2, 3}));
  n.Proto = NoiseProtocol_NOISE_IK_25519_CHACHAPOLY_BLAKE2B;
  EXPECT_EQ(Convert(&n).Proto, 1);
  EXPECT_TRUE(Convert(nullptr).IsZero());

  // Enum values beyond the table pass through; negative ones take ten bytes.
  RedundancyScheme rs;
  rs.Type = static_cast<RedundancyScheme_SchemeType>(-1);
  // The value is sign-extended to 64 bits and cut into groups of seven: nine bytes carry 63 bits
  // and the last, 01, carries the top one.
  EXPECT_EQ(Enc(rs), "08ffffffffffffffffff01");
  RedundancyScheme back;
  ASSERT_FALSE(back.Unmarshal(FromHex("08ffffffffffffffffff01")));
  EXPECT_EQ(back.Type, -1);
}

// A round trip with a nested message and a time with nanoseconds; the final check encodes the
// decoded header again, which also catches differences in encoded fields not compared one by one.
TEST(Pb, PieceHeader) {
  PieceHeader h;
  h.Hash = Bytes(32, 0xaa);
  h.HashAlgorithm = PieceHashAlgorithm_BLAKE3;
  h.CreationTime = timeutil::Time::Unix(1700000000, 5);
  h.OrderLimit = std::make_unique<OrderLimit>();
  h.OrderLimit->Limit = 1 << 20;
  auto enc = h.Marshal();
  ASSERT_TRUE(enc.has_value());
  PieceHeader back;
  ASSERT_FALSE(back.Unmarshal(*enc));
  EXPECT_EQ(back.Hash, h.Hash);
  EXPECT_EQ(back.HashAlgorithm, PieceHashAlgorithm_BLAKE3);
  EXPECT_EQ(back.CreationTime, h.CreationTime);
  ASSERT_NE(back.OrderLimit, nullptr);
  EXPECT_EQ(back.OrderLimit->Limit, 1 << 20);
  EXPECT_EQ(*back.Marshal(), *enc);
}

}  // namespace
}  // namespace pb
