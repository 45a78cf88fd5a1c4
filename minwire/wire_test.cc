/*
 * Checks the wire primitives against byte sequences worked out by hand: varints, tags, fixed-width
 * values, length-prefixed bytes, groups and zigzag. Small helpers build the inputs, and tables of
 * cases feed several of the tests. Failures are compared by their exact negative code, so a change
 * in which check fires first shows up here.
 */
#include "minwire/wire.h"

#include <gtest/gtest.h>

#include <limits>

namespace minwire {
namespace {

Buffer B(std::initializer_list<int> v) {
  Buffer b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}
Buffer Repeat(int byte, int count) { return Buffer(static_cast<size_t>(count), static_cast<uint8_t>(byte)); }
Buffer Cat(Buffer a, const Buffer& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case is written, sized and read back, which ties the three varint functions together. 300
// is binary 10 0101100: the low seven bits with the continuation bit give 0xac, the rest gives
// 0x02. Sixty-four bits fill nine groups of seven and leave one bit, hence the ten-byte cases
// ending in 0x01.
TEST(Wire, AppendVarint) {
  struct Case {
    uint64_t v;
    Buffer want;
  } cases[] = {
      {0, B({0x00})},
      {127, B({0x7f})},
      {128, B({0x80, 0x01})},
      {300, B({0xac, 0x02})},
      {UINT64_MAX, Cat(Repeat(0xff, 9), B({0x01}))},
      {uint64_t{1} << 63, Cat(Repeat(0x80, 9), B({0x01}))},
  };
  for (const auto& c : cases) {
    Buffer b;
    AppendVarint(b, c.v);
    EXPECT_EQ(b, c.want) << c.v;
    EXPECT_EQ(SizeVarint(c.v), static_cast<int>(c.want.size())) << c.v;
    VarintResult r = ConsumeVarint(b);
    EXPECT_EQ(r.n, static_cast<int>(b.size()));
    EXPECT_EQ(r.value, c.v);
  }
}

// Several cases sit on both sides of a seven-bit boundary, where the division in SizeVarint must
// step: 127 has 7 bits, (63 + 64) / 64 = 1, and 128 has 8 bits, (72 + 64) / 64 = 2.
TEST(Wire, SizeVarint) {
  struct Case {
    uint64_t v;
    int want;
  } cases[] = {{0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {(1ull << 21) - 1, 3}, {1ull << 63, 10}, {UINT64_MAX, 10}};
  for (const auto& c : cases) EXPECT_EQ(SizeVarint(c.v), c.want) << c.v;
}

// The tenth byte can carry only bit 63, so 0x02 there overflows, while nine continuation bytes
// with nothing after them are truncated. An overlong zero, 0x80 0x00, is accepted and counts both
// bytes.
TEST(Wire, ConsumeVarintErrors) {
  struct Case {
    Buffer in;
    uint64_t value;
    int n;
  } cases[] = {
      {Cat(Repeat(0xff, 9), B({0x02})), 0, kErrOverflow},
      {Repeat(0xff, 9), 0, kErrTruncated},
      {Repeat(0xff, 10), 0, kErrOverflow},
      {{}, 0, kErrTruncated},
      {B({0x80, 0x00}), 0, 2},
      {B({0x80}), 0, kErrTruncated},
  };
  for (const auto& c : cases) {
    VarintResult r = ConsumeVarint(c.in);
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(r.value, c.value);
  }
}

TEST(Wire, EmptySpanTruncatesEveryReader) {
  Span e;
  EXPECT_EQ(ConsumeVarint(e).n, kErrTruncated);
  EXPECT_EQ(ConsumeTag(e).n, kErrTruncated);
  EXPECT_EQ(ConsumeFixed32(e).n, kErrTruncated);
  EXPECT_EQ(ConsumeFixed64(e).n, kErrTruncated);
  EXPECT_EQ(ConsumeBytes(e).n, kErrTruncated);
  EXPECT_EQ(ConsumeString(e).n, kErrTruncated);
  // Type 4 and the reserved types are left out because they give their own error without looking
  // at the span. Type 3 truncates on the missing end tag.
  for (WireType t : {0, 1, 2, 3, 5}) EXPECT_EQ(ConsumeFieldValue(1, t, e), kErrTruncated) << int(t);
}

TEST(Wire, Tags) {
  TagResult r = ConsumeTag(B({0x08}));
  EXPECT_EQ(r.n, 1);
  EXPECT_EQ(r.num, 1);
  EXPECT_EQ(r.typ, 0);
  EXPECT_EQ(ConsumeTag(B({0x00})).n, kErrFieldNumber);

  Buffer big;
  AppendVarint(big, uint64_t{1} << 32);  // field 2^29, wire type 0: read without error
  r = ConsumeTag(big);
  EXPECT_EQ(r.n, 5);
  EXPECT_EQ(r.num, 1 << 29);
  EXPECT_FALSE(r.num.IsValid());

  Buffer huge;
  AppendVarint(huge, (uint64_t{1} << 31) << 3);  // beyond 31 bits
  EXPECT_EQ(ConsumeTag(huge).n, kErrFieldNumber);

  Buffer neg;
  AppendTag(neg, -1, 0);
  EXPECT_EQ(neg.size(), 10u);

  EXPECT_TRUE(FieldNumber(1).IsValid());
  EXPECT_TRUE(FieldNumber(FieldNumber::kMax).IsValid());
  EXPECT_FALSE(FieldNumber(0).IsValid());
  EXPECT_FALSE(FieldNumber(-5).IsValid());
  EXPECT_EQ(FieldNumber(-5).String(), "-5");
  EXPECT_EQ(FieldNumber(0).String(), "0");
}

TEST(Wire, FixedAndBytes) {
  Buffer b;
  AppendFixed32(b, 0x01020304);
  AppendFixed64(b, 0x0102030405060708);
  EXPECT_EQ(b, B({4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(ConsumeFixed32(b).value, 0x01020304u);
  EXPECT_EQ(ConsumeFixed64(Span(b).subspan(4)).value, 0x0102030405060708u);
  EXPECT_EQ(ConsumeFixed32(B({1, 2, 3})).n, kErrTruncated);
  EXPECT_EQ(ConsumeFixed64(B({1, 2, 3, 4, 5, 6, 7})).n, kErrTruncated);

  Buffer s;
  AppendString(s, "abc");
  EXPECT_EQ(s, B({3, 'a', 'b', 'c'}));
  StringResult sr = ConsumeString(s);
  EXPECT_EQ(sr.n, 4);
  EXPECT_EQ(sr.value, "abc");
  EXPECT_EQ(ConsumeBytes(B({5, 1, 2, 3, 4})).n, kErrTruncated);
  // A length close to 2^64 must not wrap around the bounds check.
  Buffer evil;
  // Ten length bytes and one content byte: ConsumeBytes compares the length with the one byte left
  // instead of adding to it.
  AppendVarint(evil, UINT64_MAX);
  evil.push_back(1);
  EXPECT_EQ(ConsumeBytes(evil).n, kErrTruncated);
}

TEST(Wire, ConsumeFieldValue) {
  // The tag counts as already read, so `want` covers only what follows it, and the trailing 0xff
  // and 9 are not counted. In "group with fields", 08 01 is a varint field, 13 14 opens and closes
  // group 2, and 0c closes group 1: five bytes.
  struct Case {
    const char* name;
    FieldNumber num;
    WireType typ;
    Buffer in;
    int want;
  } cases[] = {
      {"varint", 1, 0, B({0x96, 0x01, 0xff}), 2},
      {"fixed64", 1, 1, Repeat(0, 8), 8},
      {"fixed64 short", 1, 1, Repeat(0, 7), kErrTruncated},
      {"fixed32", 1, 5, Repeat(0, 4), 4},
      {"fixed32 short", 1, 5, Repeat(0, 3), kErrTruncated},
      {"bytes", 1, 2, B({2, 0, 0, 9}), 3},
      {"empty group", 1, 3, B({0x0c}), 1},
      {"group other end", 1, 3, B({0x14}), kErrEndGroup},
      {"group with fields", 1, 3, B({0x08, 0x01, 0x13, 0x14, 0x0c}), 5},
      {"group truncated", 1, 3, B({0x08, 0x01}), kErrTruncated},
      {"group bad inner", 1, 3, B({0x0e}), kErrReserved},
      {"stray end group", 1, 4, {}, kErrEndGroup},
      {"reserved 6", 1, 6, Repeat(0, 9), kErrReserved},
      {"reserved 7", 1, 7, Repeat(0, 9), kErrReserved},
  };
  for (const auto& c : cases) EXPECT_EQ(ConsumeFieldValue(c.num, c.typ, c.in), c.want) << c.name;
}

// Groups nested far beyond the allowance are measured without recursion and refused.
TEST(Wire, DeepGroups) {
  auto nest = [](int depth) {
    Buffer b;
    for (int i = 0; i < depth; i++) b.push_back(0x0b);  // start group, field 1
    // One more end tag than start tags, since the outer group's start was read before the call;
    // nest(10000) is 20001 bytes long.
    for (int i = 0; i < depth + 1; i++) b.push_back(0x0c);
    return b;
  };
  // The measured group itself plus 10000 levels below it is allowed; one more is not.
  Buffer ok = nest(kDefaultRecursionLimit);
  EXPECT_EQ(ConsumeFieldValue(1, kStartGroupType, ok), static_cast<int>(ok.size()));
  EXPECT_EQ(ConsumeFieldValue(1, kStartGroupType, nest(kDefaultRecursionLimit + 1)), kErrRecursionDepth);
  EXPECT_EQ(consumeFieldValueD(1, kStartGroupType, B({0x0c}), -1), kErrRecursionDepth);
  // No end tag follows, yet the depth error wins over truncation: the 10001st start tag is refused
  // before the input runs out.
  Buffer million(1000000, 0x0b);
  EXPECT_EQ(ConsumeFieldValue(1, kStartGroupType, million), kErrRecursionDepth);
}

TEST(Wire, ZigZag) {
  struct Case {
    int64_t v;
    uint64_t z;
  } cases[] = {{0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4}, {INT64_MAX, UINT64_MAX - 1}, {INT64_MIN, UINT64_MAX}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeZigZag(c.v), c.z);
    EXPECT_EQ(DecodeZigZag(c.z), c.v);
  }
  EXPECT_EQ(encodeZigZag32(2147483647), 4294967294u);
  // The minimum is spelled as a subtraction because 2147483648 does not fit an int.
  EXPECT_EQ(encodeZigZag32(-2147483647 - 1), 4294967295u);
  EXPECT_EQ(encodeZigZag32(-1), 1u);
  EXPECT_EQ(decodeZigZag32(4294967295u), -2147483647 - 1);
  EXPECT_EQ(decodeZigZag32((uint64_t{7} << 32) | 3), -2);  // only the low 32 bits count
}

}  // namespace
}  // namespace minwire
