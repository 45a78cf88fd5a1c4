/*
 * Pins the exact bytes a Tag encodes to, what decoding does with repeated fields, and the text
 * form of its values. Enc and Dec each make one pass through the codec, so the tests compare whole
 * buffers and finished tags.
 */
#include "occurlog/pb/pb.h"

#include <gtest/gtest.h>

namespace occurlog::pb {
namespace {

minwire::Buffer Enc(const Tag& t) {
  minwire::Encoder e;
  Tag::Encode(&t, e);
  return e.Take();
}
Tag Dec(const minwire::Buffer& in) {
  Tag t;
  minwire::Decoder d(in);
  d.Loop([&t](minwire::Decoder& x) { t.Decode(x); });
  EXPECT_FALSE(d.Err());
  return t;
}

// A variant that is set is written even at zero: after the key bytes 0x0a 0x01 0x6b, int64 0 still
// adds 0x18 0x00. With an empty key, a tag that has no variant or a null timestamp pointer gives
// no bytes.
TEST(OccurlogPb, Encode) {
  Tag i;
  i.Key = "k";
  i.Value = Tag_Int64{0};
  Tag b;
  b.Key = "k";
  b.Value = Tag_Bool{false};
  Tag empty;
  Tag zero_ts;
  zero_ts.Value = Tag_Timestamp{std::make_unique<Timestamp>()};
  Tag null_ts;
  null_ts.Value = Tag_Timestamp{};
  Tag str;
  str.Value = Tag_String_{{}};
  struct Case {
    const char* name;
    const Tag& tag;
    minwire::Buffer want;
  } cases[] = {
      {"int64 zero", i, {0x0a, 0x01, 0x6b, 0x18, 0x00}},
      {"bool false", b, {0x0a, 0x01, 0x6b, 0x30, 0x00}},
      {"empty", empty, {}},
      {"zero timestamp", zero_ts, {0x42, 0x00}},
      {"null timestamp", null_ts, {}},
      {"empty string", str, {0x12, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.tag), c.want) << c.name;
  minwire::Encoder e;
  EXPECT_FALSE(Tag::Encode(nullptr, e));
  EXPECT_TRUE(e.Buffer().empty());
}

TEST(OccurlogPb, DecodeLastVariantWins) {
  Tag t = Dec({0x0a, 0x01, 'k', 0x18, 0x05, 0x30, 0x01});
  EXPECT_EQ(t.Key, "k");
  ASSERT_TRUE(std::holds_alternative<Tag_Bool>(t.Value));
  EXPECT_TRUE(std::get<Tag_Bool>(t.Value).Bool);
  Tag ts = Dec({0x42, 0x00});
  ASSERT_TRUE(std::holds_alternative<Tag_Timestamp>(ts.Value));
  ASSERT_NE(std::get<Tag_Timestamp>(ts.Value).Timestamp, nullptr);
  // Two timestamp fields merge instead of the second replacing the first: one brings Seconds 5,
  // the other Nanos 7, and both survive.
  Tag ts2 = Dec({0x42, 0x02, 0x08, 0x05, 0x42, 0x02, 0x10, 0x07});
  const auto& v = std::get<Tag_Timestamp>(ts2.Value).Timestamp;
  EXPECT_EQ(v->Seconds, 5);
  EXPECT_EQ(v->Nanos, 7);
  minwire::Buffer in = {0x2a, 0x02, 0x01, 0x02};
  Tag copy = Dec(in);
  // Changing the input after decoding shows that the tag keeps its own copy of the bytes.
  in[2] = 9;
  EXPECT_EQ(std::get<Tag_Bytes>(copy.Value).Bytes, (std::vector<uint8_t>{1, 2}));
}

TEST(OccurlogPb, Text) {
  // -1 s plus 1500000000 ns is 0.5 s after the epoch.
  Timestamp ts{-1, 1500000000};
  EXPECT_EQ(ts.AsTime().String(), "1970-01-01 00:00:00.5 +0000 UTC");
  auto tag = [](auto v) {
    Tag t;
    t.Value = std::move(v);
    return t;
  };
  // Tag cannot be copied, since one variant holds a unique_ptr. emplace_back moves the tags in,
  // where an initializer list would have to copy them.
  std::vector<std::pair<Tag, std::string>> cases;
  cases.emplace_back(tag(Tag_Bytes{{0x00, 0xff, 0x10}}), "00ff10");
  cases.emplace_back(tag(Tag_DurationNs{1500000}), "1.5ms");
  cases.emplace_back(tag(Tag_DurationNs{0}), "0s");
  // The exponent form is expected at 1000000 but not at 123456, and at 0.00001 but not at 0.0001.
  cases.emplace_back(tag(Tag_Double{1000000}), "1e+06");
  cases.emplace_back(tag(Tag_Double{123456}), "123456");
  cases.emplace_back(tag(Tag_Double{0.0001}), "0.0001");
  cases.emplace_back(tag(Tag_Double{0.00001}), "1e-05");
  cases.emplace_back(tag(Tag_Double{2.5}), "2.5");
  cases.emplace_back(tag(Tag_Double{1234567}), "1.234567e+06");
  cases.emplace_back(tag(Tag_Int64{-42}), "-42");
  cases.emplace_back(tag(std::monostate{}), "");
  cases.emplace_back(tag(Tag_String_{{'h', 'i'}}), "hi");
  cases.emplace_back(tag(Tag_Timestamp{std::make_unique<Timestamp>(Timestamp{0, 0})}), "1970-01-01 00:00:00 +0000 UTC");
  for (const auto& [t, want] : cases) EXPECT_EQ(t.ValueString(), want);
  Tag kv;
  kv.Key = "a";
  kv.Value = Tag_Bool{true};
  EXPECT_EQ(kv.KVString(), "a=true");
  Tag novalue;
  novalue.Key = "a";
  EXPECT_EQ(novalue.KVString(), "a=");
}

}  // namespace
}  // namespace occurlog::pb
